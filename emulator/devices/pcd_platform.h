// The PCD hand-over of the default platform: the databases pcdgen made for it (dxe.bin, and
// pei.bin with pei_full.bin when the platform has a PEI database, in one folder) given to the
// machine as the PEI handoff HOBs and as the raw section of the PCD driver's firmware file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emulator/base/error.h"
#include "emulator/core/hob_builder.h"
#include "emulator/devices/firmware_volume.h"

namespace zema {

struct PcdPlatform {
  std::vector<std::uint8_t> dxeSection;
  std::optional<std::vector<std::uint8_t>> peiLive;
  std::optional<std::vector<std::uint8_t>> peiFull;

  // The folder's databases; an Error with the reason when dxe.bin cannot be read.
  static Result<PcdPlatform> Load(const std::filesystem::path& folder);
  // Only the PEI hand-off (a machine that boots from a volume finds the DXE database in the PCD
  // service's own file); none when the folder holds no pei.bin.
  static PcdPlatform LoadHandoff(const std::filesystem::path& folder);
  // The two handoff HOBs (the live database first), when there is a PEI database.
  void AddHobs(HobBuilder& hobs) const;
  // The DXE database as the raw section of the PCD driver's file (with `overBacking`, in the
  // place of the backing volume's).
  void AddSection(FirmwareVolume& volume, bool overBacking = false) const;
};

}  // namespace zema
