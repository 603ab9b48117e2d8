// The firmware file and volume writer.
#include "tools/fvtool/ffs_writer.h"

#include <cstring>

#include "emulator/base/guid.h"
#include "emulator/base/text_format.h"
#include "emulator/devices/depex.h"
#include "emulator/devices/volume_walk.h"
#include "support/uefi/firmware_volume_format.h"

namespace zema {
namespace {

constexpr std::uint8_t kErased = 0xFF;  // erase polarity 1
constexpr std::size_t kBlockSize = 4096;
constexpr std::size_t kFileAlign = 8;
// Pad files carry the erased name, as nothing looks them up.
constexpr EFI_GUID kPadName = EFI_GUID_INIT(0xFFFFFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF);

std::size_t AlignUp(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void PutSize24(std::uint8_t (&size)[3], std::size_t value) {
  size[0] = value & 0xFF;
  size[1] = (value >> 8) & 0xFF;
  size[2] = (value >> 16) & 0xFF;
}

Bytes Ucs2(std::u16string_view text) {
  Bytes bytes;
  for (char16_t unit : text) {
    bytes.push_back(unit & 0xFF);
    bytes.push_back(unit >> 8);
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// FFS_ATTRIB_DATA_ALIGNMENT's field for an alignment, or nullopt for one it cannot hold.
std::optional<std::uint8_t> AlignmentField(std::size_t alignment) {
  constexpr std::size_t kValues[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  for (std::uint8_t i = 0; i < std::size(kValues); i++) {
    if (kValues[i] == alignment) return static_cast<std::uint8_t>(i << 3);
  }
  return std::nullopt;
}

// A pad file of `size` bytes (its header included), its data erased.
Bytes PadFile(std::size_t size) {
  std::string ignored;  // a pad file of a volume's size always fits
  FileSpec spec{.name = kPadName, .type = EFI_FV_FILETYPE_FFS_PAD, .sections = {}, .dataChecksum = false};
  Bytes pad = *BuildFile(spec, &ignored);
  pad.resize(size, kErased);
  auto* header = reinterpret_cast<EFI_FFS_FILE_HEADER*>(pad.data());
  PutSize24(header->Size, size);
  header->IntegrityCheck.Checksum.Header = 0;
  const std::uint8_t excluded = header->State + header->IntegrityCheck.Checksum.File;
  header->IntegrityCheck.Checksum.Header =
      static_cast<std::uint8_t>(0x100 - static_cast<std::uint8_t>(Sum8({pad.data(), sizeof *header}) - excluded));
  return pad;
}

}  // namespace

Bytes BuildSection(EFI_SECTION_TYPE type, std::span<const std::uint8_t> data) {
  Bytes section(sizeof(EFI_COMMON_SECTION_HEADER));
  EFI_COMMON_SECTION_HEADER header{};
  PutSize24(header.Size, sizeof header + data.size());
  header.Type = type;
  std::memcpy(section.data(), &header, sizeof header);
  section.insert(section.end(), data.begin(), data.end());
  return section;
}

Bytes UserInterfaceSection(std::u16string_view name) { return BuildSection(EFI_SECTION_USER_INTERFACE, Ucs2(name)); }

Bytes VersionSection(UINT16 buildNumber, std::u16string_view version) {
  Bytes data = {static_cast<std::uint8_t>(buildNumber & 0xFF), static_cast<std::uint8_t>(buildNumber >> 8)};
  const Bytes text = Ucs2(version);
  data.insert(data.end(), text.begin(), text.end());
  return BuildSection(EFI_SECTION_VERSION, data);
}

std::optional<Bytes> BuildFile(const FileSpec& spec, std::string* error) {
  const std::optional<std::uint8_t> alignment = AlignmentField(spec.alignment);
  if (!alignment) {
    *error = Format("file %s: no file attribute holds an alignment of %zu bytes", GuidText(spec.name).c_str(),
                    spec.alignment);
    return std::nullopt;
  }
  Bytes file(sizeof(EFI_FFS_FILE_HEADER), 0);
  for (const Bytes& section : spec.sections) {
    // Sections start on 4-byte boundaries of the file's data; the gap is erased.
    file.resize(sizeof(EFI_FFS_FILE_HEADER) + AlignUp(file.size() - sizeof(EFI_FFS_FILE_HEADER), 4), kErased);
    file.insert(file.end(), section.begin(), section.end());
  }
  if (file.size() >= MAX_FFS_SIZE) {
    *error = Format("file %s: %zu bytes do not fit a 24-bit file size", GuidText(spec.name).c_str(), file.size());
    return std::nullopt;
  }
  EFI_FFS_FILE_HEADER header{};
  header.Name = spec.name;
  header.Type = spec.type;
  header.Attributes = static_cast<EFI_FFS_FILE_ATTRIBUTES>(*alignment | (spec.dataChecksum ? FFS_ATTRIB_CHECKSUM : 0));
  PutSize24(header.Size, file.size());
  // The header sums to zero with State and the data checksum left out (taken as zero).
  std::memcpy(file.data(), &header, sizeof header);
  header.IntegrityCheck.Checksum.Header = static_cast<std::uint8_t>(0x100 - Sum8({file.data(), sizeof header}));
  const std::span<const std::uint8_t> data(file.data() + sizeof header, file.size() - sizeof header);
  header.IntegrityCheck.Checksum.File =
      spec.dataChecksum ? static_cast<std::uint8_t>(0x100 - Sum8(data)) : FFS_FIXED_CHECKSUM;
  // Each step of a file's construction clears one more bit of the erased state.
  header.State =
      static_cast<EFI_FFS_FILE_STATE>(~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID));
  std::memcpy(file.data(), &header, sizeof header);
  return file;
}

std::optional<Bytes> BuildVolume(std::span<const Bytes> files, std::string* error) {
  constexpr std::size_t kHeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  Bytes volume(kHeaderLength, 0);
  std::size_t largest = kFileAlign;
  for (const Bytes& bytes : files) {
    const Result<FfsFile> file = ReadFirmwareFile(bytes);
    if (!file) {
      *error = file.Message();
      return std::nullopt;
    }
    largest = std::max(largest, file->alignment);
    std::size_t at = AlignUp(volume.size(), kFileAlign);
    const std::size_t headerSize = file->headerSize;
    if ((at + headerSize) % file->alignment != 0) {
      // A pad file fills the gap up to the file; it needs room for its own header.
      std::size_t placed = AlignUp(at + headerSize, file->alignment) - headerSize;
      while (placed - at < sizeof(EFI_FFS_FILE_HEADER)) placed += file->alignment;
      volume.resize(at, kErased);
      const Bytes pad = PadFile(placed - at);
      volume.insert(volume.end(), pad.begin(), pad.end());
      at = placed;
    }
    volume.resize(at, kErased);
    volume.insert(volume.end(), bytes.begin(), bytes.end());
  }
  volume.resize(AlignUp(std::max<std::size_t>(volume.size(), 1), kBlockSize), kErased);

  EFI_FIRMWARE_VOLUME_HEADER header{};
  header.FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  header.FvLength = volume.size();
  header.Signature = EFI_FVH_SIGNATURE;
  std::uint32_t alignmentPower = 0;
  while ((std::size_t{1} << alignmentPower) < largest) alignmentPower++;
  header.Attributes = EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_MEMORY_MAPPED |
                      EFI_FVB2_ERASE_POLARITY | (alignmentPower << EFI_FVB2_ALIGNMENT_SHIFT);
  header.HeaderLength = kHeaderLength;
  header.Revision = EFI_FVH_REVISION;
  header.BlockMap[0] = {.NumBlocks = static_cast<UINT32>(volume.size() / kBlockSize), .Length = kBlockSize};
  std::memcpy(volume.data(), &header, sizeof header);  // the map's closing entry stays zero
  header.Checksum = static_cast<UINT16>(0x10000 - Sum16({volume.data(), kHeaderLength}));
  std::memcpy(volume.data(), &header, sizeof header);
  return volume;
}

std::optional<Bytes> BuildModuleFile(const ModuleFile& module, std::span<const std::uint8_t> image,
                                     std::span<const std::uint8_t> pcdDatabase, std::string* error) {
  if (module.pcdDatabase && pcdDatabase.empty()) {
    *error = std::string(module.module) + ": its file carries the PCD database, and none was given";
    return std::nullopt;
  }
  const bool pei = module.type == EFI_FV_FILETYPE_PEIM;
  FileSpec spec{.name = module.file, .type = module.type, .sections = {}};
  spec.sections.push_back(BuildSection(EFI_SECTION_PE32, image));
  spec.sections.push_back(BuildSection(pei ? EFI_SECTION_PEI_DEPEX : EFI_SECTION_DXE_DEPEX, DepexAllOf(module.needs)));
  if (module.pcdDatabase) spec.sections.push_back(BuildSection(EFI_SECTION_RAW, pcdDatabase));
  std::u16string name(module.module.begin(), module.module.end());
  spec.sections.push_back(UserInterfaceSection(name));
  spec.sections.push_back(VersionSection(kModuleBuildNumber, kModuleVersion));
  return BuildFile(spec, error);
}

}  // namespace zema
