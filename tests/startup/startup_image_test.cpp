// The start-up of the real driver-phase images, as the call trace of a whole boot shows it: which
// protocols each image locates before its own entry runs, in which order, and the pool type of
// every allocation an image makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/debug/trace.h"
#include "machine/platform.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFirmware = ZEMA_FIRMWARE_DIR;

// The protocols the start-up may locate, in the order the start-up locates them.
const std::vector<std::string> kStartupProtocols = {
    "EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID",
    "EFI_HII_STRING_PROTOCOL_GUID",
    "EFI_HII_DATABASE_PROTOCOL_GUID",
    "EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID",
};

struct TracedCall {
  std::string image;
  std::string line;
};

// The traced calls of a whole boot of the default platform, in order, with their caller image.
std::vector<TracedCall> TraceBoot(std::string_view filter) {
  std::ostringstream out;
  {
    zema::BootedPlatform booted({.firmware = kFirmware});
    zema::Trace::Enable(filter, &out);
    const bool bootedOk = booted.Boot();
    zema::Trace::Disable();
    EXPECT_TRUE(bootedOk) << ::testing::PrintToString(booted.Problems());
  }
  std::vector<TracedCall> calls;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    // "<time> ms #N <image> <Service>(...)"
    std::istringstream fields(line);
    std::string time, unit, number, image;
    fields >> time >> unit >> number >> image;
    calls.push_back({image, line});
  }
  return calls;
}

// The value of Name= in a traced call's line, up to the next ',' or ')'.
std::string Argument(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(name + "=");
  if (at == std::string::npos) return "";
  const std::size_t from = at + name.size() + 1;
  return line.substr(from, line.find_first_of(",)", from) - from);
}

TEST(StartupImageTest, EachImageLocatesItsStartupProtocolsFirstAndInOrder) {
  ASSERT_TRUE(fs::exists(kFirmware / "pcd_driver.efi")) << kFirmware << " has no images: build them";
  // The rows of the start-up table: what each driver-phase module locates at entry.
  const std::map<std::string, std::vector<std::string>> kRows = {
      {"pcd_driver", {}},
      {"platform_settings_driver", kStartupProtocols},
      {"vlan_config_driver", kStartupProtocols},
      {"health_manager_driver", {"EFI_HII_STRING_PROTOCOL_GUID", "EFI_HII_DATABASE_PROTOCOL_GUID"}},
  };
  std::map<std::string, std::vector<std::string>> located;  // each image's lookups, in order
  for (const TracedCall& call : TraceBoot("LocateProtocol")) {
    located[call.image].push_back(Argument(call.line, "Protocol") + " key " + Argument(call.line, "Registration"));
  }
  for (const auto& [image, row] : kRows) {
    SCOPED_TRACE(image);
    const std::vector<std::string>& calls = located[image];
    // The row comes first, each without a registration key.
    std::vector<std::string> expected;
    for (const std::string& protocol : row) expected.push_back(protocol + " key NULL");
    ASSERT_GE(calls.size(), expected.size()) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
    // A start-up protocol outside the row is never looked up by the start-up.
    for (std::size_t index = expected.size(); index < calls.size(); index++) {
      for (const std::string& protocol : kStartupProtocols) {
        EXPECT_NE(calls[index].rfind(protocol + " ", 0), 0u) << "lookup " << index << ": " << calls[index];
      }
    }
  }
}

TEST(StartupImageTest, EveryImageAllocationIsBootServicesData) {
  ASSERT_TRUE(fs::exists(kFirmware / "pcd_driver.efi")) << kFirmware << " has no images: build them";
  std::map<std::string, int> allocations;
  for (const TracedCall& call : TraceBoot("AllocatePool")) {
    if (call.image == "host") continue;  // the platform's own allocations
    allocations[call.image]++;
    EXPECT_EQ(Argument(call.line, "PoolType"), "EfiBootServicesData") << call.line;
  }
  // Each driver-phase image allocated during the boot, so the check above saw all of them.
  for (const char* image : {"pcd_driver", "platform_settings_driver", "vlan_config_driver", "health_manager_driver"}) {
    EXPECT_GT(allocations[image], 0) << image;
  }
}

}  // namespace
