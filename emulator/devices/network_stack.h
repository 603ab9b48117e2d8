// The emulated network stack: network controllers whose device paths end in a MAC node, each
// with a simple-network protocol and its mode data, a VLAN configuration protocol whose VLANs
// are child handles with their own VLAN node, and a managed-network service binding; plus a
// small driver that binds to VLAN handles, so a connected VLAN is observable. Controllers can
// be told to fail a chosen call and to answer malformed searches. Each controller keeps its VLAN
// list in a non-volatile variable and recreates the VLANs from it when it is added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/base/owned_interface.h"
#include "emulator/base/platform_guids.h"
#include "support/uefi/uefi.h"

namespace zema {

class Machine;
class NetworkStack;

// The stored VLAN list of a controller: variable named after its MAC address (upper-case hex
// digits of its HwAddressSize bytes, e.g. L"525400123456"), attributes NV+BS, under this GUID;
// contents a VLAN_STORE_HEADER, then Count entries in ascending VLAN ID order. A controller
// without VLANs has no variable. A controller without a hardware address keeps nothing.
// (VLAN_STORE_VARIABLE_GUID: emulator/base/platform_guids.h.)
constexpr UINT16 VLAN_STORE_VERSION = 1;
constexpr UINT32 VLAN_STORE_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

struct VLAN_STORE_HEADER {
  UINT16 Version;
  UINT16 Count;
};
struct VLAN_STORE_ENTRY {
  UINT16 VlanId;
  UINT8 Priority;
  UINT8 Reserved;  // written 0, not read
};
static_assert(sizeof(VLAN_STORE_HEADER) == 4 && offsetof(VLAN_STORE_HEADER, Count) == 2);
static_assert(sizeof(VLAN_STORE_ENTRY) == 4 && offsetof(VLAN_STORE_ENTRY, Priority) == 2);

using VlanList = std::map<std::uint16_t, std::uint8_t>;  // VLAN ID -> priority

// The variable name of the controller with this hardware address (empty for none).
std::u16string VlanStoreName(std::span<const std::uint8_t> mac);
std::vector<std::uint8_t> EncodeVlanStore(const VlanList& vlans);
// The list held by `data`, or none with `problem` saying what is wrong and where.
std::optional<VlanList> DecodeVlanStore(std::span<const std::uint8_t> data, std::string* problem);

struct NetworkControllerOptions {
  std::vector<std::uint8_t> mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};  // HwAddressSize = its length
  bool simpleNetwork = true;                // the controller's handle carries the simple-network protocol
  bool managedNetwork = true;               // ... and the managed-network service binding
  EFI_STATUS modeDataStatus = EFI_SUCCESS;  // what GetModeData answers (its mode data comes with it)
  std::optional<std::uint16_t> pathVlanId;  // a VLAN node behind the MAC node of the path
  std::vector<std::uint8_t> pathTail;       // raw bytes before the end node (malformed nodes for walks)
  // The whole path as given instead, nothing added (another driver's, which may have no end:
  // it is read up to the platform's limit, kMaxDevicePath, as every walk reads a path).
  std::optional<std::vector<std::uint8_t>> wholePath;
};

// The calls a controller can be told to fail.
enum class NetworkCall { kSet, kFind, kRemove, kCreateChild, kGetModeData };

// A scripted answer of Find: these entries, this count (default: their number), no buffer at
// all when nullEntries, this status.
struct FindReply {
  std::vector<EFI_VLAN_FIND_DATA> entries;
  std::optional<std::uint16_t> count;
  bool nullEntries = false;
  EFI_STATUS status = EFI_SUCCESS;
};

class NetworkController {
 public:
  NetworkController(NetworkStack& stack, std::size_t index, const NetworkControllerOptions& options);
  ~NetworkController();
  NetworkController(const NetworkController&) = delete;
  NetworkController& operator=(const NetworkController&) = delete;

  EFI_HANDLE Handle() const { return handle_; }
  const EFI_DEVICE_PATH_PROTOCOL* DevicePath() const;
  // VLAN ID -> priority, as the protocol holds them.
  VlanList Vlans() const;
  EFI_HANDLE VlanHandle(std::uint16_t vlanId) const;  // nullptr when there is no such VLAN
  EFI_VLAN_CONFIG_PROTOCOL* VlanConfig() { return &vlanRecord_.api; }

  // The next `times` calls of `call` answer `status` and change nothing.
  void Fail(NetworkCall call, EFI_STATUS status, unsigned times = 1);
  // Every Find answers `reply` until cleared with std::nullopt.
  void ScriptFind(std::optional<FindReply> reply) { findReply_ = std::move(reply); }
  unsigned Calls(NetworkCall call) const;

  // What the protocols' calls change, for a snapshot of the booted platform (the handle, path and
  // store name are made with the controller and stay). A VLAN child gone since the snapshot took
  // its protocol record with it: Restore then answers false, and the caller builds anew.
  struct Saved;
  Saved Save() const;
  bool Restore(const Saved& saved);

  // The protocol members, as C++ (the EFIAPI shims call these).
  EFI_STATUS Set(std::uint16_t vlanId, std::uint8_t priority);
  EFI_STATUS Find(const std::uint16_t* vlanId, std::uint16_t* count, EFI_VLAN_FIND_DATA** entries, const void* caller);
  EFI_STATUS Remove(std::uint16_t vlanId);
  EFI_STATUS CreateChild(EFI_HANDLE* child);
  EFI_STATUS DestroyChild(EFI_HANDLE child);
  EFI_STATUS GetModeData(EFI_MANAGED_NETWORK_CONFIG_DATA* config, EFI_SIMPLE_NETWORK_MODE* mode);

