// gdb on the real images: the loader's hooks give gdb each image's debug copy where it lies, so a
// breakpoint on a routine of pcd_driver.efi, reached through the runner's `pcd` batch command,
// stops inside it and the backtrace names it and its file.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

std::string RunCommand(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return output;
  std::array<char, 4096> chunk;
  while (std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) output += chunk.data();
  return output;
}

TEST(GdbTest, BreaksInARoutineOfTheRealImageReachedThroughABatchCommand) {
  if (RunCommand("command -v gdb").empty()) GTEST_SKIP() << "gdb is not installed (packages.txt lists it)";
  const std::filesystem::path nv = std::filesystem::temp_directory_path() / "zema-gdb-test-variables.json";
  // LeakSanitizer cannot run under ptrace: the asan build's runner leaves it off. The breakpoint
  // is deleted at its first stop so the command then runs to its end.
  const std::string output = RunCommand(
      std::string("ASAN_OPTIONS=detect_leaks=0 gdb -batch -nx -x ") + ZEMA_SOURCE_DIR + "/tools/gdb/zema_images.py" +
      " -ex 'break PcdGetNextTokenSpace' -ex run -ex bt -ex 'info args' -ex delete -ex continue --args " +
      ZEMA_MACHINE + " --firmware " + ZEMA_FIRMWARE_DIR + " --debug-images --reset-nv --nv " + nv.string() +
      " --batch pcd 2>&1");
  std::filesystem::remove(nv);
  // Stopped in the image's routine at its source line; the backtrace's innermost frame names both.
  EXPECT_NE(output.find("Breakpoint 1, PcdGetNextTokenSpace (Guid="), std::string::npos) << output;
  EXPECT_NE(output.find("#0  PcdGetNextTokenSpace (Guid=0x"), std::string::npos) << output;
  EXPECT_NE(output.find(") at " ZEMA_SOURCE_DIR "/pcd/pcd_info.cpp:"), std::string::npos) << output;
  // The argument is readable: the caller passes the address of its space pointer.
  EXPECT_NE(output.find("Guid = 0x"), std::string::npos) << output;
  // The batch command then listed the tokens and the runner exited cleanly.
  EXPECT_NE(output.find("ZemaPlatform.PteMemoryEncryptionMask"), std::string::npos) << output;
  EXPECT_NE(output.find("exited normally"), std::string::npos) << output;
}

}  // namespace
