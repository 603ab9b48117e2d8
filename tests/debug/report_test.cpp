// Faults and leaks named by routine, file and line through the images' debug copies; a debug copy
// whose code differs from the mapped image is not used.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

#include "emulator/core/fault_landing.h"
#include "emulator/loader/pe_loader.h"
#include "emulator/loader/symbolizer.h"
#include "tests/common/machine_test.h"
#include "tests/common/named_case.h"
#include "tests/debug/image/debug_probe.h"

namespace zema::testing {
namespace {

using zema::testing::PrintTo;

// Starts the probe driver on an emulated machine, makes it leak or fault on purpose, and checks
// that the report names the probe's routine and source line. Expected line numbers are looked up
// in the probe's source when a test runs, so editing that file does not break the tests as long as
// its marker comments stay. The copy cases point the debug folder search at a folder of their own
// before the probe is loaded, then check both the path chosen and its effect on the leak report.
// Buffers leaked for a report are freed again before the fixture's clean-machine check.
const std::filesystem::path kProbe = std::filesystem::path(ZEMA_FIXTURE_DIR) / "debug_probe.efi";

// The line of the probe's source that carries the marker comment.
unsigned MarkedLine(const char* marker) {
  std::ifstream in(std::filesystem::path(ZEMA_SOURCE_DIR) / "tests/debug/image/debug_probe.cpp");
  unsigned number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find(marker) != std::string::npos) return number;
  }
  return 0;
}

class ReportTest : public MachineTest {
 protected:
  void TearDown() override {
    // Runs even when an assertion ended the test early, so a case's folder list does not carry
    // over to the next test in this process.
    SetDebugFolders(savedFolders);
    MachineTest::TearDown();
  }
  void StartProbe(const std::filesystem::path& file = kProbe) {
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(machine.LoadImageFile(file, &image), EFI_SUCCESS) << machine.LastLoadError();
    mapped = machine.Images().Mapped(image);
    ASSERT_EQ(machine.Images().Start(image, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_EQ(bs()->LocateProtocol(&DEBUG_PROBE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&probe)), EFI_SUCCESS);
  }

  // Initialised as the fixture is constructed, before a test body can replace the list.
  std::vector<std::filesystem::path> savedFolders = DebugFolders();
  const PeImage* mapped = nullptr;
  DEBUG_PROBE_PROTOCOL* probe = nullptr;
};

TEST_F(ReportTest, ALeakNamesTheRoutineAndLineThatAllocated) {
  ASSERT_NE(MarkedLine("probe: allocation"), 0u);
  StartProbe();
  void* buffer = nullptr;
  ASSERT_EQ(probe->Allocate(40, &buffer), EFI_SUCCESS);
  const std::string report = machine.Pool().LeakReport();
  EXPECT_NE(report.find("leak: 40 bytes"), std::string::npos) << report;
  EXPECT_NE(report.find("owned by debug_probe, allocated at debug_probe+0x"), std::string::npos) << report;
  EXPECT_NE(report.find("ProbeAllocate("), std::string::npos) << report;
  EXPECT_NE(report.find(Format("at tests/debug/image/debug_probe.cpp:%u", MarkedLine("probe: allocation"))),
            std::string::npos)
      << report;
  // The report needed the buffer live; TearDown expects an empty leak report, so it goes back now.
  ASSERT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);
}

TEST_F(ReportTest, TheDebugCopyLoadsAndNamesItself) {
  StartProbe(DebugCopyOf(kProbe));
  EXPECT_EQ(mapped->DebugCopy(), DebugCopyOf(kProbe));
  const UINT32 word = 0x5EED;
  EXPECT_EQ(probe->Read(&word), 0x5EEDu);
}

// Folder contents for the debug copy search, and whether the copy must be taken.
struct CopyCase {
  const char* name;
  void (*make)(const std::filesystem::path& folder);
  bool used;
};

// A file that cannot be opened gives an empty vector, not an error.
std::vector<char> ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteAll(const std::filesystem::path& file, const std::vector<char>& bytes) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // probe is loaded.
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const CopyCase kCopies[] = {
    {"SameCode", [](const auto& folder) { WriteAll(folder / "debug_probe.efi", ReadAll(DebugCopyOf(kProbe))); }, true},
    {"CodeByteChanged",
     [](const auto& folder) {
       std::vector<char> bytes = ReadAll(DebugCopyOf(kProbe));
       // The first section (the code) begins at its PointerToRawData.
       const auto u32 = [&](std::size_t at) {
         std::uint32_t v;
         std::memcpy(&v, bytes.data() + at, 4);
         return v;
       };
       const std::uint32_t lfanew = u32(0x3C);
       // The section table follows the 4-byte signature, the 20-byte file header and the optional
       // header, whose 16-bit size is at lfanew + 20; the mask drops the field after it. With
       // lfanew 0x80 and size 0xF0, the table is at 0x188 and PointerToRawData is read at 0x19C.
       const std::uint32_t table = lfanew + 24 + (u32(lfanew + 20) & 0xFFFF);
       const std::uint32_t code = u32(table + 20);
       // Flipping one bit changes the byte whatever its value, and at() throws if the offset lies
       // outside the file.
       bytes.at(code) = static_cast<char>(bytes.at(code) ^ 0x01);
       WriteAll(folder / "debug_probe.efi", bytes);
     },
     false},
    {"OtherImage",
     [](const auto& folder) {
       const std::vector<char> other = ReadAll(std::filesystem::path(ZEMA_FIRMWARE_DIR) / "debug/pcd_driver.efi");
       // Without it the case would only show that an empty file is refused.
       ASSERT_FALSE(other.empty()) << "no debug copy of pcd_driver.efi: build the images";
       WriteAll(folder / "debug_probe.efi", other);
     },
     false},
    {"Missing", [](const auto&) {}, false},
};

class DebugCopyTest : public ReportTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(DebugCopyTest, IsUsedOnlyWhenItsCodeIsTheImagesCode) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("zema-debug-copy-" + std::to_string(getpid()) + "-" + GetParam().name);
  std::filesystem::create_directories(folder);
  GetParam().make(folder);
  SetDebugFolders({folder});
  StartProbe();
  // Compares two booleans: a refused copy only has to leave some other path, or none, in
  // DebugCopy().
  EXPECT_EQ(mapped->DebugCopy() == folder / "debug_probe.efi", GetParam().used) << mapped->DebugCopy();
  void* buffer = nullptr;
  ASSERT_EQ(probe->Allocate(8, &buffer), EFI_SUCCESS);
  EXPECT_EQ(machine.Pool().LeakReport().find("ProbeAllocate(") != std::string::npos, GetParam().used)
      << machine.Pool().LeakReport();
  ASSERT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Copies, DebugCopyTest, ::testing::ValuesIn(kCopies), ByName);

using ReportDeathTest = ReportTest;

// The probe is started inside the death statement, so the fault happens in the child process and
// the parent's fixture never loads an image.
TEST_F(ReportDeathTest, AFaultInsideAnImageNamesTheRoutineAndLine) {
  const unsigned line = MarkedLine("probe: read");
  ASSERT_NE(line, 0u);
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_DEATH(
      {
        InstallImageFaultReporter();
        StartProbe();
        probe->Read(reinterpret_cast<const volatile UINT32*>(std::uintptr_t{0x10}));
      },
      "SIGSEGV: fault in image debug_probe at offset 0x[0-9a-f]+, address 0x10\n"
      "zema:   in .*ProbeRead\\(.* at tests/debug/image/debug_probe.cpp:" +
          std::to_string(line));
}

}  // namespace
}  // namespace zema::testing
