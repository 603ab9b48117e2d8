// The emulated firmware volume: raw sections by file name, on a vendor-device-path handle.
#include "emulator/devices/firmware_volume.h"

#include <algorithm>
#include <cstring>

#include "emulator/base/guid.h"
#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"

namespace zema {

// The volume behind an interface pointer, or nullptr for one this platform did not hand out.
FirmwareVolume* VolumeOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL* protocol) {
  return FirmwareVolume::Record::OwnerOf(protocol, FirmwareVolume::kSignature);
}

namespace {

// The volume's device node: a hardware vendor node with this GUID.
constexpr EFI_GUID kVolumeVendorGuid =
    EFI_GUID_INIT(0x7A3E51C2, 0x4D09, 0x4E8B, 0x9C, 0x61, 0x2B, 0x5F, 0x80, 0x1D, 0x6E, 0x34);

EFI_STATUS EFIAPI FvReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This, CONST EFI_GUID* NameGuid,
                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize,
                                UINT32* AuthenticationStatus) {
  // The return address is taken here, in the member itself, because inside the lambda it would
  // point into the serving code. ReadSection passes it to the pool as the owner of a buffer it
  // allocates.
  const void* caller = __builtin_return_address(0);
  return Serve(
      "FirmwareVolume2.ReadSection", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("NameGuid", TraceKind::Guid, NameGuid).In("SectionType", TraceKind::SectionType, SectionType);
        a.In("SectionInstance", TraceKind::Number, SectionInstance).Out("BufferSize", TraceKind::Number, BufferSize);
      },
      [&](Machine&) {
        FirmwareVolume* volume = VolumeOf(This);
        if (volume == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        return volume->ReadSection(NameGuid, SectionType, SectionInstance, Buffer, BufferSize, AuthenticationStatus,
                                   caller);
      });
}

EFI_STATUS EFIAPI FvGetNextFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key, EFI_FV_FILETYPE* FileType,
                                EFI_GUID* NameGuid, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size) {
  return Serve(
      "FirmwareVolume2.GetNextFile", TPL_NOTIFY, [&](TraceArgs& a) { a.Out("Size", TraceKind::Number, Size); },
      [&](Machine&) {
        const FirmwareVolume* volume = VolumeOf(This);
        if (volume == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
        // The caller's key buffer is used as a UINTN index, which is why the template announces
        // KeySize as sizeof(UINTN). A search starts with a zeroed key.
        return volume->GetNextFile(static_cast<UINTN*>(Key), FileType, NameGuid, Attributes, Size);
      });
}

std::vector<std::uint8_t> VendorDevicePath() {
  constexpr std::size_t nodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID);
  std::vector<std::uint8_t> path(nodeLength + END_DEVICE_PATH_LENGTH, 0);
  path[0] = HARDWARE_DEVICE_PATH;
  path[1] = HW_VENDOR_DP;
  // The node length is a 16-bit little-endian field: a 4-byte header and a 16-byte GUID make 20,
  // which fits the low byte, and the high byte keeps the zero of the fill. With the 4-byte end
  // node the path is 24 bytes long.
  path[2] = nodeLength;
  std::memcpy(path.data() + sizeof(EFI_DEVICE_PATH_PROTOCOL), &kVolumeVendorGuid, sizeof(EFI_GUID));
  path[nodeLength] = END_DEVICE_PATH_TYPE;
  path[nodeLength + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  path[nodeLength + 2] = END_DEVICE_PATH_LENGTH;
  return path;
}

constexpr EFI_FIRMWARE_VOLUME2_PROTOCOL kVolumeTemplate = {
    .GetVolumeAttributes = NotEmulated<"FirmwareVolume2.GetVolumeAttributes", TPL_NOTIFY>,
    .SetVolumeAttributes = NotEmulated<"FirmwareVolume2.SetVolumeAttributes", TPL_NOTIFY>,
    .ReadFile = NotEmulated<"FirmwareVolume2.ReadFile", TPL_NOTIFY>,
    .ReadSection = FvReadSection,
    .WriteFile = NotEmulated<"FirmwareVolume2.WriteFile", TPL_NOTIFY>,
    .GetNextFile = FvGetNextFile,
    .KeySize = sizeof(UINTN),
    .ParentHandle = nullptr,
    .GetInfo = NotEmulated<"FirmwareVolume2.GetInfo", TPL_NOTIFY>,
    .SetInfo = NotEmulated<"FirmwareVolume2.SetInfo", TPL_NOTIFY>,
};

}  // namespace

