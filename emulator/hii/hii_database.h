// The HII database of the emulated platform: package lists copied in, updated by package type,
// exported in the stored format, and the EFI_HII_DATABASE_PROTOCOL over them.
//
// Not emulated (answering EFI_UNSUPPORTED): package notifications and keyboard layouts. No
// device-path package is added for the driver handle: a list exports as it was registered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "emulator/base/error.h"
#include "support/uefi/uefi.h"

namespace zema {

using Bytes = std::vector<std::uint8_t>;

// One registered package list. Each package keeps its own header; the end package is not kept.
struct HiiPackageList {
  EFI_GUID guid{};
  EFI_HANDLE driver = nullptr;
  std::vector<Bytes> packages;
  // Raised (HiiDatabase::Touch) by every change of the packages, so that readers keeping what
  // they parsed know when to read again without comparing every byte.
  std::uint64_t revision = 0;
  // The image whose call registered it, by its name ("host": the platform's own).
  std::string registrant = "host";
};

// Splits a stored package list into its packages, up to the end package; every length is
// checked against what is left of the list; its Error says what failed and where.
Result<HiiPackageList> ParsePackageList(const std::uint8_t* data, std::size_t size);
// The stored form: header, packages, end package.
Bytes SerializePackageList(const HiiPackageList& list);
inline std::uint8_t PackageType(const Bytes& package) { return package[3]; }

class HiiDatabase {
 public:
  HiiDatabase();
  ~HiiDatabase();
  HiiDatabase(const HiiDatabase&) = delete;
  HiiDatabase& operator=(const HiiDatabase&) = delete;

  // The C++ side of each protocol member.
  EFI_STATUS NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER* list, EFI_HANDLE driver, EFI_HII_HANDLE* handle);
  EFI_STATUS RemovePackageList(EFI_HII_HANDLE handle);
  EFI_STATUS UpdatePackageList(EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER* list);
  EFI_STATUS ListPackageLists(UINT8 type, const EFI_GUID* guid, UINTN* bufferLength, EFI_HII_HANDLE* buffer);
  EFI_STATUS ExportPackageLists(EFI_HII_HANDLE handle, UINTN* bufferSize, EFI_HII_PACKAGE_LIST_HEADER* buffer);
  EFI_STATUS GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE* driver);

  // For the string service, the browser core and tests. Null for an unknown handle.
  HiiPackageList* Find(EFI_HII_HANDLE handle);
  // Marks the list's packages as changed; whoever edits them in place calls it. Revisions are
  // unique across lists, so a new list at a freed list's address is never taken for it.
  std::uint64_t Touch(HiiPackageList& list) { return list.revision = ++revisions_; }
  std::vector<EFI_HII_HANDLE> Handles() const;
  // Why the last NewPackageList or UpdatePackageList refused its list.
  const std::string& LastError() const { return lastError_; }

  EFI_HII_DATABASE_PROTOCOL* Protocol() { return &record_.api; }
  // The database behind a protocol pointer; aborts on a pointer that is not one of ours.
  static HiiDatabase& From(const EFI_HII_DATABASE_PROTOCOL* api);

  // The registered lists as they stood. While the snapshot is the last one saved, a list of it
  // that is removed keeps its record (its handle), so that Restore brings it back under that handle.
  struct Saved {
    struct List {
      HiiPackageList* at;
      HiiPackageList copy;
    };
    std::vector<List> lists;
    std::string lastError;
  };
  Saved Save();
  // Lists registered since go; a saved list gets back its packages and the revision it had then
  // (revisions only grow, so one never names two contents of a list).
  void Restore(const Saved& saved);

 private:
  struct Record {
    EFI_HII_DATABASE_PROTOCOL api;
    std::uint32_t signature;
    HiiDatabase* owner;
  };
  EFI_STATUS Parse(const EFI_HII_PACKAGE_LIST_HEADER* list, HiiPackageList* parsed);

  Record record_;
  // In registration order; a handle is the address of its list's record.
  std::vector<std::unique_ptr<HiiPackageList>> lists_;
  std::uint64_t revisions_ = 0;
  std::string lastError_;
  std::unordered_set<const HiiPackageList*> pinned_;
  std::vector<std::unique_ptr<HiiPackageList>> kept_;  // removed lists of the pinned snapshot
};

}  // namespace zema
