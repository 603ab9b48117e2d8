// Image services of the emulated platform.
#include "emulator/core/images.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>

#include "emulator/base/direction_flag.h"
#include "emulator/base/file_read.h"
#include "emulator/base/guid_names.h"
#include "emulator/base/utf.h"
#include "emulator/core/machine.h"
#include "emulator/core/protocol_db.h"
#include "emulator/loader/pe_loader.h"

namespace zema {
namespace {

constexpr std::uint16_t kMachineX64 = 0x8664;
constexpr std::uint16_t kSubsystemApplication = 10;
constexpr std::uint16_t kSubsystemBootDriver = 11;
constexpr std::uint16_t kSubsystemRuntimeDriver = 12;

// The host path held by the file-path nodes of a device path (joined in order), or empty.
std::string HostPathOf(const EFI_DEVICE_PATH_PROTOCOL* path, std::size_t length) {
  std::u16string text;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
  for (std::size_t offset = 0; offset < length;) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + offset);
    const std::size_t nodeLength = node->Length[0] | (node->Length[1] << 8);
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
      for (std::size_t i = sizeof *node; i + 1 < nodeLength; i += 2) {
        char16_t unit;
        std::memcpy(&unit, bytes + offset + i, sizeof unit);
        if (unit == 0) {
          break;
        }
        text.push_back(unit);
      }
    }
    offset += nodeLength;  // DevicePathLength vouched for every node
  }
  return Utf8(text);
}

// The path's bytes up to its first end node, closed with an end-entire node.
std::vector<std::uint8_t> CopyPath(const EFI_DEVICE_PATH_PROTOCOL* path, std::size_t length) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
  std::vector<std::uint8_t> copy(bytes, bytes + length);
  copy.insert(copy.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0});
  return copy;
}

}  // namespace

