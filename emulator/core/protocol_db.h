// The handle and protocol database of the emulated platform, with the open-protocol rules and
// the driver model (connect and disconnect) of the UEFI standard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "emulator/base/guid.h"
#include "support/uefi/uefi.h"

namespace zema {

class Machine;

// Bytes of a device path up to (not including) its first end node; nullopt for a malformed
// path (a node shorter than its header, or longer than kMaxDevicePath in total).
inline constexpr std::size_t kMaxDevicePath = 64 * 1024;
std::optional<std::size_t> DevicePathLength(const EFI_DEVICE_PATH_PROTOCOL* path);

// The number a handle of the database has for the whole boot (from 1, in creation order, never
// reused), read from the handle's value: every view (the shell, the trace) shows the same one.
// Nothing for a value that is not such a handle.
std::optional<std::uint64_t> HandleNumber(const void* handle);

class ProtocolDatabase {
 public:
  explicit ProtocolDatabase(Machine& machine);

  // Handle services. `caller` is the return address of the service, naming the owner of the
  // pool buffers handed back.
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID* protocol, void* interface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, const EFI_GUID* protocol, void* oldInterface, void* newInterface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface);
  // All-or-nothing: on a failure the pairs already installed are removed again.
  EFI_STATUS InstallMultiple(EFI_HANDLE* handle, const std::vector<std::pair<const EFI_GUID*, void*>>& pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID*, void*>>& pairs);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
  EFI_STATUS Open(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface, EFI_HANDLE agent,
                  EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS Close(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenInformation(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries,
                             UINTN* count, const void* caller);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** protocols, UINTN* count, const void* caller);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key, UINTN* bufferSize,
                          EFI_HANDLE* buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key, UINTN* count,
                                EFI_HANDLE** buffer, const void* caller);
  EFI_STATUS LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device);
  EFI_STATUS LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface);
  EFI_STATUS RegisterNotify(const EFI_GUID* protocol, EFI_EVENT event, void** registration);
  // A closed event takes its notify registrations with it.
  void ForgetEvent(EFI_EVENT event);
  // An image leaving memory: every open it made as an agent is closed.
  void CloseAllBy(EFI_HANDLE agent);

  // Driver model (driver_model.cpp). Override protocols are not consulted: drivers come from
  // the DriverImageHandle list first, then every driver binding by descending Version.
  EFI_STATUS Connect(EFI_HANDLE controller, EFI_HANDLE* driverImages, EFI_DEVICE_PATH_PROTOCOL* remaining,
                     bool recursive);
  EFI_STATUS Disconnect(EFI_HANDLE controller, EFI_HANDLE driverImage, EFI_HANDLE child);

  // For the emulator's parts and tests.
  bool Valid(EFI_HANDLE handle) const { return byKey_.contains(Key(handle)); }
  // Every installed interface, with its handle and protocol, in install order per handle.
  struct Installed {
    EFI_HANDLE handle;
    const EFI_GUID* protocol;
    void* interface;
  };
  std::vector<Installed> AllInstalled() const;
  // Takes the protocol off the handle whoever has it open (an unloaded image's interface, whose
  // calls would run into memory that is gone).
  void Remove(EFI_HANDLE handle, const EFI_GUID& protocol);
  std::vector<EFI_HANDLE> Handles() const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& protocol) const;
  void* InterfaceOf(EFI_HANDLE handle, const EFI_GUID& protocol) const;  // nullptr when absent
  // Handles opened BY_CHILD_CONTROLLER on the controller (by the agent, when one is named).
  std::vector<EFI_HANDLE> Children(EFI_HANDLE controller, EFI_HANDLE agent = nullptr) const;
  std::size_t HandleCount() const { return handles_.size(); }
  // The live handle numbered `number` (HandleNumber), or null.
  EFI_HANDLE HandleOfNumber(std::uint64_t number) const;
  // After an emulated reset: connect and disconnect frames left by the jump are dropped.
  void AbandonFrames(std::size_t depth);
  std::size_t FrameDepth() const { return frames_.size(); }

  // The handles, their protocols and opens, and the notify registrations as they stood.
  struct Saved;
  Saved Save() const;
  void Restore(const Saved& saved);

 private:
  struct OpenEntry {
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    UINT32 attributes;
    UINT32 count;
  };
  struct Protocol {
    const EFI_GUID* guid;  // interned: stable for the machine's lifetime
    void* interface;
    std::uint64_t order;  // global install order, for LocateProtocol
    std::vector<OpenEntry> opens;
  };
  struct Handle {
    std::vector<Protocol> protocols;
  };
  struct Registration {
    const EFI_GUID* guid;
    EFI_EVENT event;
    std::deque<std::pair<EFI_HANDLE, void*>> fresh;  // installed since the last lookup
  };

  static std::uintptr_t Key(const void* value) { return reinterpret_cast<std::uintptr_t>(value); }
  const EFI_GUID* Intern(const EFI_GUID& guid);
  Handle* FindHandle(EFI_HANDLE handle);
  void DropHandle(EFI_HANDLE handle);
  const Handle* FindHandle(EFI_HANDLE handle) const;
  Protocol* FindProtocol(EFI_HANDLE handle, const EFI_GUID& guid);
  void Announce(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  void Withdraw(EFI_HANDLE handle, const EFI_GUID& guid);
  // Asks the drivers that hold the protocol BY_DRIVER to let go; true when one was disconnected.
  bool DisconnectHolders(EFI_HANDLE handle, const EFI_GUID& guid);
  // The first half of taking `interface` away, for Uninstall and Reinstall: it must stand on the
  // handle; its BY_DRIVER holders are asked to let go. `*entry` is the protocol as their Stop left
  // it (nullptr when a Stop removed or replaced it); `*disconnected`, whether one was disconnected.
  EFI_STATUS StopHolders(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface, Protocol** entry,
                         bool* disconnected);
  // The interface is still held: the drivers that let go are connected again, and the change refused.
  EFI_STATUS RefuseHeld(EFI_HANDLE handle, bool disconnected);
  bool HasDevicePathElsewhere(const EFI_DEVICE_PATH_PROTOCOL* path);
  // Handles a search finds; ByRegisterNotify peeks at the next one, which Consume then takes.
  std::vector<EFI_HANDLE> Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key, EFI_STATUS* status);
  // Search for the locate services, which answer EFI_NOT_FOUND when it finds nothing.
  EFI_STATUS SearchSome(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key,
                        std::vector<EFI_HANDLE>* found);
  void Consume(void* registration);

  // Driver model helpers (driver_model.cpp).
  EFI_STATUS ConnectSingle(EFI_HANDLE controller, EFI_HANDLE* driverImages, EFI_DEVICE_PATH_PROTOCOL* remaining);
  EFI_STATUS DisconnectDriver(EFI_HANDLE controller, EFI_HANDLE driverImage, EFI_HANDLE child);
  std::vector<EFI_HANDLE> Agents(EFI_HANDLE controller, UINT32 attribute) const;
  template <typename Pick>
  std::vector<EFI_HANDLE> CollectOpens(EFI_HANDLE controller, Pick pick) const;

  Machine& machine_;
  std::map<std::uintptr_t, Handle> handles_;  // in creation order
  // The same records by handle, for the lookups of every service call (map nodes stay put).
  std::unordered_map<std::uintptr_t, Handle*> byKey_;
  std::set<EFI_GUID, GuidLess> guids_;
  // Every installed interface of each protocol by install order, as a core keeps one list per
  // protocol: LocateProtocol takes the first without walking every handle.
  std::map<const EFI_GUID*, std::map<std::uint64_t, void*>> installed_;
  std::map<std::uintptr_t, Registration> registrations_;
  // Scratch lists of connect/disconnect calls in progress, owned here so that a reset that
  // jumps over those calls leaves nothing behind.
  std::deque<std::vector<EFI_HANDLE>> frames_;
  std::uint64_t nextHandle_ = 1;
  std::uint64_t nextRegistration_ = 1;
  std::uint64_t installOrder_ = 0;
  unsigned holdEmpty_ = 0;  // while non-zero, a handle whose last protocol goes stays valid

 public:
  // Interned GUIDs are never dropped, so the saved records' pointers to them stay good.
  struct Saved {
    std::map<std::uintptr_t, Handle> handles;
    std::map<const EFI_GUID*, std::map<std::uint64_t, void*>> installed;
    std::map<std::uintptr_t, Registration> registrations;
    std::uint64_t nextHandle, nextRegistration, installOrder;
  };
};

}  // namespace zema
