// Sleep and resume through the real s3_resume_module.efi: its entry and its whole resume flow run
// in-process with the privileged instructions trapped, to the waking vector or the failure report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "emulator/base/file_read.h"
#include "emulator/base/guid.h"
#include "emulator/base/status_names.h"
#include "emulator/cpu/cpu_trap.h"
#include "emulator/loader/pe_loader.h"
#include "emulator/loader/symbolizer.h"
#include "emulator/pei/sleep_resume.h"
#include "support/uefi/s3_resume2.h"
#include "tests/common/memcheck.h"
#include "tests/common/named_case.h"
#include "tests/s3_resume/s3_test_util.h"

namespace {

using zema::testing::PrintTo;

using zema::HandOff;
using zema::HostBridge;
using zema::ResumeOptions;
using zema::ResumeScenario;
using zema::SleepResumeReport;
using namespace zema::testing::wake_platforms;

const std::string kBootScript =
    zema::StatusCodeLine(zema::testing::Code(zema::testing::kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT));
const std::string kOsWake = zema::StatusCodeLine(zema::testing::Code(zema::testing::kProgress, EFI_SW_PEI_PC_OS_WAKE));
const std::string kResumeFailed =
    zema::StatusCodeLine(zema::testing::Code(zema::testing::kMajor, EFI_SW_PEI_EC_S3_RESUME_FAILED));
const std::string kWakeError =
    zema::StatusCodeLine(zema::testing::Code(zema::testing::kMajor, EFI_SW_PEI_EC_S3_OS_WAKE_ERROR));

// How a wake ends: the resume's status, the status codes reported, the hand-off and the vector
// entered (0 when the run stopped).
struct WakeEnd {
  EFI_STATUS status;
  std::vector<std::string> codes;
  HandOff::Kind end;
  std::uint64_t entry;
};

const WakeEnd kLongModeWake = {EFI_SUCCESS, {kBootScript, kOsWake}, HandOff::Kind::SwitchStack, 0x1000};
const WakeEnd kResumeFails = {EFI_ABORTED, {kResumeFailed}, HandOff::Kind::DeadLoop, 0};
const WakeEnd kWakeFails = {EFI_ABORTED, {kBootScript, kWakeError}, HandOff::Kind::DeadLoop, 0};

struct SleepCase {
  const char* name;
  void (*configure)(ResumeOptions&);
  WakeEnd wake;
};

const SleepCase kCases[] = {
    {"LongMode", AsIs, kLongModeWake},
    {"LongModeI440fx", OnI440fx, kLongModeWake},
    {"LongModeTdx", InTdx, kLongModeWake},
    {"LongModeTdxX2Apic", InTdxWithX2Apic, kLongModeWake},
    {"LongModeX2Apic1G", WithX2ApicAnd1GPages, kLongModeWake},
    {"ProtectedModeOspmClear",
     WithOspmFlagsClear,
     {EFI_SUCCESS, {kBootScript, kOsWake}, HandOff::Kind::CallIn32Bit, 0x1000}},
    {"ProtectedModeVersionOne",
     WithFacsVersionOne,
     {EFI_SUCCESS, {kBootScript, kOsWake}, HandOff::Kind::CallIn32Bit, 0x9F000}},
    {"RealMode", WithoutXWakingVector, {EFI_SUCCESS, {kBootScript, kOsWake}, HandOff::Kind::RealModeJump, 0x2000}},
    {"NoSmm", WithoutSmram, kLongModeWake},
    {"NoSavedAnchor", WithoutSavedAnchor, kResumeFails},
    // Nothing restores the executor: its home names no entry, so nothing is called at address 0.
    {"NoSavedExecutor", WithoutSavedExecutor, kResumeFails},
    {"NoFacs", WithoutFacs, kWakeFails},
    // The boot path left the FACS where the sleep scrubs it: the resume finds no waking vector.
    {"FacsInBootMemory", WithFacsInBootMemory, kWakeFails},
    {"WakingVectorReturns",
     WithReturningWakingVector,
     {EFI_ABORTED, {kBootScript, kOsWake, kWakeError}, HandOff::Kind::DeadLoop, 0}},
};

// The image's entry and then the resume on the same memory, without a sleep between them; the
// scenario stays for the caller to read. No hand-off when the trap or the entry fails.
std::optional<HandOff> EntryThenResume(const zema::PeImage& image, ResumeScenario& s) {
  std::string error;
  zema::InstructionTrap trap(s.cpu);
  if (!trap.Arm(image, &error)) {
    ADD_FAILURE() << error;
    return std::nullopt;
  }
  const EFI_STATUS status = s.RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(image.EntryPoint()));
  if (status != EFI_SUCCESS) {
    ADD_FAILURE() << "the entry answered " << zema::StatusName(status);
    return std::nullopt;
  }
  return s.Resume();
}

