// The length decoder and the routine walk, against llvm-objdump on every routine of the debug
// copies: each instruction the walk yields starts where the disassembler's does and is as long,
// and the walk misses none before the point where it stops (the routine's end or the jump table
// its code addresses); and on the encodings compiled code rarely shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "emulator/cpu/instruction_length.h"
#include "emulator/loader/pe_loader.h"
#include "tests/loader/pe_files.h"

namespace zema {
namespace {

struct LengthCase {
  std::vector<std::uint8_t> bytes;
  int length;  // 0: no instruction
  bool ripRelative = false;
};

const LengthCase kLengths[] = {
    {{0x66, 0x81, 0xC1, 0x34, 0x12}, 5},               // add cx, imm16
    {{0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10},        // movabs rax, imm64
    {{0x66, 0xB8, 1, 2}, 4},                           // mov ax, imm16
    {{0x66, 0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 11},  // REX.W wins over the prefix
    {{0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 9},               // mov eax, moffs64
    {{0x67, 0xA1, 1, 2, 3, 4}, 6},                     // mov eax, moffs32
    {{0xF6, 0xC1, 0x01}, 3},                           // test cl, imm8
    {{0xF6, 0xD1}, 2},                                 // not cl: no immediate
    {{0xF7, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}, 10, true},  // test [rip+d32], imm32
    {{0x66, 0xE8, 1, 2, 3, 4}, 6},                     // call rel32 under the prefix
    {{0x0F, 0x84, 1, 2, 3, 4}, 6},                     // je rel32
    {{0xC8, 0x10, 0x00, 0x01}, 4},                     // enter 16, 1
    {{0x0F, 0x3A, 0x0F, 0xC1, 0x08}, 5},               // palignr: three-byte map, imm8
    {{0x44, 0x8B, 0x04, 0x25, 1, 2, 3, 4}, 8},         // mov r8d, [disp32] (SIB, no base)
    {{0x8B, 0x44, 0x24, 0x08}, 4},                     // mov eax, [rsp+8]
    {{0x48, 0x8D, 0x0D, 0x10, 0, 0, 0}, 7, true},      // lea rcx, [rip+16]
    {{0xF3, 0x90}, 2},                                 // pause
    {{0x66, 0x0F, 0x01, 0xCC}, 4},                     // tdcall
    {{0x48, 0xB8, 1, 2, 3}, 0},                        // cut off
    {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90}, 15},
    {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90}, 0},  // past 15
    {{0xC5, 0xF8, 0x77}, 0},  // VEX: not in the images
    {{0x06}, 0},              // push es: invalid in 64-bit code
    {{0x0F, 0x0B}, 2},        // ud2
};

TEST(InstructionLengthTest, TheEncodingsCompiledCodeRarelyShows) {
  for (const LengthCase& c : kLengths) {
    const auto extent = DecodeInstructionLength(c.bytes);
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    if (c.length == 0) {
      EXPECT_FALSE(extent.has_value());
      continue;
    }
    ASSERT_TRUE(extent.has_value());
    EXPECT_EQ(extent->length, c.length);
    EXPECT_EQ(extent->ripRelative, c.ripRelative);
  }
}

TEST(RoutineWalkTest, StopsAtTheJumpTableItsCodeAddresses) {
  // lea rcx, [rip+2]; jmp rcx; then a table whose first byte would decode as pushfq
  const std::vector<std::uint8_t> code = {0x48, 0x8D, 0x0D, 0x02, 0, 0, 0, 0xFF, 0xE1, 0x9C, 0xFF, 0xFF, 0xFF};
  const RoutineInstructions walk = WalkRoutine(code);
  EXPECT_EQ(walk.starts, (std::vector<std::uint32_t>{0, 7}));
  EXPECT_EQ(walk.end, 9u);
  EXPECT_FALSE(walk.undecodable);
}

// The disassembler's instructions of a file: linked address -> length.
std::map<std::uint64_t, std::size_t> Disassembly(const std::filesystem::path& file) {
  std::map<std::uint64_t, std::size_t> instructions;
  const std::string command = "llvm-objdump -d '" + file.string() + "' 2>/dev/null";
  FILE* const pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return instructions;
  static const std::regex line(R"(^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(\S*).*$)");
  std::uint64_t last = 0;
  char text[4096];
  while (std::fgets(text, sizeof text, pipe) != nullptr) {
    std::string s(text);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    std::smatch m;
    if (!std::regex_match(s, m, line)) continue;
    const std::size_t bytes = m[2].length() / 3;
    const std::string mnemonic = m[3];
    if (mnemonic.empty() && instructions.contains(last)) {
      instructions[last] += bytes;  // a long instruction's bytes go on on the next line
    } else if (mnemonic != "<unknown>") {
      last = std::stoull(m[1], nullptr, 16);
      instructions[last] = bytes;
    }
  }
  ::pclose(pipe);
  return instructions;
}

class RoutineWalkImageTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RoutineWalkImageTest, AgreesWithTheDisassemblerOnEveryRoutine) {
  const auto loaded = PeImage::LoadFile(test::FirmwarePath(GetParam()));
  ASSERT_TRUE(loaded) << loaded.Message();
  const auto& image = *loaded;
  std::string error;
  const auto routines = image->Routines();
  ASSERT_TRUE(routines) << routines.Message();
  const std::map<std::uint64_t, std::size_t> listed = Disassembly(image->DebugCopy());
  if (listed.empty()) GTEST_SKIP() << "llvm-objdump is not installed (packages.txt lists llvm)";
  std::size_t checked = 0, walkedBytes = 0, routineBytes = 0;
  for (const PeRoutine& routine : *routines) {
    const RoutineInstructions walk =
        WalkRoutine(std::span<const std::uint8_t>(image->Base() + routine.rva, routine.end - routine.rva));
    SCOPED_TRACE(::testing::Message() << "routine at RVA 0x" << std::hex << routine.rva);
    EXPECT_FALSE(walk.undecodable) << "at offset 0x" << std::hex << walk.end;
    const std::uint64_t start = image->PreferredBase() + routine.rva;
    std::vector<std::uint32_t> expected;
    for (auto it = listed.lower_bound(start); it != listed.end() && it->first < start + walk.end; ++it) {
      expected.push_back(static_cast<std::uint32_t>(it->first - start));
    }
    EXPECT_EQ(walk.starts, expected);
    for (std::size_t n = 0; n < walk.starts.size(); ++n) {
      const std::size_t length = (n + 1 < walk.starts.size() ? walk.starts[n + 1] : walk.end) - walk.starts[n];
      const auto it = listed.find(start + walk.starts[n]);
      if (it != listed.end()) EXPECT_EQ(length, it->second) << "at offset 0x" << std::hex << walk.starts[n];
    }
    checked += walk.starts.size();
    walkedBytes += walk.end;
    routineBytes += routine.end - routine.rva;
  }
  // A symbol table or listing read as nothing would agree trivially.
  EXPECT_GT(checked, 1000u);
  // Only the jump tables after some routines' bodies are left unwalked.
  EXPECT_GT(walkedBytes, routineBytes * 4 / 5);
}

INSTANTIATE_TEST_SUITE_P(Images, RoutineWalkImageTest, ::testing::ValuesIn(test::kFirmwareImages),
                         [](const auto& info) {
                           const std::string image = info.param;
                           return image.substr(0, image.find('.'));
                         });

}  // namespace
}  // namespace zema
