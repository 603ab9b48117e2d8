// The dump of volumes and firmware files, through the walk the emulator boots from.
#include "tools/fvtool/fv_dump.h"

#include <ostream>

#include "emulator/base/byte_reader.h"
#include "emulator/base/guid.h"
#include "emulator/base/text_format.h"
#include "emulator/devices/depex.h"
#include "emulator/devices/volume_walk.h"

namespace zema {
namespace {

// What a section holds, on the rest of its line.
std::string SectionDetail(const FfsSection& section) {
  switch (section.type) {
    case EFI_SECTION_USER_INTERFACE:
      return "\"" + Ucs2Text(section.data) + "\"";
    case EFI_SECTION_VERSION: {
      if (section.data.size() < 2) return "(no build number)";
      return Format("build %u \"", section.data[0] | section.data[1] << 8) + Ucs2Text(section.data.subspan(2)) + "\"";
    }
    case EFI_SECTION_DXE_DEPEX:
    case EFI_SECTION_PEI_DEPEX: {
      const auto phase = section.type == EFI_SECTION_PEI_DEPEX ? DepexPhase::Pei : DepexPhase::Dxe;
      const Result<Depex> depex = ParseDepex(section.data, phase);
      return depex ? DepexText(*depex) : "malformed: " + depex.Message();
    }
    default:
      return Format("%zu bytes", section.data.size());
  }
}

void DumpFile(const FfsFile& file, std::ostream& out) {
  out << Format("  file at 0x%06zX  %-8s %s  %zu bytes, attributes 0x%02X, data alignment %zu, state 0x%02X\n",
                file.offset, FileTypeName(file.type).c_str(), GuidText(file.name).c_str(), file.size, file.attributes,
                file.alignment, file.state);
  for (const FfsSection& section : file.sections) {
    out << Format("    section at 0x%06zX  %-15s ", section.offset, SectionTypeName(section.type).c_str())
        << SectionDetail(section) << "\n";
  }
}

}  // namespace

bool DumpFirmware(std::span<const std::uint8_t> bytes, const std::string& label, std::ostream& out) {
  const Result<std::uint32_t> signature =
      ByteReader(bytes).Read<std::uint32_t>(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), "volume signature");
  if (!signature || *signature != EFI_FVH_SIGNATURE) {
    const Result<FfsFile> file = ReadFirmwareFile(bytes);
    if (!file) {
      out << label << ": firmware file refused: " << file.Message() << "\n";
      return false;
    }
    out << label << ": firmware file \"" << file->UiName() << "\"\n";
    DumpFile(*file, out);
    return true;
  }
  const VolumeWalk walk = WalkVolume(bytes);
  const EFI_FIRMWARE_VOLUME_HEADER& h = walk.header;
  if (!walk.usable) {
    out << label << ": firmware volume refused\n";
  } else {
    const bool ffs3 = SameGuid(h.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
    out << label
        << Format(": firmware volume, firmware file system %d, %llu bytes in %u blocks of %u", ffs3 ? 3 : 2,
                  static_cast<unsigned long long>(h.FvLength), h.BlockMap[0].NumBlocks, h.BlockMap[0].Length)
        << Format(", attributes 0x%08X, erase polarity %d, alignment %zu\n", h.Attributes, walk.erasePolarity ? 1 : 0,
                  walk.alignment);
    for (const FfsFile& pad : walk.padFiles) {
      out << Format("  pad file at 0x%06zX  %zu bytes\n", pad.offset, pad.size);
    }
    for (const FfsFile& file : walk.files) DumpFile(file, out);
    out << Format("  free space: %zu bytes\n", walk.freeSpace);
  }
  for (const std::string& problem : walk.problems) out << "  problem: " << problem << "\n";
  return walk.usable && walk.problems.empty();
}

}  // namespace zema