// Memcheck does not hand a fault to the trap while the image runs on a stack it switched to, so
// whole resumes are left to the sanitizer builds there.
#define SKIP_UNDER_MEMCHECK()                                                                \
  if (zema::testing::UnderMemcheck()) {                                                      \
    GTEST_SKIP() << "memcheck does not deliver the trap's faults on the image's own stacks"; \
  }

class SleepResumeTest : public ::testing::TestWithParam<SleepCase> {};

TEST_P(SleepResumeTest, RunsTheImageToItsEnd) {
  SKIP_UNDER_MEMCHECK();
  const SleepCase& c = GetParam();
  ResumeOptions options;
  c.configure(options);
  const SleepResumeReport report = zema::RunSleepResume(ZEMA_FIRMWARE_DIR, options);
  ASSERT_EQ(report.error, "");
  EXPECT_EQ(report.entryStatus, EFI_SUCCESS);
  EXPECT_EQ(report.status, c.wake.status) << zema::SleepResumeText(report);
  EXPECT_EQ(report.statusCodes, c.wake.codes);
  EXPECT_EQ(report.closedSmramAccesses, std::vector<std::string>{});
  EXPECT_EQ(report.breaches, std::vector<std::string>{});
  ASSERT_TRUE(report.end.has_value());
  EXPECT_EQ(report.end->kind, c.wake.end) << report.handOff;
  if (c.wake.status != EFI_SUCCESS) {
    return;
  }
  EXPECT_EQ(report.end->entry, c.wake.entry) << report.handOff;
  // The second stage switched to the resume page tables and the module's own GDT.
  EXPECT_EQ(report.cr3, ResumeScenario::kPageTableArea);
  EXPECT_EQ(+report.gdtr.Limit, 0x47);
  switch (c.wake.end) {
    case HandOff::Kind::SwitchStack:
      EXPECT_EQ(report.end->arg1, 0u);
      EXPECT_EQ(report.end->arg2, 0u);
      EXPECT_NE(report.handOff.find("64-bit waking vector 0x1000"), std::string::npos) << report.handOff;
      break;
    case HandOff::Kind::CallIn32Bit:
      // The image's own 32-bit stub ran: paging, long mode and PAE off, then Entry(0, 0).
      EXPECT_EQ(report.end->selector, 0x10);
      EXPECT_EQ(report.end->arg1, 0u);
      EXPECT_EQ(report.end->arg2, 0u);
      EXPECT_LT(report.end->stack, 1ULL << 32);
      EXPECT_EQ(report.cr0 >> 31 & 1, 0u);
      EXPECT_EQ(report.efer >> 8 & 1, 0u);
      EXPECT_EQ(report.cr4 >> 5 & 1, 0u);
      EXPECT_NE(report.handOff.find("paging off, EFER.LME off, CR4.PAE off"), std::string::npos) << report.handOff;
      break;
    case HandOff::Kind::RealModeJump:
      EXPECT_EQ(report.end->arg1, 0u);
      break;
    default:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Wakes, SleepResumeTest, ::testing::ValuesIn(kCases), zema::testing::ByName);

// The far return leaves the stack pointer 4 bytes below the stub the image copied onto the stack;
// the stub then pushes Arg2 and Arg1 and calls, so the 32-bit vector finds the stub's copy 16
// bytes above its stack pointer. The run is made here (not by RunSleepResume) so that the stack
// the stub was copied to is still mapped when it is read.
TEST(SleepResumeTest, ProtectedModeVectorGetsItsStackFourBytesBelowTheStub) {
  SKIP_UNDER_MEMCHECK();
  const auto loaded = zema::PeImage::LoadFile(std::string(ZEMA_FIRMWARE_DIR) + "/s3_resume_module.efi");
  ASSERT_TRUE(loaded) << loaded.Message();
  const auto& image = *loaded;
  // The stub as the image carries it: it begins with "mov eax, cr0; btr eax, 31".
  const std::uint8_t stubStart[] = {0x0F, 0x20, 0xC0, 0x0F, 0xBA, 0xF0, 0x1F};
  const std::uint8_t* const imageStart = image->Base();
  const std::uint8_t* const imageEnd = imageStart + image->Size();
  const std::uint8_t* const stub = std::search(imageStart, imageEnd, std::begin(stubStart), std::end(stubStart));
  ASSERT_LE(stub + 40, imageEnd) << "no 32-bit stub in the image";

  ResumeOptions options;
  options.ospmFlags = 0;
  ResumeScenario s(options);
  const std::optional<HandOff> end = EntryThenResume(*image, s);
  ASSERT_TRUE(end.has_value());
  ASSERT_EQ(end->kind, HandOff::Kind::CallIn32Bit) << zema::HandOffText(*end);
  const auto* copied = reinterpret_cast<const std::uint8_t*>(end->stack + 16);
  EXPECT_TRUE(std::equal(stub, stub + 40, copied)) << "stack 0x" << std::hex << end->stack;
}

// The FACS of the FacsInBootMemory case serves a resume on the same memory without a sleep: it is
// the scrub that takes it away, not its place.
TEST(SleepResumeTest, TheBootMemoryFacsWakesWhenNothingIsScrubbed) {
  SKIP_UNDER_MEMCHECK();
  const auto loaded = zema::PeImage::LoadFile(std::string(ZEMA_FIRMWARE_DIR) + "/s3_resume_module.efi");
  ASSERT_TRUE(loaded) << loaded.Message();
  const auto& image = *loaded;
  ResumeOptions options;
  options.facsInBootMemory = true;
  ResumeScenario s(options);
  const std::optional<HandOff> end = EntryThenResume(*image, s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, HandOff::Kind::SwitchStack) << zema::HandOffText(*end);
}

// The resume is a second boot: only the kept memory carries anything over from the first.
TEST(SecondBootTest, TheResumeBootStartsFreshOnTheKeptMemory) {
  SKIP_UNDER_MEMCHECK();
  zema::SleepResumeRun run(ZEMA_FIRMWARE_DIR, {});
  std::string error;
  ASSERT_TRUE(run.Boot(&error)) << error;
  ResumeScenario& first = *run.Platform();
  EXPECT_EQ(first.core.bootMode, static_cast<EFI_BOOT_MODE>(BOOT_WITH_FULL_CONFIGURATION));
  const std::string resumePpi = zema::GuidText(EFI_PEI_S3_RESUME2_PPI_GUID);
  ASSERT_EQ(std::ranges::count(first.core.InstalledGuids(), resumePpi), 1);
  // The first boot's entry enabled the power-management block on a chipset fresh from reset.
  const std::vector<zema::ConfigWrite> firstWrites = first.chipset.configWrites;
  ASSERT_FALSE(firstWrites.empty());
  // A register of the power-management function (0:31.0 on this bridge) that a reset clears.
  first.chipset.ConfigWriteRaw(0, 31, 0, 0xF0, 4, 0xC0FFEE);
  // A PPI only the first boot's core holds.
  static constexpr EFI_GUID kBootOnly =
      EFI_GUID_INIT(0x5EC0B007, 0x1111, 0x4A4A, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07);
  static const EFI_PEI_PPI_DESCRIPTOR bootOnly = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                  &kBootOnly, nullptr};
  ASSERT_EQ(first.core.InstallPpi(&bootOnly), EFI_SUCCESS);
  // A global of the first image instance: its GDT's 32-bit code descriptor, spoilt.
  const std::uint64_t code32 = 0x00CF9B000000FFFFULL;
  const auto* const pattern = reinterpret_cast<const std::uint8_t*>(&code32);
  std::uint8_t* const base = run.Image()->Base();
  std::uint8_t* const end = base + run.Image()->Size();
  std::uint8_t* const gdt = std::search(base, end, pattern, pattern + 8);
  ASSERT_NE(gdt, end) << "no GDT in the image";
  std::memset(gdt, 0, 8);

  run.Sleep();
  EXPECT_EQ(run.Platform(), nullptr);
  const SleepResumeReport report = run.Wake();
  ASSERT_EQ(report.status, EFI_SUCCESS) << zema::SleepResumeText(report);
  ResumeScenario& resume = *run.Platform();
  EXPECT_EQ(resume.core.bootMode, static_cast<EFI_BOOT_MODE>(BOOT_ON_S3_RESUME));
  const std::vector<std::string> ppis = resume.core.InstalledGuids();
  EXPECT_EQ(std::ranges::count(ppis, resumePpi), 1);
  EXPECT_EQ(std::ranges::count(ppis, zema::GuidText(kBootOnly)), 0);
  // The chipset came out of reset, and the resume's entry enabled the block again as the first did.
  EXPECT_EQ(resume.chipset.ConfigRead(0, 31, 0, 0xF0, 4), 0u);
  ASSERT_GE(resume.chipset.configWrites.size(), firstWrites.size());
  EXPECT_TRUE(std::equal(firstWrites.begin(), firstWrites.end(), resume.chipset.configWrites.begin()));
  // The resume loaded the module's GDT from a fresh instance of the image.
  std::uint64_t loaded = 0;
  std::memcpy(&loaded, reinterpret_cast<const void*>(report.gdtr.Base + 0x10), 8);
  EXPECT_EQ(loaded, code32);
}