std::vector<std::uint8_t> FileDevicePath(const std::filesystem::path& path) {
  const std::u16string text = path.u16string();
  const std::size_t nodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (text.size() + 1) * sizeof(char16_t);
  std::vector<std::uint8_t> bytes(nodeLength + END_DEVICE_PATH_LENGTH, 0);
  bytes[0] = MEDIA_DEVICE_PATH;
  bytes[1] = MEDIA_FILEPATH_DP;
  bytes[2] = static_cast<std::uint8_t>(nodeLength);
  bytes[3] = static_cast<std::uint8_t>(nodeLength >> 8);
  std::memcpy(bytes.data() + sizeof(EFI_DEVICE_PATH_PROTOCOL), text.data(), text.size() * sizeof(char16_t));
  bytes[nodeLength] = END_DEVICE_PATH_TYPE;
  bytes[nodeLength + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  bytes[nodeLength + 2] = END_DEVICE_PATH_LENGTH;
  return bytes;
}

ImageTable::ImageTable(Machine& machine) : machine_(machine) {}

ImageTable::~ImageTable() = default;

ImageTable::Record* ImageTable::Find(EFI_HANDLE image) const {
  auto it = records_.find(image);
  return it == records_.end() ? nullptr : it->second.get();
}

const PeImage* ImageTable::Mapped(EFI_HANDLE image) const {
  const Record* record = Find(image);
  return record != nullptr ? record->mapped.get() : nullptr;
}

EFI_LOADED_IMAGE_PROTOCOL* ImageTable::LoadedImage(EFI_HANDLE image) const {
  Record* record = Find(image);
  return record != nullptr ? &record->protocol : nullptr;
}

EFI_STATUS ImageTable::Load(EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL* path, const void* buffer, UINTN size,
                            EFI_HANDLE* image, const std::string& given) {
  if (image == nullptr || (parent != nullptr && Find(parent) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::optional<std::size_t> pathLength;
  if (path != nullptr) {
    pathLength = DevicePathLength(path);
    if (!pathLength) {
      lastError_ = "the image's device path is malformed";
      return EFI_INVALID_PARAMETER;
    }
  }
  const std::string hostPath = path != nullptr ? HostPathOf(path, *pathLength) : std::string();
  std::vector<std::uint8_t> file;
  std::span<const std::uint8_t> source;
  if (buffer != nullptr) {
    source = {static_cast<const std::uint8_t*>(buffer), size};
  } else {
    if (hostPath.empty()) {
      lastError_ = "no source buffer and no file path to load from";
      return EFI_NOT_FOUND;
    }
    std::string why;
    std::optional<std::vector<std::uint8_t>> read = ReadRegularFile(hostPath, PeImage::kMaxFileSize, &why);
    if (!read) {
      lastError_ = why + " (" + hostPath + ")";
      return EFI_NOT_FOUND;
    }
    file = std::move(*read);
    source = file;
  }
  const std::string name = !given.empty()     ? given
                           : hostPath.empty() ? "image-" + std::to_string(++anonymous_)
                                              : std::filesystem::path(hostPath).stem().string();

  Result<std::unique_ptr<PeImage>> loaded = PeImage::Load(source, name);
  if (!loaded) {
    lastError_ = loaded.Message();  // the loader names the image itself
    return EFI_LOAD_ERROR;
  }
  std::unique_ptr<PeImage> mapped = *std::move(loaded);
  // Only x64 boot and runtime images run here.
  const std::uint16_t subsystem = mapped->Subsystem();
  if (mapped->Machine() != kMachineX64 || (subsystem != kSubsystemApplication && subsystem != kSubsystemBootDriver &&
                                           subsystem != kSubsystemRuntimeDriver)) {
    lastError_ = name + ": not an x64 UEFI application or driver";
    return EFI_UNSUPPORTED;
  }

  auto record = std::make_unique<Record>();
  record->mapped = std::move(mapped);
  EFI_HANDLE device = nullptr;
  if (path != nullptr) {
    record->devicePath = CopyPath(path, *pathLength);
    auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(record->devicePath.data());
    if (machine_.Protocols().LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &device) != EFI_SUCCESS) {
      remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(record->devicePath.data());
      device = nullptr;
    }
    const auto* start = reinterpret_cast<const std::uint8_t*>(remaining);
    const std::uint8_t* end = record->devicePath.data() + record->devicePath.size();
    record->filePath.assign(start, end);
  }
  const bool application = subsystem == kSubsystemApplication;
  record->protocol = EFI_LOADED_IMAGE_PROTOCOL{
      .Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION,
      .ParentHandle = parent,
      .SystemTable = machine_.SystemTable(),
      .DeviceHandle = device,
      .FilePath = path != nullptr ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(record->filePath.data()) : nullptr,
      .Reserved = nullptr,
      .LoadOptionsSize = 0,
      .LoadOptions = nullptr,
      .ImageBase = record->mapped->Base(),
      .ImageSize = record->mapped->Size(),
      .ImageCodeType = application                            ? EfiLoaderCode
                       : subsystem == kSubsystemRuntimeDriver ? EfiRuntimeServicesCode
                                                              : EfiBootServicesCode,
      .ImageDataType = application                            ? EfiLoaderData
                       : subsystem == kSubsystemRuntimeDriver ? EfiRuntimeServicesData
                                                              : EfiBootServicesData,
      .Unload = nullptr,
  };

  EFI_HANDLE handle = nullptr;
  ProtocolDatabase& db = machine_.Protocols();
  EFI_STATUS status = db.Install(&handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &record->protocol);
  if (!EFI_ERROR(status) && path != nullptr) {
    status = db.Install(&handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, record->devicePath.data());
    if (EFI_ERROR(status)) {
      db.Uninstall(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &record->protocol);
    }
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  records_.emplace(handle, std::move(record));
  *image = handle;
  return EFI_SUCCESS;
}

EFI_STATUS ImageTable::Start(EFI_HANDLE image, UINTN* exitDataSize, CHAR16** exitData) {
  Record* record = Find(image);
  if (record == nullptr || record->started) {
    return EFI_INVALID_PARAMETER;
  }
  record->started = true;
  running_.push_back(image);
  // Exit jumps back here over the image's frames; nothing in this frame needs destroying.
  const auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(record->mapped->EntryPoint());
  EFI_STATUS status;
  if (setjmp(record->exitJump) == 0) {
    status = entry(image, machine_.SystemTable());
    ClearDirectionFlag();
  } else {
    status = record->exitStatus;
  }
  running_.pop_back();

  if (exitDataSize != nullptr && exitData != nullptr) {
    *exitDataSize = record->exitDataSize;
    *exitData = record->exitData;
  } else if (record->exitData != nullptr) {
    machine_.Pool().Free(record->exitData, __builtin_return_address(0));
  }
  record->exitData = nullptr;
  record->exitDataSize = 0;
  // A driver that failed, and any application once done, leave memory.
  if (EFI_ERROR(status) || record->mapped->Subsystem() == kSubsystemApplication) {
    Release(image);
  }
  return status;
}

EFI_STATUS ImageTable::Exit(EFI_HANDLE image, EFI_STATUS status, UINTN exitDataSize, CHAR16* exitData) {
  Record* record = Find(image);
  if (record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!record->started) {
    Release(image);
    return EFI_SUCCESS;
  }
  // Only the innermost running image may leave.
  if (running_.empty() || running_.back() != image) {
    return EFI_INVALID_PARAMETER;
  }
  record->exitStatus = status;
  record->exitDataSize = exitData != nullptr ? exitDataSize : 0;
  record->exitData = exitData;
  std::longjmp(record->exitJump, 1);
}

EFI_STATUS ImageTable::Unload(EFI_HANDLE image) {
  Record* record = Find(image);
  if (record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (record->started) {
    if (record->protocol.Unload == nullptr) {
      return EFI_UNSUPPORTED;
    }
    const EFI_STATUS status = record->protocol.Unload(image);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  Release(image);
  return EFI_SUCCESS;
}

void ImageTable::Release(EFI_HANDLE image) {
  auto it = records_.find(image);
  if (it == records_.end()) {
    return;
  }
  std::unique_ptr<Record> record = std::move(it->second);
  records_.erase(it);
  RemoveLeftovers(*record->mapped);
  ProtocolDatabase& db = machine_.Protocols();
  db.CloseAllBy(image);
  if (!record->devicePath.empty()) {
    db.Uninstall(image, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, record->devicePath.data());
  }
  db.Uninstall(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &record->protocol);
}

// An interface left installed is the image's when it lies in the image, or when it is a pool
// buffer whose slots point into it (a record with an embedded protocol).
void ImageTable::RemoveLeftovers(const PeImage& image) {
  const auto begin = reinterpret_cast<std::uintptr_t>(image.Base());
  const std::uintptr_t end = begin + image.Size();
  const auto inside = [&](const void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return at >= begin && at < end;
  };
  const auto pointsInside = [&](const void* interface) {
    if (inside(interface)) return true;
    const PoolBlock* block = machine_.Pool().Find(interface);
    if (block == nullptr) return false;
    const auto* slots = static_cast<const std::uintptr_t*>(interface);
    for (std::size_t i = 0; i < block->size / sizeof(std::uintptr_t); ++i) {
      if (inside(reinterpret_cast<const void*>(slots[i]))) return true;
    }
    return false;
  };
  ProtocolDatabase& db = machine_.Protocols();
  for (const ProtocolDatabase::Installed& left : db.AllInstalled()) {
    if (!pointsInside(left.interface)) continue;
    leftovers_.push_back(image.Name() + " was unloaded with its " + ProtocolText(*left.protocol) +
                         " still installed; it is removed");
    const EFI_GUID protocol = *left.protocol;
    if (EFI_ERROR(db.Uninstall(left.handle, &protocol, left.interface))) db.Remove(left.handle, protocol);
  }
  for (EFI_EVENT event : machine_.Events().NotifyingWithin(begin, end)) {
    leftovers_.push_back(image.Name() +
                         " was unloaded with an event whose notification is its code; the event is closed");
    machine_.Events().Close(event);
  }
}

void ImageTable::MarkFaulted(std::uintptr_t base, const std::string& report) {
  for (auto& [handle, record] : records_) {
    if (reinterpret_cast<std::uintptr_t>(record->mapped->Base()) == base && !record->fault) record->fault = report;
  }
}

const std::string* ImageTable::Fault(EFI_HANDLE image) const {
  const Record* record = Find(image);
  return record != nullptr && record->fault ? &*record->fault : nullptr;
}

void ImageTable::AbandonTo(std::size_t depth) {
  if (running_.size() > depth) {
    running_.resize(depth);
  }
}

ImageTable::Saved ImageTable::Save() const {
  Saved saved{{}, anonymous_, leftovers_};
  for (const auto& [handle, record] : records_) {
    Saved::Image image{handle, record->protocol, record->started, record->fault, {}};
    for (const PeSection& section : record->mapped->Sections()) {
      if (!section.Writable()) continue;
      const std::uint8_t* at = record->mapped->Base() + section.rva;
      image.writable.emplace_back(section.rva, std::vector<std::uint8_t>(at, at + section.virtualSize));
    }
    saved.images.push_back(std::move(image));
  }
  return saved;
}

bool ImageTable::Restore(const Saved& saved) {
  if (saved.images.size() != records_.size() || !running_.empty()) return false;
  for (const Saved::Image& image : saved.images) {
    if (!records_.contains(image.handle)) return false;
  }
  for (const Saved::Image& image : saved.images) {
    Record& record = *records_.at(image.handle);
    record.protocol = image.protocol;
    record.started = image.started;
    record.fault = image.fault;
    for (const auto& [rva, bytes] : image.writable)
      std::memcpy(record.mapped->Base() + rva, bytes.data(), bytes.size());
  }
  anonymous_ = saved.anonymous;
  leftovers_ = saved.leftovers;
  return true;
}

}  // namespace zema
