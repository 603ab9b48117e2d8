// EFI_FORM_BROWSER2_PROTOCOL of the emulated platform: it keeps the uncommitted values of the
// stores of the open formset, which BrowserCallback reads and writes as the standard says. The
// browser core (browser_core.h) opens formsets and drives them. SendForm is not emulated and
// answers EFI_UNSUPPORTED.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/base/guid.h"
#include "emulator/hii/hii_database.h"

namespace zema {

class FormBrowserProtocol {
 public:
  FormBrowserProtocol();

  // Opens (or replaces) a store of the displayed formset with its uncommitted bytes.
  void OpenStore(const EFI_GUID& guid, std::u16string name, Bytes values);
  void CloseStores() { stores_.clear(); }
  // The uncommitted bytes of a store; nullopt when it is not open.
  std::optional<Bytes> StoreValues(const EFI_GUID& guid, const std::u16string& name) const;
  // The open store's bytes to change in place; null when it is not open.
  Bytes* MutableStore(const EFI_GUID& guid, const std::u16string& name) { return Find(&guid, name.c_str()); }

  // BrowserCallback: retrieve answers "OFFSET=0&WIDTH=<n>&VALUE=<hex>" for the whole store
  // (sizes in bytes, terminator included); set applies such elements to the store. A null GUID
  // or name stands for the only open store.
  EFI_STATUS BrowserCallback(UINTN* size, EFI_STRING results, bool retrieve, const EFI_GUID* guid, const CHAR16* name);

  EFI_FORM_BROWSER2_PROTOCOL* Protocol() { return &record_.api; }
  static FormBrowserProtocol& From(const EFI_FORM_BROWSER2_PROTOCOL* api);

 private:
  struct StoreLess;

 public:
  // The open stores, as a snapshot saves and restores them.
  using Stores = std::map<std::pair<EFI_GUID, std::u16string>, Bytes, StoreLess>;
  const Stores& OpenStores() const { return stores_; }
  void RestoreStores(const Stores& stores) { stores_ = stores; }

 private:
  struct Record {
    EFI_FORM_BROWSER2_PROTOCOL api;
    std::uint32_t signature;
    FormBrowserProtocol* owner;
  };
  using StoreKey = std::pair<EFI_GUID, std::u16string>;
  struct StoreLess {
    bool operator()(const StoreKey& a, const StoreKey& b) const {
      if (GuidLess{}(a.first, b.first)) return true;
      if (GuidLess{}(b.first, a.first)) return false;
      return a.second < b.second;
    }
  };
  Bytes* Find(const EFI_GUID* guid, const CHAR16* name);

  Record record_;
  std::map<StoreKey, Bytes, StoreLess> stores_;
};

}  // namespace zema