// A sleep keeps the ranges the boot path put in reserved, ACPI NVS and SMRAM memory byte for
// byte, and scrubs the rest.
TEST(SecondBootTest, TheSleepKeepsOnlyTheSurvivingRanges) {
  zema::SleepResumeRun run(ZEMA_FIRMWARE_DIR, {});
  std::string error;
  ASSERT_TRUE(run.Boot(&error)) << error;
  std::vector<std::vector<std::uint8_t>> before;
  {
    // Read as SMM code would: closed SMRAM shows ordinary code all-ones.
    const zema::GuardedRange::Bypass inSmm(run.Platform()->smram);
    for (const zema::S3MemoryRange& range : ResumeScenario::SurvivingRanges()) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(range.base);
      before.emplace_back(bytes, bytes + range.size);
    }
  }
  // Written by the boot: the guest type byte, and the bytes around and between the kept ranges.
  const std::uint64_t scrubbed[] = {0x800000,
                                    GUEST_TYPE_BYTE_ADDRESS,
                                    ResumeScenario::kContext - 1,
                                    ResumeScenario::kAddressCopies + 0x1000,
                                    ResumeScenario::kFacs + 0x1000,
                                    ResumeScenario::kSmram + ResumeScenario::kSmramSize,
                                    ResumeScenario::kPageTableArea + ResumeScenario::kPageTableAreaSize,
                                    0x17FFFFF};
  for (const std::uint64_t address : scrubbed) {
    *reinterpret_cast<std::uint8_t*>(address) = 0x11;
  }
  run.Sleep();
  for (std::size_t index = 0; index < before.size(); index++) {
    const zema::S3MemoryRange& range = ResumeScenario::SurvivingRanges()[index];
    const auto* kept = reinterpret_cast<const std::uint8_t*>(range.base);
    EXPECT_TRUE(std::equal(before[index].begin(), before[index].end(), kept)) << range.what;
  }
  for (const std::uint64_t address : scrubbed) {
    EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(address), zema::kScrubByte) << std::hex << address;
  }
}

