// Writing firmware files and a firmware file system 2 volume of erase polarity 1: sections,
// files with their checksums, state and alignment, pad files, the volume header and block map.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firmware_files.h"
#include "support/uefi/firmware_file.h"

namespace zema {

using Bytes = std::vector<std::uint8_t>;

// One section: its common header, then the data.
Bytes BuildSection(EFI_SECTION_TYPE type, std::span<const std::uint8_t> data);
Bytes UserInterfaceSection(std::u16string_view name);
Bytes VersionSection(UINT16 buildNumber, std::u16string_view version);

struct FileSpec {
  EFI_GUID name;
  EFI_FV_FILETYPE type;
  std::vector<Bytes> sections;  // whole sections, laid in order on 4-byte boundaries
  std::size_t alignment = 1;    // of the file's data in the volume: 1, 16, 128, 512, 1K, 4K, 32K or 64K
  bool dataChecksum = true;     // FFS_ATTRIB_CHECKSUM
};

// A file of a volume of erase polarity 1, its state DATA_VALID; nullopt with the reason when it
// does not fit the 24-bit size or asks for an alignment the attributes cannot hold.
std::optional<Bytes> BuildFile(const FileSpec& spec, std::string* error);

// A volume of the files, in order, each placed at the next 8-byte boundary where its data meets
// the alignment its attributes ask for, with a pad file before it where that needs room; the
// rest of the last block is free space. nullopt with the reason when a file is malformed.
std::optional<Bytes> BuildVolume(std::span<const Bytes> files, std::string* error);

// The firmware file of a module: its PE32 image, its dependency expression, the PCD database
// where it carries one, its name and version.
std::optional<Bytes> BuildModuleFile(const ModuleFile& module, std::span<const std::uint8_t> image,
                                     std::span<const std::uint8_t> pcdDatabase, std::string* error);

}  // namespace zema
