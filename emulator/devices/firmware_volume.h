// A firmware volume of the emulated platform: EFI_FIRMWARE_VOLUME2_PROTOCOL on a device handle of
// its own. Backed by a real volume (Back), it serves that volume's files through GetNextFile and
// their sections through ReadSection; tests may also give it loose raw sections. Images loaded
// through LoadImage or LoadFile get its handle as their loaded image's DeviceHandle, as firmware
// files do.
//
// GetNextFile and ReadSection are served; the other members answer EFI_UNSUPPORTED (nothing here
// reads whole files or writes the volume).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "emulator/base/owned_interface.h"
#include "emulator/devices/volume_walk.h"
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

  // The raw section (instance 0) of the file named `file`; with `overBacking` it is served
  // instead of the backing volume's (a described platform's PCD database on a shipped volume).
  void AddRawSection(const EFI_GUID& file, std::vector<std::uint8_t> data, bool overBacking = false);
  // Backs the volume with a volume image: its walk decides which files it serves (the damaged
  // ones are left out, named in the walk's problems).
  const VolumeWalk& Back(std::vector<std::uint8_t> image);
  const VolumeWalk& Walk() const { return walk_; }
  // A file of the backing volume, or nullptr.
  const FfsFile* File(const EFI_GUID& name) const;
  // Loads the PE32 section of a file of the backing volume, named by its user-interface text.
  EFI_STATUS LoadFile(const EFI_GUID& file, EFI_HANDLE* image);
  // The next ReadSection answers `status` and hands out nothing.
  void FailNextRead(EFI_STATUS status) { failNext_ = status; }

  EFI_HANDLE Handle() const { return handle_; }
  // Loads a host file as an image of this volume (parent: the emulator).
  EFI_STATUS LoadImage(const std::filesystem::path& file, EFI_HANDLE* image);
  std::size_t ReadCount() const { return reads_; }

  // ReadSection for the EFIAPI member; callSite names the owner of a buffer allocated here.
  EFI_STATUS ReadSection(const EFI_GUID* file, EFI_SECTION_TYPE type, UINTN instance, VOID** buffer, UINTN* size,
                         UINT32* authentication, const void* callSite);
  // GetNextFile for the EFIAPI member: the key holds the index of the next file.
  EFI_STATUS GetNextFile(UINTN* key, EFI_FV_FILETYPE* type, EFI_GUID* name, EFI_FV_FILE_ATTRIBUTES* attributes,
                         UINTN* size) const;

  // The loose sections and the read state, for a machine snapshot (the backing volume stays).
  struct Saved {
    std::vector<std::pair<EFI_GUID, std::vector<std::uint8_t>>> sections;
    std::optional<EFI_STATUS> failNext;
    std::size_t reads;
  };
  Saved Save() const { return {sections_, failNext_, reads_}; }
  void Restore(const Saved& saved) {
    sections_ = saved.sections;
    failNext_ = saved.failNext;
    reads_ = saved.reads;
  }

 private:
  using Record = OwnedInterface<EFI_FIRMWARE_VOLUME2_PROTOCOL, FirmwareVolume>;

  Machine& machine_;
  Record record_;
  std::vector<std::uint8_t> devicePath_;
  EFI_HANDLE handle_ = nullptr;
  std::vector<std::pair<EFI_GUID, std::vector<std::uint8_t>>> sections_;
  std::vector<EFI_GUID> overBacking_;  // files whose loose raw section wins over the backing one
  std::vector<std::uint8_t> image_;    // the backing volume, which walk_ points into
  VolumeWalk walk_;
  std::optional<EFI_STATUS> failNext_;
  std::size_t reads_ = 0;

  friend FirmwareVolume* VolumeOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL* protocol);
};

}  // namespace zema
