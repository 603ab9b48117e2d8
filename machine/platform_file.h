// The described platform: what the machine is made of (its network controllers, its graphics
// output, the drivers whose health the manager shows, the PCD token file), read from a file of
// one statement a line. platform/default.platform is the machine of ./zema run; --platform FILE
// replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/devices/graphics_output.h"
#include "emulator/devices/pcd_platform.h"
#include "support/uefi/uefi.h"

namespace zema {

struct HealthFormSpec {
  std::string title;
  EFI_GUID list;     // the package list's GUID
  EFI_GUID formSet;  // the formset's
};

struct HealthDriverSpec {
  std::string name;
  std::string controller;  // the controller's name
  std::uint8_t tag = 0;    // numbers the controller's vendor device path
  EFI_DRIVER_HEALTH_STATUS state = EfiDriverHealthStatusHealthy;
  std::vector<std::string> messages;  // handed over with every answer
  std::optional<HealthFormSpec> form;
  std::size_t line = 0;
};

struct PlatformDescription {
  std::string source;                                  // the file, or "the default platform"
  std::vector<std::vector<std::uint8_t>> controllers;  // MAC addresses
  std::vector<GraphicsMode> modes;
  std::uint64_t videoMemory = 0;
  std::vector<HealthDriverSpec> health;  // in front-page order
  // The PCD token file and the databases made from it; none: the firmware folder's pcd/.
  std::optional<std::filesystem::path> pcdTokens;
  std::optional<PcdPlatform> pcd;
};

// The description of `text`; none with *error "NAME:LINE: reason". Relative paths in it are
// taken from `folder`.
std::optional<PlatformDescription> ParsePlatform(std::string_view text, const std::string& name,
                                                 const std::filesystem::path& folder, std::string* error);
// The file's description; none with *error as ParsePlatform says, or why it cannot be read.
std::optional<PlatformDescription> ReadPlatformFile(const std::filesystem::path& file, std::string* error);
// platform/default.platform, as the build took it in.
const PlatformDescription& DefaultPlatform();

// "repair-required" and the other names a platform file gives the states.
std::string_view HealthStateName(EFI_DRIVER_HEALTH_STATUS state);

}  // namespace zema
