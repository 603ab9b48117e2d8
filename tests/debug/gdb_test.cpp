// gdb on the real images: the loader's hooks give gdb each image's debug copy where it lies, so a
// breakpoint on a routine of pcd_driver.efi, reached through the runner's `pcd` batch command,
// stops inside it and the backtrace names it and its file.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "tests/common/scratch_folder.h"

namespace {

std::string RunCommand(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return output;
  std::array<char, 4096> chunk;
  while (std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) output += chunk.data();
  return output;
}

// The text after the first occurrence of marker (empty when it is missing).
std::string After(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  return at == std::string::npos ? std::string() : text.substr(at + marker.size());
}

// The runner's `pcd` batch command under gdb with these commands and the machine's gdb helpers,
// on a variable file of its own; gdb's output and the runner's. LeakSanitizer cannot run under
// ptrace: the asan build's runner leaves it off. The watchdog is off, as ./zema debug sets it:
// time stopped at a breakpoint is not a hung call.
std::string GdbRunsPcd(const std::string& commands) {
  const zema::testing::ScratchFolder folder("zema-gdb-test");
  return RunCommand(std::string("ASAN_OPTIONS=detect_leaks=0 gdb -batch -nx -x ") + ZEMA_SOURCE_DIR +
                    "/tools/gdb/zema_images.py " + commands + " --args " + ZEMA_MACHINE + " --firmware " +
                    ZEMA_FIRMWARE_DIR + " --debug-images --watchdog 0 --reset-nv --nv " +
                    (folder / "variables.json").string() + " --batch pcd 2>&1");
}

class GdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunCommand("command -v gdb").empty()) GTEST_SKIP() << "gdb is not installed (packages.txt lists it)";
  }
};

TEST_F(GdbTest, BreaksInARoutineOfTheRealImageAndUnwindsThroughItToTheHost) {
  // The first stop is in the protocol member the batch command calls; the second in MemCompare,
  // which that member calls on its next call, so two image frames lie above the host's. The
  // breakpoints are deleted at their stops so the command then runs to its end.
  const std::string output = GdbRunsPcd(
      "-ex 'break PcdGetNextTokenSpace' -ex run -ex 'echo ==first==\\n' -ex bt -ex 'info args' -ex delete"
      " -ex 'break MemCompare' -ex continue -ex 'echo ==second==\\n' -ex bt -ex delete -ex continue");
  const std::string first = After(output, "==first==\n");
  const std::string second = After(first, "==second==\n");
  ASSERT_FALSE(second.empty()) << output;
  // Stopped in the image's routine at its source line; the backtrace's innermost frame names both.
  EXPECT_NE(output.find("Breakpoint 1, PcdGetNextTokenSpace (Guid="), std::string::npos) << output;
  // gdb shows the value as "Guid=0x..." or, where the caller's call site tells it, as
  // "Guid=Guid@entry=0x..." (the sanitizer build's host frames do).
  EXPECT_TRUE(std::regex_search(first, std::regex("#0  PcdGetNextTokenSpace \\(Guid=(Guid@entry=)?0x"))) << output;
  EXPECT_NE(first.find(") at " ZEMA_SOURCE_DIR "/pcd/pcd_info.cpp:"), std::string::npos) << output;
  // The argument is readable: the caller passes the address of its space pointer.
  std::smatch guid;
  ASSERT_TRUE(std::regex_search(first, guid, std::regex("Guid = (0x[0-9a-f]+)"))) << output;

  // From MemCompare (support library) through the member to the batch command that called it
  // and on down to main: every frame named, none lost.
  EXPECT_TRUE(std::regex_search(
      second, std::regex("#0  MemCompare \\(.*\\) at " ZEMA_SOURCE_DIR "/support/memory\\.cpp:[0-9]+")))
      << output;
  // The member's frame: its file and line, and its argument as at the first stop (held in a
  // non-volatile register there, so what the unwinder hands back for that frame; the host's debug
  // information adds the value at entry, which the image's frame cannot give).
  EXPECT_TRUE(std::regex_search(
      second, std::regex("#1  0x[0-9a-f]+ in PcdGetNextTokenSpace \\(Guid=(Guid@entry=)?" + guid[1].str() +
                         "(, Guid@entry=[^)]*)?\\) at " ZEMA_SOURCE_DIR "/pcd/pcd_info\\.cpp:[0-9]+")))
      << output;
  // Below it the host's frames (the batch command's, as the host's build inlined them: an inlined
  // frame, which the host's debug information names, has no address of its own).
  EXPECT_TRUE(std::regex_search(second, std::regex("#2  (0x[0-9a-f]+ in )?zema::"))) << output;
  EXPECT_TRUE(std::regex_search(second, std::regex("#[0-9]+ +(0x[0-9a-f]+ in )?zema::MachineMain"))) << output;
  EXPECT_EQ(second.substr(0, second.find("exited")).find("?? ()"), std::string::npos) << output;

  // The batch command then listed the tokens and the runner exited cleanly.
  EXPECT_NE(output.find("ZemaPlatform.PteMemoryEncryptionMask"), std::string::npos) << output;
  EXPECT_NE(output.find("exited normally"), std::string::npos) << output;
}

