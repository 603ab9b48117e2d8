// gdb on the real images: the loader's hooks give gdb each image's debug copy where it lies, so a
// breakpoint on a routine of pcd_driver.efi stops inside it and the backtrace names it and its file.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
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

TEST(GdbTest, BreaksInARoutineOfTheRealImageWithItsSourceFile) {
  if (RunCommand("command -v gdb").empty()) GTEST_SKIP() << "gdb is not installed (packages.txt lists it)";
  // LeakSanitizer cannot run under ptrace: the asan build's target leaves it off.
  const std::string output = RunCommand(std::string("ASAN_OPTIONS=detect_leaks=0 gdb -batch -nx -x ") + ZEMA_SOURCE_DIR + "/tools/gdb/zema_images.py" +
                                 " -ex 'break PcdGet32Keyed' -ex run -ex bt -ex 'info locals' -ex continue --args " +
                                 ZEMA_GDB_TARGET + " 2>&1");
  // Stopped in the image's routine, with its arguments and source line.
  EXPECT_NE(output.find("Breakpoint 1, PcdGet32Keyed (Guid="), std::string::npos) << output;
  EXPECT_NE(output.find("TokenNumber=196614) at " ZEMA_SOURCE_DIR "/pcd/pcd_get.cpp:"), std::string::npos) << output;
  // The backtrace's innermost frame names it and its file.
  EXPECT_NE(output.find("#0  PcdGet32Keyed (Guid="), std::string::npos) << output;
  // The program then ran to its end.
  EXPECT_NE(output.find("keyed token = "), std::string::npos) << output;
  EXPECT_NE(output.find("exited normally"), std::string::npos) << output;
}

}  // namespace
