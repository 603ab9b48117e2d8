// The default platform (the one the machine a person starts boots), booted from the real images,
// for the fuzz targets that drive it (batch scripts, the setup screen): booted once and restored
// to that boot after each input, with variables in memory only, and the setup screen's key names
// to pick from.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "emulator/core/fault_landing.h"
#include "emulator/core/machine.h"
#include "emulator/loader/pe_loader.h"
#include "fuzz/common/reused_world.h"
#include "machine/platform.h"

namespace zema::fuzzing {

// $ZEMA_FIRMWARE; else zema_firmware beside the target (where the build script for distributed
// fuzzing puts the images and the PCD databases); else the build's folder.
inline std::filesystem::path FirmwareFolder() {
  if (const char* given = std::getenv("ZEMA_FIRMWARE"); given != nullptr && *given != '\0') return given;
  std::error_code error;
  const std::filesystem::path beside =
      std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "zema_firmware";
  if (!error && std::filesystem::is_directory(beside)) return beside;
  return ZEMA_FIRMWARE_DIR;
}

// A booted machine; the platform must come up whole (every image started, the pool clean).
inline std::unique_ptr<BootedPlatform> BootPlatform() {
  static const std::filesystem::path firmware = [] {
    const std::filesystem::path folder = FirmwareFolder();
    if (!std::filesystem::exists(folder / "pcd" / "dxe.bin")) {
      std::fprintf(stderr, "no firmware images and PCD databases in %s (./zema build image host makes them)\n",
                   folder.c_str());
      std::exit(1);
    }
    // A fault inside an image is reported with the image and offset, and ends the call into it.
    InstallImageFaultReporter();
    return folder;
  }();
  auto machine = std::make_unique<BootedPlatform>(PlatformOptions{.firmware = firmware});
  if (!machine->Boot()) {
    for (const std::string& problem : machine->Problems()) std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return machine;
}

// The booted platform of each input: one boot, restored when the input ends; an input whose
// restore is refused (it reset the platform, loaded or unloaded an image, planned faults) leaves
// it to a boot of its own for the next.
class BootedOnce {
 public:
  using Lease = WorldLease<BootedOnce, BootedPlatform>;

  Lease Fresh() {
    if (platform_ == nullptr) Boot();
    return Lease(*this, *platform_);
  }

 private:
  friend Lease;
  void Boot() {
    saved_.reset();
    platform_.reset();  // one machine per thread is the current one
    platform_ = BootPlatform();
    saved_ = platform_->TakeSnapshot();
  }
  void Reset() {
    if (!platform_->Restore(*saved_)) Boot();
  }

  std::unique_ptr<BootedPlatform> platform_;
  std::shared_ptr<const BootedPlatform::Saved> saved_;
};

// A key for the setup screen: mostly a name it knows, sometimes typed text, sometimes any word.
inline std::string PickKey(FuzzedDataProvider& in) {
  static constexpr const char* kNames[] = {"Up",  "Down",  "Left",  "Right", "PageUp",    "PageDown", "Home",
                                           "End", "Enter", "Esc",   "Space", "Backspace", "Tab",      "F9",
                                           "F10", "Plus",  "Minus", "Y",     "N",         "0",        "5"};
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0:
      return "Text:" + in.ConsumeRandomLengthString(12);
    case 1:
      return in.ConsumeRandomLengthString(8);
    default:
      return in.PickValueInArray(kNames);
  }
}

// After the input: no pool block overrun or freed twice, no service misused, no image faulted.
inline void ExpectSound(BootedPlatform& booted) {
  Machine& machine = booted.GetMachine();
  machine.Pool().CheckGuards();
  if (!machine.Pool().Faults().empty() || !machine.Faults().empty() || !machine.ImageFaults().empty()) {
    std::fprintf(stderr, "%s\n", machine.Pool().FaultReport().c_str());
    for (const std::string& fault : machine.Faults()) std::fprintf(stderr, "%s\n", fault.c_str());
    for (const std::string& fault : machine.ImageFaults()) std::fprintf(stderr, "%s\n", fault.c_str());
    std::abort();
  }
}

}  // namespace zema::fuzzing