// SMRAM is closed from reset; the module opens it for the SMM stage (its record written and read
// while open), closes and locks it before the boot script; locked, it opens no more.
TEST(SmramTest, OpenOnlyAroundTheSmmStageAndLockedAfter) {
  SKIP_UNDER_MEMCHECK();
  zema::SleepResumeRun run(ZEMA_FIRMWARE_DIR, {});
  std::string error;
  ASSERT_TRUE(run.Boot(&error)) << error;
  ASSERT_NE(run.Platform()->smram, nullptr);
  EXPECT_FALSE(run.Platform()->smram->IsOpen());
  run.Sleep();
  const SleepResumeReport report = run.Wake();
  ASSERT_EQ(report.status, EFI_SUCCESS) << zema::SleepResumeText(report);
  EXPECT_TRUE(report.closedSmramAccesses.empty());
  ResumeScenario& s = *run.Platform();
  EXPECT_EQ(s.smmResumes, 1u);
  EXPECT_TRUE(s.smramOpenAtSmmEntry);
  EXPECT_EQ(s.mmAccess->calls, (std::vector<std::string>{"Open 0", "Open 1", "Open 2", "Close 0", "Close 1", "Close 2",
                                                         "Lock 0", "Lock 1", "Lock 2"}));
  zema::GuardedRange& smram = *s.smram;
  EXPECT_FALSE(smram.IsOpen());
  {
    // What the module wrote into its record while SMRAM was open.
    const zema::GuardedRange::Bypass inSmm(&smram);
    SMM_RESUME_RECORD record;
    std::memcpy(&record, reinterpret_cast<const void*>(ResumeScenario::kSmmRecord), sizeof record);
    EXPECT_EQ(+record.Signature, SMM_RESUME_SIGNATURE);
    EXPECT_EQ(+record.ContinueArg1, ResumeScenario::kContext);
    EXPECT_NE(+record.ContinueAt, 0u);
  }
  EXPECT_EQ(s.mmAccess->Open(0), EFI_DEVICE_ERROR);
  EXPECT_EQ(s.mmAccess->Open(1), EFI_DEVICE_ERROR);
  EXPECT_FALSE(smram.IsOpen());
  // Ordinary code reading it now sees all-ones, and the read is logged.
  const std::uint64_t seen = *reinterpret_cast<const volatile std::uint64_t*>(ResumeScenario::kSmmRecord + 8);
  EXPECT_EQ(seen, ~0ULL);
  const std::vector<zema::GuardedRange::Access> accesses = smram.ClosedAccesses();
  ASSERT_EQ(accesses.size(), 1u);
  EXPECT_EQ(accesses[0].address, ResumeScenario::kSmmRecord + 8);
  EXPECT_FALSE(accesses[0].write);
}