  template <typename API>
  using Record = OwnedInterface<API, NetworkController>;
  // The controller whose record holds `api`; aborts for anything else.
  template <typename API>
  static NetworkController& From(const API* api, std::uint32_t signature) {
    NetworkController* owner = Record<API>::OwnerOf(api, signature);
    if (owner == nullptr) {
      Misuse();
    }
    return *owner;
  }

 private:
  struct Vlan {
    std::uint8_t priority;
    EFI_HANDLE handle;
    std::vector<std::uint8_t> path;
    std::unique_ptr<Record<EFI_SIMPLE_NETWORK_PROTOCOL>> snp;
  };
  [[noreturn]] static void Misuse();
  bool Failing(NetworkCall call, EFI_STATUS* status);
  // The VLAN's child handle; EFI_DEVICE_ERROR when the controller's path cannot be measured, else
  // the install's status (the VLAN is not kept when it fails).
  EFI_STATUS AddVlan(std::uint16_t vlanId, std::uint8_t priority);
  void DropVlan(std::uint16_t vlanId);
  // Writes `vlans` as the stored list (deleting it when empty); the store's status.
  EFI_STATUS StoreVlans(const VlanList& vlans);
  void RestoreVlans();

  NetworkStack& stack_;
  EFI_HANDLE handle_ = nullptr;
  std::vector<std::uint8_t> path_;
  std::u16string storeName_;
  EFI_SIMPLE_NETWORK_MODE mode_{};
  EFI_STATUS modeDataStatus_;
  Record<EFI_SIMPLE_NETWORK_PROTOCOL> snpRecord_{};
  Record<EFI_VLAN_CONFIG_PROTOCOL> vlanRecord_{};
  Record<EFI_SERVICE_BINDING_PROTOCOL> bindingRecord_{};
  Record<EFI_MANAGED_NETWORK_PROTOCOL> mnpRecord_{};
  bool simpleNetwork_;
  bool managedNetwork_;
  std::map<std::uint16_t, Vlan> vlanChildren_;
  std::vector<EFI_HANDLE> mnpChildren_;
  std::map<NetworkCall, std::pair<EFI_STATUS, unsigned>> failures_;
  std::map<NetworkCall, unsigned> calls_;
  std::optional<FindReply> findReply_;
};

struct NetworkController::Saved {
  struct Child {
    std::uint8_t priority;
    EFI_HANDLE handle;
    std::vector<std::uint8_t> path;
    const Record<EFI_SIMPLE_NETWORK_PROTOCOL>* snp;  // where the child's record lives
    std::optional<Record<EFI_SIMPLE_NETWORK_PROTOCOL>> snpBytes;
  };
  EFI_SIMPLE_NETWORK_MODE mode;
  EFI_STATUS modeDataStatus;
  Record<EFI_SIMPLE_NETWORK_PROTOCOL> snpRecord;
  Record<EFI_VLAN_CONFIG_PROTOCOL> vlanRecord;
  Record<EFI_SERVICE_BINDING_PROTOCOL> bindingRecord;
  Record<EFI_MANAGED_NETWORK_PROTOCOL> mnpRecord;
  std::map<std::uint16_t, Child> vlanChildren;
  std::vector<EFI_HANDLE> mnpChildren;
  std::map<NetworkCall, std::pair<EFI_STATUS, unsigned>> failures;
  std::map<NetworkCall, unsigned> calls;
  std::optional<FindReply> findReply;
};

class NetworkStack {
 public:
  explicit NetworkStack(Machine& machine);
  ~NetworkStack();
  NetworkStack(const NetworkStack&) = delete;
  NetworkStack& operator=(const NetworkStack&) = delete;

  NetworkController& AddController(const NetworkControllerOptions& options = {});
  Machine& GetMachine() { return machine_; }

  // VLAN handles the VLAN-handle driver has started on.
  const std::vector<EFI_HANDLE>& BoundVlans() const { return bound_; }
  bool Bound(EFI_HANDLE handle) const;

  // The VLAN-handle driver's binding members, as C++.
  EFI_STATUS VlanDriverSupported(EFI_HANDLE controller);
  EFI_STATUS VlanDriverStart(EFI_HANDLE controller);
  EFI_STATUS VlanDriverStop(EFI_HANDLE controller);
  static NetworkStack& From(const EFI_DRIVER_BINDING_PROTOCOL* binding);

  // For a machine snapshot: the controllers and what their calls changed.
  struct Saved {
    std::size_t controllers;
    std::vector<EFI_HANDLE> bound;
    std::vector<NetworkController::Saved> states;
  };
  Saved Save() const;
  // After the machine's restore: the controllers added since go (their handles went with it), the
  // others come back as saved. False when that cannot be had (see NetworkController::Restore).
  bool Restore(const Saved& saved);

 private:
  using BindingRecord = OwnedInterface<EFI_DRIVER_BINDING_PROTOCOL, NetworkStack>;
  Machine& machine_;
  std::vector<std::unique_ptr<NetworkController>> controllers_;
  BindingRecord binding_{};
  EFI_HANDLE driverHandle_ = nullptr;
  std::vector<EFI_HANDLE> bound_;
};

}  // namespace zema