// Stopped inside an image, the machine's own views answer: its images with load addresses and
// debug copies, its handles with their protocols, a GUID by its name; and the backtrace names
// the emulator's source lines below the image's frame.
TEST_F(GdbTest, TheMachinesViewsAnswerAtABreakpointAndTheHostFramesHaveLines) {
  const std::string output = GdbRunsPcd(
      "-ex 'break PcdGetNextTokenSpace' -ex run -ex 'echo ==images==\\n' -ex zema-images"
      " -ex 'echo ==handles==\\n' -ex zema-handles -ex 'echo ==guid==\\n' -ex 'zema-guid &EFI_GET_PCD_INFO_PROTOCOL_GUID'"
      " -ex 'echo ==bad==\\n' -ex 'zema-guid 8' -ex 'echo ==bt==\\n' -ex bt -ex 'echo ==end==\\n' -ex delete -ex continue");
  const auto between = [&](const std::string& from, const std::string& to) {
    const std::string rest = After(output, from);
    return rest.substr(0, rest.find(to));
  };
  const std::string images = between("==images==\n", "==handles==");
  EXPECT_TRUE(
      std::regex_search(images, std::regex("pcd_driver +base 0x[0-9a-f]+  size 0x[0-9a-f]+  entry 0x[0-9a-f]+")))
      << output;
  EXPECT_NE(images.find("debug copy: " ZEMA_FIRMWARE_DIR "/debug/pcd_driver.efi"), std::string::npos) << output;
  EXPECT_NE(images.find("vlan_config_driver "), std::string::npos) << output;

  const std::string handles = between("==handles==\n", "==guid==");
  EXPECT_TRUE(std::regex_search(handles, std::regex("handle 1  0x[0-9a-f]+"))) << output;
  EXPECT_TRUE(std::regex_search(handles, std::regex("\\(image pcd_driver\\)\n  EFI_LOADED_IMAGE_PROTOCOL  0x")))
      << output;
  EXPECT_NE(handles.find("  EFI_PCD_PROTOCOL  0x"), std::string::npos) << output;

  const std::string guid = between("==guid==\n", "==bad==");
  EXPECT_NE(guid.find("FD0F4478-0EFD-461D-BA2D-E58C45FD5F5E  EFI_GET_PCD_INFO_PROTOCOL"), std::string::npos) << output;
  EXPECT_NE(between("==bad==\n", "==bt==").find("zema-guid: cannot read 16 bytes at 0x8"), std::string::npos) << output;

  // The host's frames below the image's, with the files and lines of the emulator's sources.
  const std::string bt = between("==bt==\n", "==end==");
  EXPECT_TRUE(std::regex_search(
      bt, std::regex("in zema::MachineMain \\(.*\\) at " ZEMA_SOURCE_DIR "/machine/boot\\.cpp:[0-9]+")))
      << output;
  EXPECT_NE(output.find("exited normally"), std::string::npos) << output;
}

}  // namespace