// Ordinary code touching closed SMRAM is reported by instruction, and the run does not pass.
struct ClosedSmramCase {
  const char* name;
  void (*configure)(ResumeOptions&);
  std::vector<std::string> starts;  // how each reported line begins
};

const ClosedSmramCase kClosedSmram[] = {
    // The executor runs after the module locked SMRAM: its read sees all-ones.
    {"ExecutorReadsAfterLock", [](ResumeOptions& o) { o.executorReadsSmram = true; }, {"read of 0x940000 by host "}},
    // The MM access PPI opens nothing, so the module writes and reads its record while closed: the
    // writes are dropped, the signature reads all-ones and the SMM stage is skipped.
    {"RegionsNeverOpen",
     [](ResumeOptions& o) { o.mmRegions = 0; },
     {"write of 0x940038 by s3_resume_module+", "write of 0x94003a by s3_resume_module+",
      "write of 0x940042 by s3_resume_module+", "write of 0x94004a by s3_resume_module+",
      "write of 0x940052 by s3_resume_module+", "read of 0x940000 by s3_resume_module+"}},
};

class ClosedSmramTest : public ::testing::TestWithParam<ClosedSmramCase> {};

TEST_P(ClosedSmramTest, IsReportedWithTheInstruction) {
  SKIP_UNDER_MEMCHECK();
  ResumeOptions options;
  GetParam().configure(options);
  zema::SleepResumeRun run(ZEMA_FIRMWARE_DIR, options);
  std::string error;
  ASSERT_TRUE(run.Boot(&error)) << error;
  run.Sleep();
  const SleepResumeReport report = run.Wake();
  EXPECT_EQ(report.status, EFI_SECURITY_VIOLATION) << zema::SleepResumeText(report);
  EXPECT_EQ(report.end->kind, HandOff::Kind::SwitchStack) << report.handOff;
  const std::vector<std::string>& starts = GetParam().starts;
  ASSERT_EQ(report.closedSmramAccesses.size(), starts.size()) << zema::SleepResumeText(report);
  const std::string text = zema::SleepResumeText(report);
  for (std::size_t n = 0; n < starts.size(); n++) {
    EXPECT_EQ(report.closedSmramAccesses[n].rfind(starts[n], 0), 0u) << report.closedSmramAccesses[n];
    EXPECT_NE(text.find("SMRAM touched while closed:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  " + report.closedSmramAccesses[n] + "\n"), std::string::npos) << text;
  }
  EXPECT_NE(text.find("result: EFI_SECURITY_VIOLATION"), std::string::npos) << text;
  EXPECT_EQ(run.Platform()->smmResumes, 0u + (options.mmRegions != 0));
  if (options.executorReadsSmram) {
    EXPECT_EQ(run.Platform()->smramSeenByExecutor, ~0ULL);
  }
}

INSTANTIATE_TEST_SUITE_P(Smram, ClosedSmramTest, ::testing::ValuesIn(kClosedSmram), zema::testing::ByName);

