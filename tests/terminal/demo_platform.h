// A small machine for the setup screen's tests: the HII platform, the real
// platform_settings_driver.efi offered a graphics output with three modes, and the real
// vlan_config_driver.efi managing one emulated network controller.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "emulator/core/machine.h"
#include "emulator/devices/graphics_output.h"
#include "emulator/devices/network_stack.h"
#include "emulator/hii/hii_platform.h"

namespace zema::testing {

inline const std::filesystem::path kDemoFirmware = ZEMA_FIRMWARE_DIR;

class DemoPlatform {
 public:
  // Loads and starts the two drivers; false (and `error`) when one does not start.
  bool Start(std::string* error) {
    if (!StartImage("platform_settings_driver.efi", &settings_, error)) return false;
    // The driver offers the outputs installed after its start.
    output_ = std::make_unique<GraphicsOutput>(machine, std::vector<GraphicsMode>{{640, 480}, {800, 600}, {1024, 768}});
    if (EFI_ERROR(output_->Install())) return Failed(error, "the graphics output was not installed");
    if (!StartImage("vlan_config_driver.efi", &vlan_, error)) return false;
    controller_ = &net.AddController();
    if (EFI_ERROR(machine.Protocols().Connect(controller_->Handle(), nullptr, nullptr, true))) {
      return Failed(error, "the network controller was not connected");
    }
    return true;
  }

  NetworkController& Controller() { return *controller_; }

  Machine machine;
  HiiPlatform hii{machine};
  NetworkStack net{machine};

 private:
  static bool Failed(std::string* error, std::string text) {
    *error = std::move(text);
    return false;
  }
  bool StartImage(const char* name, EFI_HANDLE* image, std::string* error) {
    if (EFI_ERROR(machine.LoadImageFile(kDemoFirmware / name, image))) {
      return Failed(error, std::string(name) + " not loaded: " + machine.LastLoadError());
    }
    if (EFI_ERROR(machine.Images().Start(*image, nullptr, nullptr)))
      return Failed(error, std::string(name) + " did not start");
    return true;
  }

  std::unique_ptr<GraphicsOutput> output_;
  NetworkController* controller_ = nullptr;
  EFI_HANDLE settings_ = nullptr;
  EFI_HANDLE vlan_ = nullptr;
};

}  // namespace zema::testing
