// pcd_driver.efi started on the default platform's databases (build/firmware/pcd), as the runner
// starts it: the PEI databases as handoff HOBs, the DXE one as a section of a firmware volume.
#pragma once

#include <filesystem>
#include <string>

#include "emulator/core/machine.h"
#include "emulator/devices/firmware_volume.h"
#include "emulator/devices/pcd_platform.h"

namespace zema::testing {

inline const std::filesystem::path kFirmware = ZEMA_FIRMWARE_DIR;

// The status of StartImage, or of the step before it that failed (with *error saying which).
inline EFI_STATUS StartPcdDriver(Machine& machine, FirmwareVolume& volume, std::string* error) {
  const Result<PcdPlatform> pcd = PcdPlatform::Load(kFirmware / "pcd");
  if (!pcd) {
    *error = pcd.Message();
    return EFI_NOT_FOUND;
  }
  HobBuilder hobs;
  pcd->AddHobs(hobs);
  pcd->AddSection(volume);
  machine.InstallHobList(hobs);
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = volume.LoadImage(kFirmware / "pcd_driver.efi", &image);
  if (EFI_ERROR(status)) {
    *error = machine.LastLoadError();
    return status;
  }
  return machine.Images().Start(image, nullptr, nullptr);
}

}  // namespace zema::testing
