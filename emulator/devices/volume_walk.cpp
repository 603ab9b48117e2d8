// The firmware volume and file walk.
#include "emulator/devices/volume_walk.h"

#include <array>

#include "emulator/base/byte_reader.h"
#include "emulator/base/guid.h"
#include "emulator/base/text_format.h"

namespace zema {
namespace {

constexpr std::size_t kFileAlign = 8;      // files start on 8-byte boundaries of the volume
constexpr std::size_t kSectionAlign = 4;   // sections on 4-byte boundaries of their file's data
constexpr std::uint8_t kStateBits = 0x3F;  // the six states; the top two bits are unused

std::size_t AlignUp(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

std::uint32_t Size24(const std::uint8_t (&size)[3]) { return size[0] | (size[1] << 8) | (size[2] << 16); }

// FFS_ATTRIB_DATA_ALIGNMENT, and the larger ones of FFS_ATTRIB_DATA_ALIGNMENT_2.
std::size_t DataAlignment(EFI_FFS_FILE_ATTRIBUTES attributes) {
  constexpr std::array<std::size_t, 8> kSmall = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  const std::size_t index = (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  return (attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0 ? std::size_t{128 * 1024} << index : kSmall[index];
}

// The state as a volume of erase polarity 0 holds it; its highest set bit is the one in force.
EFI_FFS_FILE_STATE PlainState(EFI_FFS_FILE_STATE stored, bool erasePolarity) {
  return static_cast<EFI_FFS_FILE_STATE>((erasePolarity ? ~stored : stored) & kStateBits);
}
EFI_FFS_FILE_STATE StateInForce(EFI_FFS_FILE_STATE state) {
  for (EFI_FFS_FILE_STATE bit = EFI_FILE_HEADER_INVALID; bit != 0; bit >>= 1) {
    if ((state & bit) != 0) return bit;
  }
  return 0;
}

struct FileRead {
  std::optional<FfsFile> file;
  bool skipped = false;       // deleted or invalidated: no file, no problem
  std::string problem;        // "Field: what is wrong"
  std::size_t end = 0;        // where the file says it ends; 0 when its size cannot be trusted at all
  std::size_t overlapAt = 0;  // the header of another file found inside this one
};

struct Walker {
  const ByteReader& reader;  // the volume (or the one file)
  bool erasePolarity;
  bool largeFiles;     // firmware file system 3: FFS_ATTRIB_LARGE_FILE allowed
  std::size_t limit;   // end of the file area
  bool placed = true;  // offsets are the volume's (a lone file's alignment cannot be checked)

  // The header at `offset` sums right and its size stays inside the area: a file may start here.
  bool PlausibleHeader(std::size_t offset) const {
    const Result<EFI_FFS_FILE_HEADER> header = reader.Read<EFI_FFS_FILE_HEADER>(offset, "file header");
    if (!header || offset + sizeof(EFI_FFS_FILE_HEADER) > limit) return false;
    const std::uint32_t size = Size24(header->Size);
    return HeaderSumsToZero(offset, sizeof(EFI_FFS_FILE_HEADER)) && size >= sizeof(EFI_FFS_FILE_HEADER) &&
           size <= limit - offset && StateInForce(PlainState(header->State, erasePolarity)) >= EFI_FILE_DATA_VALID;
  }

  bool HeaderSumsToZero(std::size_t offset, std::size_t headerSize) const {
    std::span<const std::uint8_t> bytes = *reader.Slice(offset, headerSize, "file header");
    // State and the data checksum are left out of the header's sum.
    const std::uint8_t excluded =
        bytes[offsetof(EFI_FFS_FILE_HEADER, State)] + bytes[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1];
    return static_cast<std::uint8_t>(Sum8(bytes) - excluded) == 0;
  }

  bool Erased(std::size_t offset, std::size_t size) const {
    const std::uint8_t erased = erasePolarity ? 0xFF : 0x00;
    const std::span<const std::uint8_t> bytes = *reader.Slice(offset, size, "free space");
    for (std::uint8_t byte : bytes) {
      if (byte != erased) return false;
    }
    return true;
  }

  FileRead Read(std::size_t offset) const {
    FileRead result;
    const EFI_FFS_FILE_HEADER header =
        *reader.Read<EFI_FFS_FILE_HEADER>(offset, "file header");  // the caller made room
    const bool large = (header.Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
    std::size_t headerSize = sizeof(EFI_FFS_FILE_HEADER);
    std::uint64_t size = Size24(header.Size);
    const std::size_t left = limit - offset;
    if (large) {
      // A large file's header carries the size in ExtendedSize, and only where the file system has it.
      if (!largeFiles) {
        result.problem = "Attributes: FFS_ATTRIB_LARGE_FILE in a firmware file system 2 volume";
        return result;
      }
      headerSize = sizeof(EFI_FFS_FILE_HEADER2);
      const Result<EFI_FFS_FILE_HEADER2> header2 = reader.Read<EFI_FFS_FILE_HEADER2>(offset, "large file header");
      if (!header2 || headerSize > left) {
        result.problem = "ExtendedSize: the large file's header runs past the end of the volume";
        return result;
      }
      size = header2->ExtendedSize;
    }
    if (size < headerSize) {
      result.problem = Format("Size: 0x%llX is smaller than the file's %zu-byte header",
                              static_cast<unsigned long long>(size), headerSize);
      return result;
    }
    if (size > left) {
      result.problem = Format("Size: 0x%llX runs past the end of the volume (0x%zX bytes left)",
                              static_cast<unsigned long long>(size), left);
      return result;
    }
    if (!HeaderSumsToZero(offset, headerSize)) {
      result.problem = "IntegrityCheck.Checksum.Header: the header does not sum to 0";
      return result;
    }
    result.end = offset + size;  // a header that sums right tells where the next file starts
    const EFI_FFS_FILE_STATE state = PlainState(header.State, erasePolarity);
    const EFI_FFS_FILE_STATE inForce = StateInForce(state);
    if (inForce == EFI_FILE_DELETED || inForce == EFI_FILE_HEADER_INVALID) {
      result.skipped = true;
      return result;
    }
    // A file being written that never got its data marked valid is not there yet.
    if (inForce < EFI_FILE_DATA_VALID) {
      result.problem = Format("State: 0x%02X, the file's data was never marked valid", header.State);
      return result;
    }
    FfsFile file{.name = header.Name,
                 .type = header.Type,
                 .attributes = header.Attributes,
                 .state = state,
                 .offset = offset,
                 .size = static_cast<std::size_t>(size),
                 .headerSize = headerSize,
                 .alignment = DataAlignment(header.Attributes),
                 .data = *reader.Slice(offset + headerSize, size - headerSize, "file data"),
                 .sections = {}};
    if ((header.Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
      const std::uint8_t sum = static_cast<std::uint8_t>(Sum8(file.data) + header.IntegrityCheck.Checksum.File);
      if (sum != 0) {
        result.problem = Format("IntegrityCheck.Checksum.File: the data and its checksum sum to 0x%02X, not 0", sum);
        return result;
      }
    } else if (header.IntegrityCheck.Checksum.File != FFS_FIXED_CHECKSUM) {
      // Without FFS_ATTRIB_CHECKSUM the data checksum holds the fixed value.
      result.problem = Format("IntegrityCheck.Checksum.File: 0x%02X, not 0x%02X for a file without a data checksum",
                              header.IntegrityCheck.Checksum.File, FFS_FIXED_CHECKSUM);
      return result;
    }
    if (placed && (offset + headerSize) % file.alignment != 0) {
      result.problem = Format("Attributes: the data at 0x%zX is not on the %zu-byte boundary the file asks for",
                              offset + headerSize, file.alignment);
      return result;
    }
    if (header.Type == EFI_FV_FILETYPE_FFS_PAD) {
      result.file = std::move(file);
      return result;
    }
    if (!ReadSections(file, &result)) return result;
    result.file = std::move(file);
    return result;
  }

  bool ReadSections(FfsFile& file, FileRead* result) const {
    const std::size_t dataStart = file.offset + file.headerSize;
    for (std::size_t at = 0; AlignUp(at, kSectionAlign) < file.data.size();) {
      at = AlignUp(at, kSectionAlign);
      const std::size_t offset = dataStart + at;
      const std::size_t left = file.data.size() - at;
      const std::size_t number = file.sections.size() + 1;
      std::string problem;
      Result<EFI_COMMON_SECTION_HEADER> header = reader.Read<EFI_COMMON_SECTION_HEADER>(offset, "section header");
      std::size_t headerSize = sizeof(EFI_COMMON_SECTION_HEADER);
      std::uint64_t size = 0;
      if (left < headerSize) {
        problem = Format("section %zu at 0x%zX: its header runs past the end of the file", number, offset);
      } else {
        size = Size24(header->Size);
        if (size == 0xFFFFFF) {
          headerSize = sizeof(EFI_COMMON_SECTION_HEADER2);
          const Result<EFI_COMMON_SECTION_HEADER2> header2 =
              reader.Read<EFI_COMMON_SECTION_HEADER2>(offset, "section header");
          size = left >= headerSize ? header2->ExtendedSize : 0;
        }
        if (size < headerSize) {
          problem = Format("section %zu (%s at 0x%zX): Size 0x%llX is smaller than its header", number,
                           SectionTypeName(header->Type).c_str(), offset, static_cast<unsigned long long>(size));
        } else if (size > left) {
          problem = Format("section %zu (%s at 0x%zX): Size 0x%llX is longer than its file (0x%zX bytes left)", number,
                           SectionTypeName(header->Type).c_str(), offset, static_cast<unsigned long long>(size), left);
        }
      }
      if (!problem.empty()) {
        // The file runs on into the next one: its sections stop where another file's header stands.
        const std::size_t next = AlignUp(offset, kFileAlign);
        if (next > file.offset && next < file.offset + file.size && PlausibleHeader(next)) {
          result->problem = Format("Size: the file runs into the file at 0x%zX (the two overlap)", next);
          result->overlapAt = next;
        } else {
          result->problem = problem;
        }
        return false;
      }
      file.sections.push_back({.type = header->Type,
                               .offset = offset,
                               .headerSize = headerSize,
                               .data = *reader.Slice(offset + headerSize, size - headerSize, "section data")});
      at += size;
    }
    return true;
  }
};

std::string FileLabel(const ByteReader& reader, std::size_t offset) {
  const Result<EFI_GUID> read = reader.Read<EFI_GUID>(offset, "file name");
  const EFI_GUID name = read ? *read : EFI_GUID{};
  return Format("file %s at 0x%zX", GuidText(name).c_str(), offset);
}

}  // namespace

std::uint16_t Sum16(std::span<const std::uint8_t> bytes) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    sum = static_cast<std::uint16_t>(sum + (bytes[i] | bytes[i + 1] << 8));
  return sum;
}

std::uint8_t Sum8(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t byte : bytes) sum = static_cast<std::uint8_t>(sum + byte);
  return sum;
}

const FfsSection* FfsFile::Section(EFI_SECTION_TYPE wanted, std::size_t instance) const {
  for (const FfsSection& section : sections) {
    if (section.type == wanted && instance-- == 0) return &section;
  }
  return nullptr;
}

std::string Ucs2Text(std::span<const std::uint8_t> data) {
  std::string text;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (unit == 0) break;
    text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return text;
}

std::string FfsFile::UiName() const {
  const FfsSection* ui = Section(EFI_SECTION_USER_INTERFACE);
  return ui == nullptr ? std::string() : Ucs2Text(ui->data);
}

VolumeWalk WalkVolume(std::span<const std::uint8_t> image) {
  VolumeWalk walk;
  const ByteReader whole(image);
  auto refuse = [&](const std::string& field) {
    walk.problems.push_back("volume header: " + field);
    return walk;
  };
  const Result<EFI_FIRMWARE_VOLUME_HEADER> read = whole.Read<EFI_FIRMWARE_VOLUME_HEADER>(0, "volume header");
  if (!read) return refuse(Format("the image holds %zu bytes, fewer than a volume header", image.size()));
  const EFI_FIRMWARE_VOLUME_HEADER& h = walk.header = *read;
  if (h.Signature != EFI_FVH_SIGNATURE) return refuse(Format("Signature: 0x%08X, not \"_FVH\"", h.Signature));
  const bool ffs3 = SameGuid(h.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  if (!ffs3 && !SameGuid(h.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID)) {
    return refuse("FileSystemGuid: " + GuidText(h.FileSystemGuid) + " is not a firmware file system 2 or 3");
  }
  if (h.Revision != EFI_FVH_REVISION) return refuse(Format("Revision: %u, not %u", h.Revision, EFI_FVH_REVISION));
  if (h.FvLength > image.size()) {
    return refuse(Format("FvLength: 0x%llX runs past the end of the image (0x%zX bytes)",
                         static_cast<unsigned long long>(h.FvLength), image.size()));
  }
  // The fixed part, one block map entry and the entry of zeros that ends the map.
  constexpr std::size_t kMinHeader =
      offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  if (h.HeaderLength < kMinHeader || h.HeaderLength % 8 != 0 || h.HeaderLength > h.FvLength) {
    return refuse(Format("HeaderLength: %u, not a multiple of 8 between %zu and FvLength", h.HeaderLength, kMinHeader));
  }
  const ByteReader reader(image.first(h.FvLength));
  if (const std::uint16_t sum = Sum16(*reader.Slice(0, h.HeaderLength, "volume header")); sum != 0) {
    return refuse(Format("Checksum: the header's words sum to 0x%04X, not 0", sum));
  }
  std::uint64_t mapped = 0;
  std::size_t entry = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
  for (;; entry += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    if (entry + sizeof(EFI_FV_BLOCK_MAP_ENTRY) > h.HeaderLength) {
      return refuse("BlockMap: no entry of zeros ends the map inside HeaderLength");
    }
    const EFI_FV_BLOCK_MAP_ENTRY block = *reader.Read<EFI_FV_BLOCK_MAP_ENTRY>(entry, "block map entry");
    if (block.NumBlocks == 0 && block.Length == 0) break;
    if (block.NumBlocks == 0 || block.Length == 0) {
      return refuse(
          Format("BlockMap: entry %zu has %u blocks of %u bytes", (entry - 56) / 8, block.NumBlocks, block.Length));
    }
    mapped += std::uint64_t{block.NumBlocks} * block.Length;
  }
  if (mapped != h.FvLength) {
    return refuse(Format("BlockMap: the blocks cover 0x%llX bytes, FvLength is 0x%llX",
                         static_cast<unsigned long long>(mapped), static_cast<unsigned long long>(h.FvLength)));
  }
  std::size_t start = h.HeaderLength;
  if (h.ExtHeaderOffset != 0) {
    const Result<EFI_FIRMWARE_VOLUME_EXT_HEADER> ext =
        reader.Read<EFI_FIRMWARE_VOLUME_EXT_HEADER>(h.ExtHeaderOffset, "extended header");
    if (h.ExtHeaderOffset < h.HeaderLength || !ext || ext->ExtHeaderSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) ||
        !reader.Fits(h.ExtHeaderOffset, ext->ExtHeaderSize)) {
      return refuse(Format("ExtHeaderOffset: 0x%X, no whole extended header there", h.ExtHeaderOffset));
    }
    start = AlignUp(h.ExtHeaderOffset + ext->ExtHeaderSize, kFileAlign);
  }
  walk.erasePolarity = (h.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  walk.alignment = std::size_t{1} << ((h.Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT);
  walk.usable = true;

  const Walker walker{reader, walk.erasePolarity, ffs3, static_cast<std::size_t>(h.FvLength)};
  std::size_t offset = start;
  while (offset < h.FvLength && h.FvLength - offset >= sizeof(EFI_FFS_FILE_HEADER)) {
    if (walker.Erased(offset, sizeof(EFI_FFS_FILE_HEADER))) {
      // Free space runs to the end of the volume: nothing may be written after it.
      const std::size_t rest = h.FvLength - offset;
      if (!walker.Erased(offset, rest)) {
        walk.problems.push_back(Format("free space at 0x%zX: holds written bytes; nothing after it is read", offset));
      }
      walk.freeSpace = rest;
      return walk;
    }
    FileRead file = walker.Read(offset);
    std::size_t next = file.overlapAt != 0 ? file.overlapAt : file.end != 0 ? AlignUp(file.end, kFileAlign) : 0;
    if (file.file && file.file->alignment > walk.alignment) {
      file.problem = Format("Attributes: the file asks for %zu-byte alignment, more than the volume's %zu",
                            file.file->alignment, walk.alignment);
      file.file.reset();
    }
    if (file.file && file.file->type != EFI_FV_FILETYPE_FFS_PAD) {
      for (const FfsFile& earlier : walk.files) {
        if (SameGuid(earlier.name, file.file->name)) {
          file.problem = Format("Name: a second file of this name (the first is at 0x%zX)", earlier.offset);
          file.file.reset();
          break;
        }
      }
    }
    if (file.file) {
      (file.file->type == EFI_FV_FILETYPE_FFS_PAD ? walk.padFiles : walk.files).push_back(std::move(*file.file));
    } else if (!file.skipped) {
      walk.problems.push_back(FileLabel(reader, offset) + ": " + file.problem + "; the file is left out");
    }
    if (next == 0) {
      // A header that cannot be trusted: the walk goes on at the next one that sums right.
      for (std::size_t at = offset + kFileAlign; at + sizeof(EFI_FFS_FILE_HEADER) <= h.FvLength; at += kFileAlign) {
        if (walker.PlausibleHeader(at) || walker.Erased(at, sizeof(EFI_FFS_FILE_HEADER))) {
          next = at;
          break;
        }
      }
      if (next == 0) return walk;
    }
    offset = next;
  }
  return walk;
}

Result<FfsFile> ReadFirmwareFile(std::span<const std::uint8_t> image) {
  const ByteReader reader(image);
  const Result<EFI_FFS_FILE_HEADER> header = reader.Read<EFI_FFS_FILE_HEADER>(0, "file header");
  if (!header) {
    return Error{Format("the file holds %zu bytes, fewer than a file header", image.size())};
  }
  const Walker walker{reader, (header->State & 0x80) != 0, true, image.size(), false};
  FileRead file = walker.Read(0);
  if (file.skipped) file.problem = "State: the file is deleted or its header invalidated";
  if (file.file && file.file->size != image.size()) {
    file.problem = Format("Size: 0x%zX, but the file holds 0x%zX bytes", file.file->size, image.size());
    file.file.reset();
  }
  if (!file.file) {
    return Error{FileLabel(reader, 0) + ": " + file.problem};
  }
  return std::move(*file.file);
}

namespace {

template <std::size_t N>
std::string NameIn(const std::pair<std::uint8_t, const char*> (&names)[N], std::uint8_t value) {
  for (const auto& [known, name] : names) {
    if (known == value) return name;
  }
  return Format("0x%02X", value);
}

}  // namespace

std::string FileTypeName(EFI_FV_FILETYPE type) {
  static constexpr std::pair<std::uint8_t, const char*> kNames[] = {
      {EFI_FV_FILETYPE_RAW, "RAW"},
      {EFI_FV_FILETYPE_FREEFORM, "FREEFORM"},
      {EFI_FV_FILETYPE_SECURITY_CORE, "SECURITY_CORE"},
      {EFI_FV_FILETYPE_PEI_CORE, "PEI_CORE"},
      {EFI_FV_FILETYPE_DXE_CORE, "DXE_CORE"},
      {EFI_FV_FILETYPE_PEIM, "PEIM"},
      {EFI_FV_FILETYPE_DRIVER, "DRIVER"},
      {EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER, "COMBINED_PEIM_DRIVER"},
      {EFI_FV_FILETYPE_APPLICATION, "APPLICATION"},
      {EFI_FV_FILETYPE_MM, "MM"},
      {EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, "FIRMWARE_VOLUME_IMAGE"},
      {EFI_FV_FILETYPE_FFS_PAD, "PAD"},
  };
  return NameIn(kNames, type);
}

std::string SectionTypeName(EFI_SECTION_TYPE type) {
  static constexpr std::pair<std::uint8_t, const char*> kNames[] = {
      {EFI_SECTION_COMPRESSION, "COMPRESSION"},
      {EFI_SECTION_GUID_DEFINED, "GUID_DEFINED"},
      {EFI_SECTION_DISPOSABLE, "DISPOSABLE"},
      {EFI_SECTION_PE32, "PE32"},
      {EFI_SECTION_PIC, "PIC"},
      {EFI_SECTION_TE, "TE"},
      {EFI_SECTION_DXE_DEPEX, "DXE_DEPEX"},
      {EFI_SECTION_VERSION, "VERSION"},
      {EFI_SECTION_USER_INTERFACE, "USER_INTERFACE"},
      {EFI_SECTION_COMPATIBILITY16, "COMPATIBILITY16"},
      {EFI_SECTION_FIRMWARE_VOLUME_IMAGE, "FIRMWARE_VOLUME_IMAGE"},
      {EFI_SECTION_FREEFORM_SUBTYPE_GUID, "FREEFORM_SUBTYPE_GUID"},
      {EFI_SECTION_RAW, "RAW"},
      {EFI_SECTION_PEI_DEPEX, "PEI_DEPEX"},
      {EFI_SECTION_MM_DEPEX, "MM_DEPEX"},
  };
  return NameIn(kNames, type);
}

}  // namespace zema
