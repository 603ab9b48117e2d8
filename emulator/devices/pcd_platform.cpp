// The default platform's PCD databases, read from the folder the build writes them to.
#include "emulator/devices/pcd_platform.h"

#include <fstream>
#include <iterator>

#include "pcd/pcd_database_format.h"

namespace zema {
namespace {

std::optional<std::vector<std::uint8_t>> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Result<PcdPlatform> PcdPlatform::Load(const std::filesystem::path& folder) {
  std::optional<std::vector<std::uint8_t>> dxe = ReadAll(folder / "dxe.bin");
  if (!dxe) {
    return Error{"cannot read " + (folder / "dxe.bin").string() + " (the host build makes it with pcdgen)"};
  }
  PcdPlatform platform = LoadHandoff(folder);
  platform.dxeSection = std::move(*dxe);
  return platform;
}

PcdPlatform PcdPlatform::LoadHandoff(const std::filesystem::path& folder) {
  PcdPlatform platform;
  platform.peiLive = ReadAll(folder / "pei.bin");
  if (platform.peiLive) {
    platform.peiFull = ReadAll(folder / "pei_full.bin");
  }
  return platform;
}

void PcdPlatform::AddHobs(HobBuilder& hobs) const {
  if (peiLive) {
    hobs.AddGuidHob(PEI_PCD_HANDOFF_GUID, *peiLive);
    if (peiFull) {
      hobs.AddGuidHob(PEI_PCD_HANDOFF_GUID, *peiFull);
    }
  }
}

void PcdPlatform::AddSection(FirmwareVolume& volume, bool overBacking) const {
  volume.AddRawSection(PCD_DRIVER_FILE_GUID, dxeSection, overBacking);
}

}  // namespace zema
