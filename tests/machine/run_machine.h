// zema-machine's main run in-process, as a script would start it, with its exit status and
// what it printed on each stream.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "machine/boot.h"

namespace zema::testing {

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// `arguments` excludes the program name.
inline RunResult RunMachine(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv = {"zema-machine"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  std::ostringstream out;
  std::ostringstream err;
  const int status = zema::MachineMain(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// A new, empty folder of the running test's own under the temporary folder, named after the
// prefix, the test and the process.
inline std::filesystem::path FreshTestFolder(const std::string& prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = prefix + "-" + info->test_suite_name() + "-" + info->name() + "-" + std::to_string(::getpid());
  std::replace(name.begin(), name.end(), '/', '_');  // parameterised suites
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// A test of the machine on the real images, with a fresh folder of its own (`folder`).
class MachineFolderTest : public ::testing::Test {
 protected:
  explicit MachineFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(ZEMA_FIRMWARE_DIR) / "pcd_driver.efi"))
        << ZEMA_FIRMWARE_DIR << " has no images: build them";
    folder = FreshTestFolder(prefix_);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::filesystem::path folder;

 private:
  std::string prefix_;
};

}  // namespace zema::testing