// The handle starts out null, so the install creates a new one. The protocol database is given
// pointers into this object, to record_.api and to the bytes of devicePath_, so neither may move
// or be resized while they are installed.
FirmwareVolume::FirmwareVolume(Machine& machine)
    : machine_(machine), record_{kVolumeTemplate, kSignature, this}, devicePath_(VendorDevicePath()) {
  machine_.Protocols().InstallMultiple(&handle_, {{&EFI_DEVICE_PATH_PROTOCOL_GUID, devicePath_.data()},
                                                  {&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &record_.api}});
}

FirmwareVolume::~FirmwareVolume() {
  // The handle may already be gone when the volume is destroyed, so it is tested before use. The
  // uninstall names the same two interface pointers as the constructor's install.
  if (handle_ != nullptr && machine_.Protocols().Valid(handle_)) {
    machine_.Protocols().UninstallMultiple(handle_, {{&EFI_DEVICE_PATH_PROTOCOL_GUID, devicePath_.data()},
                                                     {&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &record_.api}});
  }
  record_.signature = 0;
}

void FirmwareVolume::AddRawSection(const EFI_GUID& file, std::vector<std::uint8_t> data, bool overBacking) {
  // Entries are added, never replaced: when a file is given two loose sections, ReadSection runs
  // through both and serves the later one.
  sections_.emplace_back(file, std::move(data));
  if (overBacking) overBacking_.push_back(file);
}

const VolumeWalk& FirmwareVolume::Back(std::vector<std::uint8_t> image) {
  // The walk must run over image_, which lives as long as the volume, because walk_ points into
  // it. A second call replaces both, so file pointers that File gave out earlier must not be used
  // after it.
  image_ = std::move(image);
  walk_ = WalkVolume(image_);
  return walk_;
}

const FfsFile* FirmwareVolume::File(const EFI_GUID& name) const {
  for (const FfsFile& file : walk_.files) {
    if (SameGuid(file.name, name)) return &file;
  }
  return nullptr;
}

EFI_STATUS FirmwareVolume::LoadFile(const EFI_GUID& name, EFI_HANDLE* image) {
  const FfsFile* file = File(name);
  // A missing file and a file without a PE32 section give the same answer. Past the next line pe32
  // is non-null, which also proves that file is, so both are used unchecked below.
  const FfsSection* pe32 = file != nullptr ? file->Section(EFI_SECTION_PE32) : nullptr;
  if (pe32 == nullptr) return EFI_NOT_FOUND;
  // The volume's node followed by the firmware file's node, as a PI core names a file's image.
  std::vector<std::uint8_t> path(devicePath_.begin(), devicePath_.end() - END_DEVICE_PATH_LENGTH);
  constexpr std::size_t nodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID);
  const std::uint8_t node[] = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, nodeLength, 0};
  path.insert(path.end(), std::begin(node), std::end(node));
  const auto* guid = reinterpret_cast<const std::uint8_t*>(&file->name);
  path.insert(path.end(), guid, guid + sizeof(EFI_GUID));
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0});
  const std::string ui = file->UiName();
  return machine_.Images().Load(nullptr, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                pe32->data.data(), pe32->data.size(), image, ui.empty() ? GuidText(file->name) : ui);
}

