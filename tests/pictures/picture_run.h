// The fixture of the picture tests on the shipped images: a folder of the test's own for the
// files the machine writes, and zema-machine's main run in-process on build/firmware.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/machine/run_machine.h"

namespace zema::testing {

class PictureRunTest : public ::testing::Test {
 protected:
  static inline const std::filesystem::path kFirmware = ZEMA_FIRMWARE_DIR;

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kFirmware / "pcd_driver.efi")) << kFirmware << " has no images: build them";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = std::filesystem::temp_directory_path() / ("zema-" + std::string(info->test_suite_name()) + "-" +
                                                       std::string(info->name()) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // The machine with a variable file in the folder, the script, and any more arguments.
  RunResult Batch(const std::string& script, const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {"--firmware", kFirmware.string(), "--nv",
                                          (folder / "variables.json").string()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    arguments.insert(arguments.end(), {"--batch", script});
    return RunMachine(arguments);
  }

  std::filesystem::path folder;
};

}  // namespace zema::testing
