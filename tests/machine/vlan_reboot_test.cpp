// A VLAN added through the setup form of the machine a person starts survives the emulated
// reboot and the next run of the runner, through the real images and the variable store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "machine/batch.h"
#include "machine/boot.h"
#include "machine/platform.h"
#include "tests/common/scratch_folder.h"
#include "tests/machine/run_machine.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFirmware = ZEMA_FIRMWARE_DIR;

// Front page -> first controller's VLAN formset -> its configuration form.
constexpr const char* kOpenFirst = "setup Down Down Enter Enter";
// From there (the screen stays between commands): back to the front page, the next controller's.
constexpr const char* kOpenNext = "setup Esc Esc Down Enter Enter";
// In that form: VLAN ID 100, priority 3, Add VLAN.
constexpr const char* kAddVlan = " Text:100 Enter Down Text:3 Enter Down Enter";
// In that form, with one VLAN listed: tick it, Remove VLAN.
constexpr const char* kRemoveListed = " Down Down Down Space Down Enter";
constexpr const char* kListed = "VLAN ID: 100, Priority:3";
// The first controller's variable: version 1, one entry, VLAN 100 (0x64) priority 3.
constexpr const char* kStored =
    "525400123456  F81723D2-DEF4-419F-BEFA-8958FD128269  NV+BS  8 bytes\n  0000: 01 00 01 00 64 00 03 00";

using zema::testing::RunMachine;
using zema::testing::RunResult;

// The output of each command of a batch run, in order (split at the "> command" echo lines).
std::vector<std::string> Commands(const std::string& out) {
  std::vector<std::string> parts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("> ", 0) == 0 && line.find('|') == std::string::npos) {
      parts.emplace_back();
    }
    if (!parts.empty()) parts.back() += line + "\n";
  }
  return parts;
}

class VlanRebootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kFirmware / "vlan_config_driver.efi")) << kFirmware << " has no images: build them";
  }

  // One run of the runner's main with the test's variable file.
  RunResult Batch(const std::string& script) {
    return RunMachine({"--firmware", kFirmware.string(), "--nv", variables.string(), "--batch", script});
  }

  zema::testing::ScratchFolder folder{"zema-vlan-reboot"};
  fs::path variables = folder / "variables.json";
};

TEST_F(VlanRebootTest, AnAddedVlanIsListedAfterResetAndInTheNextRun) {
  const RunResult first =
      Batch(std::string(kOpenFirst) + kAddVlan + "; dmpstore; reset; " + kOpenFirst + "; " + kOpenNext);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::vector<std::string> commands = Commands(first.out);
  ASSERT_EQ(commands.size(), 5u) << first.out;
  EXPECT_NE(commands[0].find(kListed), std::string::npos) << "the form did not add it:\n" << commands[0];
  EXPECT_NE(commands[1].find(kStored), std::string::npos) << commands[1];
  EXPECT_NE(commands[3].find(kListed), std::string::npos) << "the reboot lost the VLAN:\n" << commands[3];
  EXPECT_EQ(commands[4].find("VLAN ID:"), std::string::npos) << "the second controller has none:\n" << commands[4];

  // A second process: only the file carries it.
  const RunResult second = Batch(std::string(kOpenFirst) + "; dmpstore");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find(kListed), std::string::npos) << second.out;
  EXPECT_NE(second.out.find(kStored), std::string::npos) << second.out;
}

TEST_F(VlanRebootTest, ARemovedVlanStaysRemoved) {
  const RunResult added = Batch(std::string(kOpenFirst) + kAddVlan);
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_NE(added.out.find(kListed), std::string::npos) << "nothing to remove:\n" << added.out;
  const RunResult removed = Batch(std::string(kOpenFirst) + kRemoveListed + "; reset; " + kOpenFirst + "; dmpstore");
  ASSERT_EQ(removed.status, 0) << removed.err;
  const std::vector<std::string> commands = Commands(removed.out);
  ASSERT_EQ(commands.size(), 4u) << removed.out;
  EXPECT_EQ(commands[0].find(kListed), std::string::npos) << "the form did not remove it:\n" << commands[0];
  EXPECT_EQ(commands[2].find(kListed), std::string::npos) << commands[2];
  EXPECT_EQ(commands[3].find("525400123456"), std::string::npos) << "the empty list is deleted:\n" << commands[3];
}

// Without a file the reboot carries the variables in memory: the controllers added after it
// still find their list.
TEST_F(VlanRebootTest, ResetWithoutFileKeepsTheVlan) {
  zema::BootedPlatform machine({.firmware = kFirmware, .variables = std::nullopt});
  ASSERT_TRUE(machine.Boot());
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(zema::RunBatch(machine, std::string(kOpenFirst) + kAddVlan + "; reset; " + kOpenFirst, out, err), 0)
      << err.str();
  const std::vector<std::string> commands = Commands(out.str());
  ASSERT_EQ(commands.size(), 3u) << out.str();
  EXPECT_NE(commands[2].find(kListed), std::string::npos) << commands[2];
}

}  // namespace
