// The walk of a firmware volume and of firmware files: every header, checksum, length, state and
// alignment checked through the bounds-checked reader. A damaged volume header refuses the whole
// volume; a damaged file is refused with a problem naming the file and the field, and the walk
// goes on with the files after it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/base/error.h"
#include "support/uefi/firmware_file.h"
#include "support/uefi/firmware_volume_format.h"

namespace zema {

struct FfsSection {
  EFI_SECTION_TYPE type;
  std::size_t offset;  // of its header, from the start of what was walked (volume or file)
  std::size_t headerSize;
  std::span<const std::uint8_t> data;  // after the header
};

struct FfsFile {
  EFI_GUID name;
  EFI_FV_FILETYPE type;
  EFI_FFS_FILE_ATTRIBUTES attributes;
  EFI_FFS_FILE_STATE state;  // as a volume of erase polarity 0 would hold it
  std::size_t offset;        // of its header
  std::size_t size;          // header included
  std::size_t headerSize;
  std::size_t alignment;  // what FFS_ATTRIB_DATA_ALIGNMENT asks for its data
  std::span<const std::uint8_t> data;
  std::vector<FfsSection> sections;

  // The instance-th section of this type, or nullptr.
  const FfsSection* Section(EFI_SECTION_TYPE type, std::size_t instance = 0) const;
  // The USER_INTERFACE text (UTF-8), or empty.
  std::string UiName() const;
};

struct VolumeWalk {
  bool usable = false;  // false: the header is damaged and no file was walked
  EFI_FIRMWARE_VOLUME_HEADER header{};
  bool erasePolarity = false;
  std::size_t alignment = 1;
  std::size_t freeSpace = 0;   // bytes of free space at the end
  std::vector<FfsFile> files;  // the files that passed every check; pad files left out
  std::vector<FfsFile> padFiles;
  std::vector<std::string> problems;  // "file GUID (at 0x...): Field: what is wrong"
};

// Walks a whole volume image.
VolumeWalk WalkVolume(std::span<const std::uint8_t> volume);

// Reads one firmware file on its own (a .ffs); the erase polarity it was written for is told by
// the state's top bit, which no state uses and which keeps the erased value. An Error with the
// problem when it is damaged.
Result<FfsFile> ReadFirmwareFile(std::span<const std::uint8_t> file);

// A UCS-2 text of a section (up to its 0), ASCII kept and the rest as '?'.
std::string Ucs2Text(std::span<const std::uint8_t> data);

// "DRIVER", "PEIM", "PAD", ... or "0xNN".
std::string FileTypeName(EFI_FV_FILETYPE type);
// "PE32", "DXE_DEPEX", "RAW", ... or "0xNN".
std::string SectionTypeName(EFI_SECTION_TYPE type);

// The 16-bit sum of a header whose words add up to zero, and the 8-bit sum of bytes.
std::uint16_t Sum16(std::span<const std::uint8_t> bytes);
std::uint8_t Sum8(std::span<const std::uint8_t> bytes);

}  // namespace zema