// The platform's own resume options: the PEI PCD database the build made from its token file, here
// with token 5 given bit 51, reaches the resume's page tables from the firmware folder.
TEST(SleepResumeTest, ThePlatformsTokenFileGivesThePageEntryMask) {
  SKIP_UNDER_MEMCHECK();
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("zema-s3-pcd-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "pcd");
  fs::create_symlink(fs::path(ZEMA_FIRMWARE_DIR) / "s3_resume_module.efi", folder / "s3_resume_module.efi");
  const zema::pcdgen::Databases built = zema::testing::PlatformDatabasesWithMask(1ULL << 51);
  const auto write = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(folder / "pcd" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  write("dxe.bin", built.dxeFull);
  write("pei.bin", built.peiLive);
  write("pei_full.bin", built.peiFull);
  std::string error;
  const ResumeOptions options = zema::PlatformResumeOptions(folder, &error);
  EXPECT_EQ(error, "");
  zema::SleepResumeRun run(folder, options);
  ASSERT_TRUE(run.Boot(&error)) << error;
  run.Sleep();
  const SleepResumeReport report = run.Wake();
  fs::remove_all(folder);
  ASSERT_EQ(report.status, EFI_SUCCESS) << zema::SleepResumeText(report);
  const zema::PcdServicePpi& pcd = *run.Platform()->pcd;
  EXPECT_EQ(pcd.TokenCount(), 5u);
  EXPECT_EQ(pcd.calls, (std::vector<zema::PcdServicePpi::Call>{{8, 5}}));
  const auto* top = reinterpret_cast<const UINT64*>(ResumeScenario::kPageTableArea);
  EXPECT_EQ(top[0], (ResumeScenario::kPageTableArea + 0x1000) | 1ULL << 51 | 3);
}

TEST(SleepResumeTest, WithoutItsPcdFolderThePlatformHasAnEmptyDatabase) {
  std::string error;
  const ResumeOptions options = zema::PlatformResumeOptions("/nonexistent-firmware", &error);
  EXPECT_NE(error.find("/nonexistent-firmware/pcd/dxe.bin"), std::string::npos) << error;
  ASSERT_TRUE(options.pcd.has_value());
  EXPECT_TRUE(options.pcd->live.empty());
}

TEST(SleepResumeTest, AMissingImageIsReportedWithItsPath) {
  const SleepResumeReport report = zema::RunSleepResume("/nonexistent-firmware");
  EXPECT_EQ(report.status, EFI_LOAD_ERROR);
  EXPECT_NE(report.error.find("/nonexistent-firmware/s3_resume_module.efi"), std::string::npos) << report.error;
  EXPECT_NE(zema::SleepResumeText(report).find("s3: /nonexistent-firmware"), std::string::npos);
}

TEST(SleepResumeTest, TheTextHasTheTraceAndTheHandOff) {
  SKIP_UNDER_MEMCHECK();
  const std::string text = zema::SleepResumeText(zema::RunSleepResume(ZEMA_FIRMWARE_DIR));
  EXPECT_NE(text.find("  " + kBootScript + "\n  " + kOsWake + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("caller 89E549B0-7CFE-449D-9BA3-10D8B2312D71"), std::string::npos) << text;
  EXPECT_NE(text.find("hand-off: 64-bit waking vector 0x1000"), std::string::npos) << text;
  EXPECT_NE(text.find("result: EFI_SUCCESS"), std::string::npos) << text;
}

// The decoder of the trap, on the encodings the image uses and a few it must refuse.
struct DecodeCase {
  std::vector<std::uint8_t> bytes;
  std::string text;
};

const DecodeCase kDecodes[] = {
    {{0x0F, 0xA2}, "cpuid length 2 size 0 reg 0 rm 0 base -1 index -1 scale 0 disp 0"},
    {{0x0F, 0x01, 0x09}, "sidt length 3 size 0 reg 1 rm 0 base 1 index -1 scale 0 disp 0"},
    {{0x0F, 0x01, 0x54, 0x24, 0x08}, "lgdt length 5 size 0 reg 2 rm 0 base 4 index -1 scale 0 disp 8"},
    {{0x41, 0x0F, 0x01, 0x58, 0xF0}, "lidt length 5 size 0 reg 3 rm 0 base 8 index -1 scale 0 disp -16"},
    {{0x0F, 0x01, 0x15, 0x10, 0x00, 0x00, 0x00},
     "lgdt length 7 size 0 reg 2 rm 0 base -1 index -1 scale 0 disp 16 rip"},
    {{0x0F, 0x22, 0xD9}, "mov cr length 3 size 0 reg 3 rm 1 base -1 index -1 scale 0 disp 0"},
    {{0x66, 0x8C, 0xC8}, "mov from sreg length 3 size 2 reg 1 rm 0 base -1 index -1 scale 0 disp 0"},
    {{0x8E, 0xD0}, "mov to sreg length 2 size 4 reg 2 rm 0 base -1 index -1 scale 0 disp 0"},
    {{0x66, 0x0F, 0x01, 0xCC}, "tdcall length 4 size 0 reg 0 rm 0 base -1 index -1 scale 0 disp 0"},
    {{0x48, 0xCB}, "lretq length 2 size 0 reg 0 rm 0 base -1 index -1 scale 0 disp 0"},
    {{0x66, 0xED}, "in length 2 size 2 reg 0 rm 0 base -1 index -1 scale 0 disp 0"},
    {{0xE6, 0x80}, "out length 2 size 1 reg 0 rm 0 base -1 index -1 scale 0 disp 0"},
    {{0xF3, 0x90}, "pause length 2 size 0 reg 0 rm 0 base -1 index -1 scale 0 disp 0"},
    {{0x42, 0x8B, 0x04, 0x8B}, "load length 4 size 4 reg 0 rm 0 base 3 index 9 scale 2 disp 0"},
    {{0x44, 0x89, 0x81, 0x10, 0x03, 0x00, 0x00}, "store length 7 size 4 reg 8 rm 0 base 1 index -1 scale 0 disp 784"},
    {{0x90}, ""},              // NOP without the PAUSE prefix
    {{0xCB}, ""},              // a 32-bit far return: never in the image
    {{0x66, 0xFA}, ""},        // CLI takes no size prefix
    {{0x0F, 0x01, 0xD0}, ""},  // XGETBV: a register form of the group
    {{0x8B, 0xC1}, ""},        // a register move touches no memory
};

TEST(TrapDecoderTest, DecodesTheSeamsEncodings) {
  for (const DecodeCase& c : kDecodes) {
    std::uint8_t code[16] = {};
    std::memcpy(code, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(zema::DecodeTrappedInstruction(code), c.text) << "first byte 0x" << std::hex << +c.bytes[0];
  }
}

std::unique_ptr<zema::PeImage> LoadFirmware(const char* name) {
  auto loaded = zema::PeImage::LoadFile(std::string(ZEMA_FIRMWARE_DIR) + "/" + name);
  EXPECT_TRUE(loaded) << loaded.Message();
  return loaded ? *std::move(loaded) : nullptr;
}

// The instructions user mode runs without a fault, each in the seam routine that holds it: the
// trap must find exactly these in the image's code.
struct SeamSite {
  const char* routine;
  const char* kind;  // how DecodeTrappedInstruction names it
};
constexpr SeamSite kSeamSites[] = {
    {"ArchReadIdtr", "sidt "}, {"ArchCpuid", "cpuid "},          {"ArchInterruptsEnabled", "pushf "},
    {"ArchPause", "pause "},   {"ArchReadCs", "mov from sreg "},
};

// The (offset, kind) of each in the image, found by the debug copy's symbols.
std::vector<std::pair<std::uint32_t, std::string>> SeamSitesOf(const zema::PeImage& image) {
  std::vector<std::pair<std::uint32_t, std::string>> sites;
  const auto routines = image.Routines();
  EXPECT_TRUE(routines) << routines.Message();
  if (!routines) return sites;
  for (const SeamSite& seam : kSeamSites) {
    const auto named = image.Routine(seam.routine);
    EXPECT_TRUE(named) << named.Message();
    if (!named) continue;
    const auto* start = static_cast<const std::uint8_t*>(*named);
    const auto rva = static_cast<std::uint32_t>(start - image.Base());
    const auto routine =
        std::find_if(routines->begin(), routines->end(), [&](const zema::PeRoutine& r) { return r.rva == rva; });
    if (start == nullptr || routine == routines->end()) {
      ADD_FAILURE() << seam.routine;
      continue;
    }
    // The routines are a few bytes long: the one instruction in each that decodes as the kind
    // (its prefix first; past it, the bytes of the same instruction may decode as it too).
    std::vector<std::uint32_t> found;
    for (std::uint32_t at = routine->rva; at < routine->end; at++) {
      const std::string text = zema::DecodeTrappedInstruction(image.Base() + at);
      if (text.starts_with(seam.kind)) {
        found.push_back(at);
        at += static_cast<std::uint32_t>(std::stoul(text.substr(text.find("length ") + 7))) - 1;
      }
    }
    EXPECT_EQ(found.size(), 1u) << seam.routine;
    if (!found.empty()) sites.emplace_back(found.front(), seam.kind);
  }
  std::sort(sites.begin(), sites.end());
  return sites;
}

std::vector<std::uint32_t> SortedSites(const zema::InstructionTrap& trap, const zema::PeImage& image) {
  std::vector<std::uint32_t> sites = trap.SitesOf(image);
  std::sort(sites.begin(), sites.end());
  return sites;
}

TEST(InstructionTrapTest, ArmsTheSeamsInstructionsFoundInItsCodeAndPutsThemBack) {
  const auto image = LoadFirmware("s3_resume_module.efi");
  ASSERT_NE(image, nullptr);
  const auto expected = SeamSitesOf(*image);
  ASSERT_EQ(expected.size(), std::size(kSeamSites));
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint8_t> originals;
  for (const auto& [offset, kind] : expected) {
    offsets.push_back(offset);
    originals.push_back(image->Base()[offset]);
  }
  {
    zema::Processor cpu;
    zema::InstructionTrap trap(cpu);
    std::string error;
    ASSERT_TRUE(trap.Arm(*image, &error)) << error;
    EXPECT_EQ(SortedSites(trap, *image), offsets);
    for (const auto& [offset, kind] : expected) {
      EXPECT_EQ(image->Base()[offset], zema::InstructionTrap::kArmedByte) << kind;
    }
  }
  for (std::size_t n = 0; n < expected.size(); n++) {
    EXPECT_EQ(image->Base()[expected[n].first], originals[n]) << expected[n].second;
  }
}

// A damaged copy (a routine's first byte made one that is no instruction): no debug copy holds
// its code, but the copy of its name places its routines, and the seam's sites are all armed.
TEST(InstructionTrapTest, ADamagedImageStillHasItsSitesArmed) {
  std::string error;
  const auto shipped = LoadFirmware("s3_resume_module.efi");
  ASSERT_NE(shipped, nullptr);
  const auto expected = SeamSitesOf(*shipped);
  auto file = zema::ReadRegularFile(std::string(ZEMA_FIRMWARE_DIR) + "/s3_resume_module.efi",
                                    zema::PeImage::kMaxFileSize, &error);
  ASSERT_TRUE(file.has_value()) << error;
  const auto found = shipped->Routine("ReportResumeStatus");
  ASSERT_TRUE(found) << found.Message();
  const auto* report = static_cast<const std::uint8_t*>(*found);
  // The routine's first bytes, found in the file: no relocation touches them.
  const auto at = std::search(file->begin(), file->end(), report, report + 16);
  ASSERT_NE(at, file->end());
  ASSERT_EQ(std::search(at + 1, file->end(), report, report + 16), file->end());
  *at = 0x06;
  const auto loaded = zema::PeImage::Load(*file, "s3_resume_module");
  ASSERT_TRUE(loaded) << loaded.Message();
  const auto& damaged = *loaded;
  ASSERT_TRUE(damaged->DebugCopy().empty());
  zema::Processor cpu;
  zema::InstructionTrap trap(cpu);
  ASSERT_TRUE(trap.Arm(*damaged, &error)) << error;
  std::vector<std::uint32_t> offsets;
  for (const auto& site : expected) offsets.push_back(site.first);
  EXPECT_EQ(SortedSites(trap, *damaged), offsets);
}

// The drivers hold none of those instructions, but their jump tables (data after a routine's
// body, in its code section) hold bytes that would decode as PUSHFQ: arming them would break
// the driver's switches.
class TrapDataTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TrapDataTest, ArmsNothingInARoutinesJumpTable) {
  const auto image = LoadFirmware(GetParam());
  ASSERT_NE(image, nullptr);
  const std::vector<std::uint8_t> before(image->Base(), image->Base() + image->Size());
  zema::Processor cpu;
  zema::InstructionTrap trap(cpu);
  std::string error;
  ASSERT_TRUE(trap.Arm(*image, &error)) << error;
  EXPECT_EQ(SortedSites(trap, *image), std::vector<std::uint32_t>{});
  EXPECT_TRUE(std::equal(before.begin(), before.end(), image->Base()));
}

INSTANTIATE_TEST_SUITE_P(Drivers, TrapDataTest,
                         ::testing::Values("pcd_driver.efi", "vlan_config_driver.efi", "health_manager_driver.efi",
                                           "platform_settings_driver.efi"),
                         [](const auto& info) {
                           const std::string image = info.param;
                           return image.substr(0, image.find('.'));
                         });

TEST(InstructionTrapTest, AnImageWithoutItsDebugCopyIsRefusedWithTheReason) {
  std::string error;
  const auto file = zema::ReadRegularFile(std::string(ZEMA_FIRMWARE_DIR) + "/s3_resume_module.efi",
                                          zema::PeImage::kMaxFileSize, &error);
  ASSERT_TRUE(file.has_value()) << error;
  // With no debug copy nothing says where the image's routines lie.
  const std::vector<std::filesystem::path> folders = zema::DebugFolders();
  zema::SetDebugFolders({std::filesystem::path(ZEMA_FIRMWARE_DIR) / "no-such-folder"});
  const auto loaded = zema::PeImage::Load(*file, "s3_resume_module");
  error = loaded.Message();
  zema::Processor cpu;
  zema::InstructionTrap trap(cpu);
  const bool armed = loaded && trap.Arm(**loaded, &error);
  zema::SetDebugFolders(folders);
  ASSERT_TRUE(loaded) << loaded.Message();
  ASSERT_TRUE((*loaded)->DebugCopy().empty());
  EXPECT_FALSE(armed);
  EXPECT_NE(error.find("debug copy"), std::string::npos) << error;
  EXPECT_EQ(trap.ArmedSites(), 0u);
}

// What ships is what the module needs: code, constants, data and relocations, nothing of the
// emulator's.
TEST(ShippedResumeImageTest, HoldsOnlyTheModulesSections) {
  const auto image = LoadFirmware("s3_resume_module.efi");
  ASSERT_NE(image, nullptr);
  std::vector<std::string> names;
  for (const zema::PeSection& section : image->Sections()) names.push_back(section.name);
  EXPECT_EQ(names, (std::vector<std::string>{".text", ".rdata", ".data", ".reloc"}));
}

}  // namespace
