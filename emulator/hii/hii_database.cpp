// The emulated HII database and its EFIAPI protocol shims.
#include "emulator/hii/hii_database.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator/base/byte_reader.h"
#include "emulator/base/guid.h"
#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"

namespace zema {
namespace {

constexpr std::uint32_t kDatabaseSignature = 0x42444948;  // "HIDB"
constexpr std::size_t kListHeader = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr std::size_t kPackageHeader = sizeof(EFI_HII_PACKAGE_HEADER);

void PutU32(std::uint8_t* p, std::uint32_t value) { std::memcpy(p, &value, sizeof value); }

}  // namespace

Result<HiiPackageList> ParsePackageList(const std::uint8_t* data, std::size_t size) {
  // The list header, and a total length that covers the header and lies within the data.
  const ByteReader whole({data, size});
  const Result<EFI_HII_PACKAGE_LIST_HEADER> header = whole.Read<EFI_HII_PACKAGE_LIST_HEADER>(0, "package list header");
  if (!header) {
    return header.error();
  }
  const std::uint32_t total = header->PackageLength;
  if (total < kListHeader || total > size) {
    return Error{Format("package list length %u is outside 20..%zu", total, size)};
  }
  HiiPackageList list;
  list.guid = header->PackageListGuid;
  ByteCursor cursor({data, total}, kListHeader);
  while (true) {
    // Every package, the end package too, needs its header inside the list.
    const std::size_t offset = cursor.Offset();
    const Result<std::uint32_t> word = cursor.Peek<std::uint32_t>("package header");
    if (!word) {
      return Error{"no end package: " + word.Message()};
    }
    const std::uint32_t length = *word & 0xFFFFFF;
    const std::uint8_t type = static_cast<std::uint8_t>(*word >> 24);
    // A package is at least its header (so that the walk moves) and runs no further than the list.
    if (length < kPackageHeader) {
      return Error{Format("package of type 0x%02X at offset 0x%zx has length %u, shorter than its header", type, offset,
                          length)};
    }
    const auto package = cursor.Bytes(length, "package");
    if (!package) {
      return cursor.Reader().OutOfRange(Format("package of type 0x%02X", type), offset, length).Within("package list");
    }
    if (type == EFI_HII_PACKAGE_END) {
      return list;
    }
    list.packages.emplace_back(package->begin(), package->end());
  }
}

Bytes SerializePackageList(const HiiPackageList& list) {
  std::size_t total = kListHeader + kPackageHeader;
  for (const Bytes& package : list.packages) {
    total += package.size();
  }
  Bytes out(total);
  std::memcpy(out.data(), &list.guid, sizeof(EFI_GUID));
  PutU32(out.data() + 16, static_cast<std::uint32_t>(total));
  std::size_t offset = kListHeader;
  for (const Bytes& package : list.packages) {
    std::memcpy(out.data() + offset, package.data(), package.size());
    offset += package.size();
  }
  PutU32(out.data() + offset, kPackageHeader | (std::uint32_t{EFI_HII_PACKAGE_END} << 24));
  return out;
}

HiiDatabase& HiiDatabase::From(const EFI_HII_DATABASE_PROTOCOL* api) {
  // The protocol is the first member of its record; the signature proves the record is ours.
  const auto* record = reinterpret_cast<const Record*>(api);
  if (api == nullptr || record->signature != kDatabaseSignature) {
    std::fprintf(stderr, "HII database called through a pointer that is not its protocol\n");
    std::abort();
  }
  return *record->owner;
}

EFI_STATUS HiiDatabase::Parse(const EFI_HII_PACKAGE_LIST_HEADER* list, HiiPackageList* parsed) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(list);
  // The stated length is all that may be read.
  const std::uint32_t total = list->PackageLength;
  Result<HiiPackageList> read = ParsePackageList(data, total);
  if (!read) {
    lastError_ = read.Message();
    return EFI_INVALID_PARAMETER;
  }
  *parsed = std::move(*read);
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER* list, EFI_HANDLE driver,
                                       EFI_HII_HANDLE* handle) {
  if (list == nullptr || handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto parsed = std::make_unique<HiiPackageList>();
  if (const EFI_STATUS status = Parse(list, parsed.get()); EFI_ERROR(status)) {
    return status;
  }
  // One list per GUID and driver handle.
  for (const auto& existing : lists_) {
    if (SameGuid(existing->guid, parsed->guid) && existing->driver == driver) {
      lastError_ = "a package list with this GUID is already registered for this driver handle";
      return EFI_INVALID_PARAMETER;
    }
  }
  parsed->driver = driver;
  *handle = parsed.get();
  Touch(*parsed);
  lists_.push_back(std::move(parsed));
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::RemovePackageList(EFI_HII_HANDLE handle) {
  const auto it = std::find_if(lists_.begin(), lists_.end(), [&](const auto& list) { return list.get() == handle; });
  if (it == lists_.end()) return EFI_NOT_FOUND;
  if (pinned_.contains(it->get())) kept_.push_back(std::move(*it));
  lists_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::UpdatePackageList(EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER* list) {
  if (list == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HiiPackageList* target = Find(handle);
  if (target == nullptr) {
    return EFI_NOT_FOUND;
  }
  HiiPackageList update;
  if (const EFI_STATUS status = Parse(list, &update); EFI_ERROR(status)) {
    return status;
  }
  // Every package of a type the update carries goes; the update's packages take their place.
  bool replaced[256] = {};
  for (const Bytes& package : update.packages) {
    replaced[PackageType(package)] = true;
  }
  std::erase_if(target->packages, [&](const Bytes& package) { return replaced[PackageType(package)]; });
  for (Bytes& package : update.packages) {
    target->packages.push_back(std::move(package));
  }
  Touch(*target);
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::ListPackageLists(UINT8 type, const EFI_GUID* guid, UINTN* bufferLength,
                                         EFI_HII_HANDLE* buffer) {
  if (bufferLength == nullptr || (type == EFI_HII_PACKAGE_TYPE_GUID) != (guid != nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HII_HANDLE> found;
  for (const auto& list : lists_) {
    bool match = type == EFI_HII_PACKAGE_TYPE_ALL;
    for (const Bytes& package : list->packages) {
      if (PackageType(package) != type) {
        continue;
      }
      // A GUID package names its GUID right behind its header.
      if (type == EFI_HII_PACKAGE_TYPE_GUID &&
          (package.size() < kPackageHeader + sizeof(EFI_GUID) ||
           std::memcmp(package.data() + kPackageHeader, guid, sizeof(EFI_GUID)) != 0)) {
        continue;
      }
      match = true;
    }
    if (match) {
      found.push_back(list.get());
    }
  }
  if (found.empty()) {
    return EFI_NOT_FOUND;
  }
  const UINTN needed = found.size() * sizeof(EFI_HII_HANDLE);
  if (*bufferLength < needed) {
    *bufferLength = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(buffer, found.data(), needed);
  *bufferLength = needed;
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::ExportPackageLists(EFI_HII_HANDLE handle, UINTN* bufferSize,
                                           EFI_HII_PACKAGE_LIST_HEADER* buffer) {
  if (bufferSize == nullptr || (*bufferSize != 0 && buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  Bytes image;
  if (handle != nullptr) {
    const HiiPackageList* list = Find(handle);
    if (list == nullptr) {
      return EFI_NOT_FOUND;
    }
    image = SerializePackageList(*list);
  } else {
    for (const auto& list : lists_) {
      const Bytes one = SerializePackageList(*list);
      image.insert(image.end(), one.begin(), one.end());
    }
  }
  if (*bufferSize < image.size()) {
    *bufferSize = image.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, image.data(), image.size());
  *bufferSize = image.size();
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE* driver) {
  const HiiPackageList* list = Find(handle);
  if (list == nullptr || driver == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *driver = list->driver;
  return EFI_SUCCESS;
}

HiiPackageList* HiiDatabase::Find(EFI_HII_HANDLE handle) {
  // A null handle is never a list.
  for (const auto& list : lists_) {
    if (list.get() == handle && handle != nullptr) {
      return list.get();
    }
  }
  return nullptr;
}

std::vector<EFI_HII_HANDLE> HiiDatabase::Handles() const {
  std::vector<EFI_HII_HANDLE> handles;
  for (const auto& list : lists_) {
    handles.push_back(list.get());
  }
  return handles;
}

HiiDatabase::~HiiDatabase() = default;

// ---- EFIAPI shims ------------------------------------------------------------------------------
namespace {

using K = TraceKind;

EFI_STATUS EFIAPI DbNewPackageList(CONST EFI_HII_DATABASE_PROTOCOL* This,
                                   CONST EFI_HII_PACKAGE_LIST_HEADER* PackageList, EFI_HANDLE DriverHandle,
                                   EFI_HII_HANDLE* Handle) {
  const void* caller = __builtin_return_address(0);
  return Serve(
      "NewPackageList", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("PackageList", K::PackageList, PackageList).In("DriverHandle", K::Handle, DriverHandle);
        a.Out("Handle", K::HiiHandle, Handle);
      },
      [&](Machine&) {
        HiiDatabase& database = HiiDatabase::From(This);
        const EFI_STATUS status = database.NewPackageList(PackageList, DriverHandle, Handle);
        if (!EFI_ERROR(status)) database.Find(*Handle)->registrant = PoolLedger::OwnerOf(caller);
        return status;
      });
}

EFI_STATUS EFIAPI DbRemovePackageList(CONST EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle) {
  return Serve(
      "RemovePackageList", TPL_NOTIFY, [&](TraceArgs& a) { a.In("Handle", K::HiiHandle, Handle); },
      [&](Machine&) { return HiiDatabase::From(This).RemovePackageList(Handle); });
}

EFI_STATUS EFIAPI DbUpdatePackageList(CONST EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle,
                                      CONST EFI_HII_PACKAGE_LIST_HEADER* PackageList) {
  return Serve(
      "UpdatePackageList", TPL_NOTIFY,
      [&](TraceArgs& a) { a.In("Handle", K::HiiHandle, Handle).In("PackageList", K::PackageList, PackageList); },
      [&](Machine&) { return HiiDatabase::From(This).UpdatePackageList(Handle, PackageList); });
}

EFI_STATUS EFIAPI DbListPackageLists(CONST EFI_HII_DATABASE_PROTOCOL* This, UINT8 PackageType,
                                     CONST EFI_GUID* PackageGuid, UINTN* HandleBufferLength, EFI_HII_HANDLE* Handle) {
  return Serve(
      "ListPackageLists", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("PackageType", K::Hex, PackageType).In("PackageGuid", K::Guid, PackageGuid);
        a.InOut("HandleBufferLength", K::Number, HandleBufferLength);
      },
      [&](Machine&) {
        return HiiDatabase::From(This).ListPackageLists(PackageType, PackageGuid, HandleBufferLength, Handle);
      });
}

EFI_STATUS EFIAPI DbExportPackageLists(CONST EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle, UINTN* BufferSize,
                                       EFI_HII_PACKAGE_LIST_HEADER* Buffer) {
  return Serve(
      "ExportPackageLists", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("Handle", K::HiiHandle, Handle).InOut("BufferSize", K::Number, BufferSize);
        a.Out("Buffer", K::PackageList, &Buffer);
      },
      [&](Machine&) { return HiiDatabase::From(This).ExportPackageLists(Handle, BufferSize, Buffer); });
}

EFI_STATUS EFIAPI DbGetPackageListHandle(CONST EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE PackageListHandle,
                                         EFI_HANDLE* DriverHandle) {
  return Serve(
      "GetPackageListHandle", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("PackageListHandle", K::HiiHandle, PackageListHandle).Out("DriverHandle", K::Handle, DriverHandle);
      },
      [&](Machine&) { return HiiDatabase::From(This).GetPackageListHandle(PackageListHandle, DriverHandle); });
}

const EFI_HII_DATABASE_PROTOCOL kDatabaseTemplate = {
    .NewPackageList = DbNewPackageList,
    .RemovePackageList = DbRemovePackageList,
    .UpdatePackageList = DbUpdatePackageList,
    .ListPackageLists = DbListPackageLists,
    .ExportPackageLists = DbExportPackageLists,
    .RegisterPackageNotify = NotEmulated<"RegisterPackageNotify", TPL_NOTIFY>,
    .UnregisterPackageNotify = NotEmulated<"UnregisterPackageNotify", TPL_NOTIFY>,
    .FindKeyboardLayouts = NotEmulated<"FindKeyboardLayouts", TPL_NOTIFY>,
    .GetKeyboardLayout = NotEmulated<"GetKeyboardLayout", TPL_NOTIFY>,
    .SetKeyboardLayout = NotEmulated<"SetKeyboardLayout", TPL_NOTIFY>,
    .GetPackageListHandle = DbGetPackageListHandle,
};

}  // namespace

HiiDatabase::HiiDatabase() : record_{kDatabaseTemplate, kDatabaseSignature, this} {}

HiiDatabase::Saved HiiDatabase::Save() {
  Saved saved{{}, lastError_};
  pinned_.clear();
  for (const auto& list : lists_) {
    saved.lists.push_back({list.get(), *list});
    pinned_.insert(list.get());
  }
  kept_.clear();
  return saved;
}

void HiiDatabase::Restore(const Saved& saved) {
  std::vector<std::unique_ptr<HiiPackageList>> restored;
  for (const Saved::List& entry : saved.lists) {
    auto take = [&](std::vector<std::unique_ptr<HiiPackageList>>& from) {
      const auto it = std::find_if(from.begin(), from.end(), [&](const auto& list) { return list.get() == entry.at; });
      if (it == from.end()) return false;
      restored.push_back(std::move(*it));
      from.erase(it);
      return true;
    };
    if (!take(lists_) && !take(kept_)) std::abort();  // a saved list's record went: the pin failed
    HiiPackageList& list = *restored.back();
    const bool same = list.revision == entry.copy.revision && list.driver == entry.copy.driver &&
                      SameGuid(list.guid, entry.copy.guid) && list.packages == entry.copy.packages;
    // Back at its saved revision: readers that kept what they read at it may use that again.
    if (!same) list = entry.copy;
  }
  lists_ = std::move(restored);
  kept_.clear();
  lastError_ = saved.lastError;
}

}  // namespace zema
