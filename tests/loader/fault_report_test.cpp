// A fault raised by image code is reported with the image's name and the offset, then kills.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "emulator/core/fault_landing.h"

#include "emulator/loader/pe_loader.h"
#include "tests/loader/pe_files.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEMA_TEST_ASAN 1
#endif
#endif

namespace zema {
namespace {

using test::Bytes;

#ifdef ZEMA_TEST_ASAN
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

using Entry = std::uint64_t(__attribute__((ms_abi)) *)(void*, void*);

struct FaultCase {
  const char* label;
  Bytes code;
  int signal;
  const char* report;  // regex the report line must match
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }
};

const FaultCase kFaults[] = {
    // mov rax, [0]
    {"ReadOfNullAtEntry",
     {0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0xC3},
     SIGSEGV,
     "SIGSEGV: fault in image tiny_fault\\.efi at offset 0x1000, address 0x0\n"},
    // nop; nop; nop; mov [0x10], rax
    {"WriteAfterThreeInstructions",
     {0x90, 0x90, 0x90, 0x48, 0x89, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00, 0xC3},
     SIGSEGV,
     "SIGSEGV: fault in image tiny_fault\\.efi at offset 0x1003, address 0x10\n"},
    // call itself until the stack runs out: the report must still come, from the alternate stack
    {"StackOverflow",
     {0xE8, 0xFB, 0xFF, 0xFF, 0xFF},
     SIGSEGV,
     "SIGSEGV: fault in image tiny_fault\\.efi at offset 0x1000"},
    // nop; ud2
    {"UndefinedInstruction", {0x90, 0x0F, 0x0B}, SIGILL, "SIGILL: fault in image tiny_fault\\.efi at offset 0x1001"},
    // xor ecx, ecx; div ecx
    {"DivideByZero",
     {0x31, 0xC9, 0xF7, 0xF1, 0xC3},
     SIGFPE,
     "SIGFPE: fault in image tiny_fault\\.efi at offset 0x1002"},
};

// The process dies of the signal itself; under ASan its own handler takes the fault over after
// our report and exits with an error instead.
auto DiedOf(int signal) {
  return [signal](int status) {
    if (WIFSIGNALED(status)) return WTERMSIG(status) == signal;
    return kAsan && WIFEXITED(status) && WEXITSTATUS(status) != 0;
  };
}

void RunTinyImage(const Bytes& code) {
  InstallImageFaultReporter();
  const auto loaded = PeImage::Load(test::TinyImage(code), "tiny_fault.efi");
  if (!loaded) {
    std::fprintf(stderr, "load refused: %s\n", loaded.Message().c_str());
    std::_Exit(0);  // a clean exit fails the death test with this message
  }
  const auto& image = *loaded;
  reinterpret_cast<Entry>(image->EntryPoint())(nullptr, nullptr);
  std::fprintf(stderr, "image code returned without a fault\n");
  std::_Exit(0);
}

class FaultReportDeathTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultReportDeathTest, NamesImageAndOffsetThenDiesOfTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunTinyImage(GetParam().code), DiedOf(GetParam().signal), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultReportDeathTest, testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(FaultReportDeathTest, FaultOutsideImagesGivesTheInstructionAndDataAddress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallImageFaultReporter();
        *reinterpret_cast<volatile int*>(std::uintptr_t{0x18}) = 1;
        std::_Exit(0);
      },
      DiedOf(SIGSEGV), "SIGSEGV: fault outside any image at 0x[0-9a-f]+, address 0x18\n");
}

// A signal sent by kill rather than caused by an instruction must not be swallowed.
TEST(FaultReportDeathTest, SentSignalIsReportedAndStillKills) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallImageFaultReporter();
        raise(SIGBUS);
        std::_Exit(0);
      },
      DiedOf(SIGBUS), "SIGBUS: fault outside any image");
}

// A host service that an image called finds its frame's stack canary overwritten.
extern "C" [[noreturn]] void __stack_chk_fail();
void __attribute__((ms_abi)) ServiceWithAnOverwrittenCanary() { __stack_chk_fail(); }

// Host code that needs its stack at once.
__attribute__((noinline)) void __attribute__((ms_abi)) ServiceUsingItsStack() {
  __asm__ __volatile__("push %rax\n pop %rax");
}

// sub rsp, 40; call rcx; add rsp, 40; ret: the image calls the service it is given.
const Bytes kCallsItsArgument = {0x48, 0x83, 0xEC, 0x28, 0xFF, 0xD1, 0x48, 0x83, 0xC4, 0x28, 0xC3};
// mov esp, 0x1000; jmp rcx: damaged code that breaks the stack pointer and jumps into host code.
const Bytes kJumpsWithoutAStack = {0xBC, 0x00, 0x10, 0x00, 0x00, 0xFF, 0xE1};