EFI_STATUS FirmwareVolume::GetNextFile(UINTN* key, EFI_FV_FILETYPE* type, EFI_GUID* name,
                                       EFI_FV_FILE_ATTRIBUTES* attributes, UINTN* size) const {
  if (type == nullptr || name == nullptr || attributes == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  // EFI_FV_FILETYPE_ALL asks for every file; another type for the files of that type.
  for (; *key < walk_.files.size(); ++*key) {
    const FfsFile& file = walk_.files[*key];
    // The type is both the filter and the answer: a match overwrites it, so a caller that wants
    // every file must set EFI_FV_FILETYPE_ALL again before each call.
    if (*type != EFI_FV_FILETYPE_ALL && file.type != *type) continue;
    *type = file.type;
    *name = file.name;
    *attributes = 0;
    *size = file.data.size();
    // The key is left one past the match. With files of types A, B, A and filter A, the calls
    // return file 0 (key 1), then file 2 (key 3), then EFI_NOT_FOUND with the key staying at 3.
    ++*key;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FirmwareVolume::LoadImage(const std::filesystem::path& file, EFI_HANDLE* image) {
  // The volume's node followed by the file-path node (the end node of the volume's path dropped).
  std::vector<std::uint8_t> path(devicePath_.begin(), devicePath_.end() - END_DEVICE_PATH_LENGTH);
  const std::vector<std::uint8_t> filePath = FileDevicePath(file);
  path.insert(path.end(), filePath.begin(), filePath.end());
  return machine_.Images().Load(nullptr, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), nullptr, 0,
                                image);
}

EFI_STATUS FirmwareVolume::ReadSection(const EFI_GUID* file, EFI_SECTION_TYPE type, UINTN instance, VOID** buffer,
                                       UINTN* size, UINT32* authentication, const void* callSite) {
  reads_++;
  if (file == nullptr || buffer == nullptr || size == nullptr || authentication == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The set failure serves one call and is cleared as it is used. It comes after the pointer
  // check, so a call with a null argument does not use it up.
  if (failNext_) {
    const EFI_STATUS status = *failNext_;
    failNext_.reset();
    return status;
  }
  // The backing volume's sections first, then the loose raw sections.
  std::span<const std::uint8_t> found;
  // Kept apart from found, because a section of no bytes exists and must succeed, though its span
  // is empty.
  bool exists = false;
  if (const FfsFile* backed = File(*file); backed != nullptr) {
    if (const FfsSection* section = backed->Section(type, instance); section != nullptr) {
      found = section->data;
      exists = true;
    }
  }
  const bool over =
      type == EFI_SECTION_RAW && instance == 0 &&
      std::any_of(overBacking_.begin(), overBacking_.end(), [&](const EFI_GUID& g) { return SameGuid(g, *file); });
  const bool backed = exists && !over;
  for (const auto& [name, bytes] : sections_) {
    // Loose sections answer only for raw instance 0, and only where the backing volume has no such
    // section or the file was added with overBacking.
    if (!backed && SameGuid(name, *file) && type == EFI_SECTION_RAW && instance == 0) {
      found = bytes;
      exists = true;
    }
  }
  if (!exists) {
    return EFI_NOT_FOUND;
  }
  const std::span<const std::uint8_t>* data = &found;
  *authentication = 0;
  if (*buffer == nullptr) {
    // The volume allocates the buffer; it belongs to the caller.
    const EFI_STATUS status = machine_.Pool().Allocate(EfiBootServicesData, data->size(), callSite, buffer);
    if (EFI_ERROR(status)) {
      return status;
    }
    // An empty section may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data->empty()) {
      std::memcpy(*buffer, data->data(), data->size());
    }
    *size = data->size();
    return EFI_SUCCESS;
  }
  // A caller's buffer takes what fits; the warning says the section was cut.
  const std::size_t copied = std::min<std::size_t>(*size, data->size());
  // The count was taken from the caller's size before that is overwritten with the full length. A
  // 100-byte section read into 64 bytes copies 64, sets the size to 100 and returns the warning,
  // so the caller can retry with enough room.
  if (copied != 0) {
    std::memcpy(*buffer, data->data(), copied);
  }
  const bool cut = copied < data->size();
  *size = data->size();
  return cut ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

}  // namespace zema
