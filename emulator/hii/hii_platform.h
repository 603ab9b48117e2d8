// The HII platform of an emulated machine: HII database, string service, configuration
// routing, form browser, device-path utilities and device-path text, installed on one handle of the machine for
// the lifetime of this object (construct it right after the machine; it must go first).
#pragma once

#include "emulator/core/device_path_services.h"
#include "emulator/hii/config_routing.h"
#include "emulator/hii/form_browser_protocol.h"
#include "emulator/hii/hii_database.h"
#include "emulator/hii/hii_string.h"

namespace zema {

class HiiPlatform {
 public:
  explicit HiiPlatform(Machine& machine);
  ~HiiPlatform();
  HiiPlatform(const HiiPlatform&) = delete;
  HiiPlatform& operator=(const HiiPlatform&) = delete;

  HiiDatabase& Database() { return database_; }
  HiiStringService& Strings() { return strings_; }
  ConfigRouting& Routing() { return routing_; }
  FormBrowserProtocol& Browser() { return browser_; }
  DevicePathServices& DevicePaths() { return devicePaths_; }
  EFI_HANDLE Handle() const { return handle_; }

  // The package lists, the string service's reads of them and the browser's open stores, for a
  // snapshot beside the machine's.
  struct Saved {
    HiiDatabase::Saved database;
    FormBrowserProtocol::Stores stores;
    HiiStringService::Saved strings;
  };
  Saved Save() { return {database_.Save(), browser_.OpenStores(), strings_.Save()}; }
  void Restore(const Saved& saved) {
    database_.Restore(saved.database);
    strings_.Restore(saved.strings);
    browser_.RestoreStores(saved.stores);
  }

 private:
  Machine& machine_;
  HiiDatabase database_;
  HiiStringService strings_;
  ConfigRouting routing_;
  FormBrowserProtocol browser_;
  DevicePathServices devicePaths_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace zema