std::optional<std::string> RunLandedImage(const Bytes& code, void (*service)(), void* argument = nullptr) {
  InstallImageFaultReporter();
  const auto loaded = PeImage::Load(test::TinyImage(code), "tiny_fault.efi");
  EXPECT_TRUE(loaded) << loaded.Message();
  if (!loaded) return "not loaded";
  const auto& image = *loaded;
  return RunLanded([&] { reinterpret_cast<Entry>(image->EntryPoint())(reinterpret_cast<void*>(service), argument); },
                   0);
}

TEST(ContainedHostFaultTest, AHostFrameOverwrittenInACallFromAnImageEndsThatCall) {
  const std::optional<std::string> report =
      RunLandedImage(kCallsItsArgument, reinterpret_cast<void (*)()>(&ServiceWithAnOverwrittenCanary));
  ASSERT_TRUE(report.has_value());
  // The offset is that of the nearest word on the stack that points into the image.
  EXPECT_THAT(report->substr(0, report->find('\n')),
              testing::MatchesRegex("stack smashing detected: a host frame of a call from image tiny_fault\\.efi at "
                                    "offset 0x10[0-9a-f]{2} was overwritten"));
  // The process goes on, and the next guarded call returns.
  EXPECT_EQ(RunLanded([] {}, 0), std::nullopt);
}

TEST(ContainedHostFaultTest, HostCodeRunWithoutAStackByAnImageEndsThatCall) {
  const std::optional<std::string> report =
      RunLandedImage(kJumpsWithoutAStack, reinterpret_cast<void (*)()>(&ServiceUsingItsStack));
  ASSERT_TRUE(report.has_value());
  EXPECT_THAT(*report, testing::MatchesRegex("SIGSEGV: fault in host code at 0x[0-9a-f]+ with the stack pointer at "
                                             "0x1000, in no mapped memory, during a call into an image"));
  EXPECT_EQ(RunLanded([] {}, 0), std::nullopt);
}

void __attribute__((ms_abi)) ServiceDoingNothing() {}

// push rdx; sub rsp, 32; call rcx; add rsp, 32; pop rsp; xor eax, eax; jmp rax: damaged code that
// calls a service, then moves its stack pointer into memory that holds no frames (the page given
// as the second argument) and jumps where no code is.
const Bytes kJumpsNowhereOffItsFrames = {0x52, 0x48, 0x83, 0xEC, 0x20, 0xFF, 0xD1, 0x48,
                                         0x83, 0xC4, 0x20, 0x5C, 0x31, 0xC0, 0xFF, 0xE0};

TEST(ContainedHostFaultTest, AJumpWhereNoCodeIsOffTheImagesFramesEndsThatCall) {
  // One page of zeros with an unmapped page above it: nothing there names an image.
  const long page = sysconf(_SC_PAGESIZE);
  void* memory = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(memory) + page, page, PROT_NONE), 0);
  const std::optional<std::string> report =
      RunLandedImage(kJumpsNowhereOffItsFrames, reinterpret_cast<void (*)()>(&ServiceDoingNothing),
                     static_cast<char*>(memory) + page / 2);
  munmap(memory, 2 * page);
  ASSERT_TRUE(report.has_value());
  EXPECT_THAT(report->substr(0, report->find('\n')),
              testing::MatchesRegex("SIGSEGV: jump to 0x0, where no code is, with the stack pointer at 0x[0-9a-f]+, "
                                    "during a call into image tiny_fault\\.efi"));
  EXPECT_EQ(RunLanded([] {}, 0), std::nullopt);
}

// Host code of a guarded run faults on what an image handed over (here a bad address of its
// own making) with no image on its call chain: the run ends with the report, not the process.
TEST(ContainedHostFaultTest, AHostFaultInAGuardedRunEndsThatRun) {
  InstallImageFaultReporter();
  const std::optional<std::string> report =
      RunLanded([] { *reinterpret_cast<volatile int*>(std::uintptr_t{0x18}) = 1; }, 0);
  ASSERT_TRUE(report.has_value());
  EXPECT_THAT(*report, testing::MatchesRegex("SIGSEGV: fault in host code at 0x[0-9a-f]+, address 0x18, in a guarded "
                                             "run with no image on its call chain"));
  EXPECT_EQ(RunLanded([] {}, 0), std::nullopt);
}

// A platform held in a static object is torn down at exit, after this thread's own objects (the
// images' stack among them) are gone: its guarded teardown runs where it is, and ends cleanly.
TEST(ContainedHostFaultDeathTest, AGuardedBodyRunAtExitRunsWhereItIs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallImageFaultReporter();
        struct TornDownAtExit {
          ~TornDownAtExit() {
            _exit(RunLanded([] {}, 0) ? 3 : 0);
          }
        };
        static TornDownAtExit platform;
        if (RunLanded([] {}, 0)) _exit(2);  // the images' stack is mapped now
        std::exit(1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ContainedHostFaultDeathTest, AnOverwrittenCanaryOutsideAnyGuardStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(__stack_chk_fail(), "stack smashing detected");
}

}  // namespace
}  // namespace zema
