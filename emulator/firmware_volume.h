// A firmware volume of the emulated platform: EFI_FIRMWARE_VOLUME2_PROTOCOL on a device handle of
// its own, serving the raw sections given to it through ReadSection. Images loaded through
// LoadImage below get that handle as their loaded image's DeviceHandle, as firmware files do.
//
// Only ReadSection is served: the other members answer EFI_UNSUPPORTED (no module here reads
// whole files, writes or walks the volume).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "support/uefi/firmware_volume.h"
#include "support/uefi/uefi.h"

namespace zema {

class Machine;

class FirmwareVolume {
 public:
  static constexpr std::uint32_t kSignature = 0x32564646;  // "FFV2"

  explicit FirmwareVolume(Machine& machine);
  ~FirmwareVolume();
  FirmwareVolume(const FirmwareVolume&) = delete;
  FirmwareVolume& operator=(const FirmwareVolume&) = delete;

  // The raw section (instance 0) of the file named `file`.
  void AddRawSection(const EFI_GUID& file, std::vector<std::uint8_t> data);
  // The next ReadSection answers `status` and hands out nothing.
  void FailNextRead(EFI_STATUS status) { failNext_ = status; }

  EFI_HANDLE Handle() const { return handle_; }
  // Loads a host file as an image of this volume (parent: the emulator).
  EFI_STATUS LoadImage(const std::filesystem::path& file, EFI_HANDLE* image);
  std::size_t ReadCount() const { return reads_; }

  // ReadSection for the EFIAPI member; callSite names the owner of a buffer allocated here.
  EFI_STATUS ReadSection(const EFI_GUID* file, EFI_SECTION_TYPE type, UINTN instance, VOID** buffer, UINTN* size,
                         UINT32* authentication, const void* callSite);

 private:
  struct Record {
    EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;  // first: the interface handed out
    std::uint32_t signature;
    FirmwareVolume* owner;
  };

  Machine& machine_;
  Record record_;
  std::vector<std::uint8_t> devicePath_;
  EFI_HANDLE handle_ = nullptr;
  std::vector<std::pair<EFI_GUID, std::vector<std::uint8_t>>> sections_;
  std::optional<EFI_STATUS> failNext_;
  std::size_t reads_ = 0;

  friend FirmwareVolume* VolumeOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL* protocol);
};

}  // namespace zema
