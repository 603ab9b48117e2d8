// EFI_DEVICE_PATH_UTILITIES_PROTOCOL and EFI_DEVICE_PATH_TO_TEXT_PROTOCOL of the emulated
// platform. Every walk stops at a node shorter than its header, an end node longer than its
// header, or a node running past kMaxDevicePath: such a path has size 0, is not copied and has
// no text. Results are pool memory owned by the caller's image. Text is given for PCI, ACPI, MAC,
// VLAN, vendor, file-path and firmware-volume nodes; any other node reads Path(type,subtype,data).
// DisplayOnly and AllowShortcuts change nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/uefi/uefi.h"

namespace zema {

// Bytes of a whole path, its final end node included; nullopt for a malformed path.
std::optional<std::size_t> DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path);

// The text of a whole path (instances separated by ','), or of one node; nullopt when malformed.
std::optional<std::u16string> DevicePathText(const EFI_DEVICE_PATH_PROTOCOL* path);
std::optional<std::u16string> DeviceNodeText(const EFI_DEVICE_PATH_PROTOCOL* node);

class DevicePathServices {
 public:
  DevicePathServices();

  EFI_DEVICE_PATH_UTILITIES_PROTOCOL* Utilities() { return &utilities_; }
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* ToText() { return &toText_; }

 private:
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL utilities_;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL toText_;
};

}  // namespace zema
