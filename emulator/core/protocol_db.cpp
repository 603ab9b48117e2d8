// Handle and protocol database of the emulated platform.
#include "emulator/core/protocol_db.h"

#include <algorithm>
#include <cstring>

#include "emulator/core/machine.h"

namespace zema {
namespace {

// Handle and registration values are opaque and never reused; they are not addresses, so a
// stale one is refused and a module that reads through one faults at once.
constexpr std::uintptr_t kHandleTag = 0x4848000000000000ULL;
// A tag of its own keeps registration keys apart from handles: HandleNumber refuses a value whose
// top 16 bits are 0x5252.
constexpr std::uintptr_t kRegistrationTag = 0x5252000000000000ULL;
constexpr std::uintptr_t kTagMask = 0xFFFF000000000000ULL;
// Numbers sit above the low four bits, so number 1 gives 0x4848000000000010 and number 2 gives
// 0x4848000000000020. HandleNumber relies on those four bits being zero.
constexpr unsigned kNumberShift = 4;

// Opens whose attributes lie wholly inside this mask do not stop Uninstall: it drops such records
// and refuses for whatever is left.
constexpr UINT32 kLookOnly =
    EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL;

// Holds the database at TPL_NOTIFY for one change, so that notifications run once it is complete.
class NotifyLevel {
 public:
  // Raises the level when it is below TPL_NOTIFY, so a nested instance changes nothing.
  // InstallMultiple depends on this: each Install inside it leaves the level to the outer object,
  // and notifications wait for the whole set.
  explicit NotifyLevel(EventSystem& events) : events_(events), old_(events.Tpl()) {
    if (old_ < TPL_NOTIFY) {
      events_.Raise(TPL_NOTIFY);
    }
  }
  // Runs on early returns too. The test must mirror the constructor's, since a level that was not
  // raised here belongs to the caller and must not be restored.
  ~NotifyLevel() {
    if (old_ < TPL_NOTIFY) {
      events_.Restore(old_);
    }
  }
  NotifyLevel(const NotifyLevel&) = delete;
  NotifyLevel& operator=(const NotifyLevel&) = delete;

 private:
  EventSystem& events_;
  EFI_TPL old_;
};

}  // namespace

// Returns the bytes before the end node, without the end node itself: nodes of 12 and 6 bytes
// followed by an end node give 18. A path that starts with its end node gives 0, which differs
// from the nullopt of a malformed or overlong path.
std::optional<std::size_t> DevicePathLength(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
  std::size_t offset = 0;
  for (;;) {
    // Every node header must lie inside the limit before it is read.
    if (kMaxDevicePath - offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return std::nullopt;
    }
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + offset);
    if (node->Type == END_DEVICE_PATH_TYPE) {
      return offset;
    }
    // The length is stored low byte first in two bytes, so 0x0C, 0x00 is 12. It counts the node's
    // header as well as its data.
    const std::size_t length = node->Length[0] | (node->Length[1] << 8);
    // A node shorter than its header would never advance the walk.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > kMaxDevicePath - offset) {
      return std::nullopt;
    }
    // The check above keeps offset at or below kMaxDevicePath, so the unsigned subtractions in
    // this loop cannot wrap.
    offset += length;
  }
}

ProtocolDatabase::ProtocolDatabase(Machine& machine) : machine_(machine) {}

// Equal GUIDs yield the same pointer, already known or not. installed_ is keyed by that pointer,
// so a GUID must pass through here before it is filed there.
const EFI_GUID* ProtocolDatabase::Intern(const EFI_GUID& guid) { return &*guids_.insert(guid).first; }

// Goes through byKey_, which points at the records inside handles_. The two must change together:
// Install fills both, DropHandle empties both and Restore rebuilds the index.
ProtocolDatabase::Handle* ProtocolDatabase::FindHandle(EFI_HANDLE handle) {
  auto it = byKey_.find(Key(handle));
  return it == byKey_.end() ? nullptr : it->second;
}

const ProtocolDatabase::Handle* ProtocolDatabase::FindHandle(EFI_HANDLE handle) const {
  auto it = byKey_.find(Key(handle));
  return it == byKey_.end() ? nullptr : it->second;
}

// Checks the form of the value and not whether the handle still exists. 0x4848000000000010 gives
// 1, while 0x4848000000000018 also shifts down to 1 but rebuilds to a different value and is
// refused.
std::optional<std::uint64_t> HandleNumber(const void* handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  const std::uintptr_t number = (value & ~kTagMask) >> kNumberShift;
  if ((value & kTagMask) != kHandleTag || number == 0 || (number << kNumberShift | kHandleTag) != value) {
    return std::nullopt;
  }
  return number;
}

EFI_HANDLE ProtocolDatabase::HandleOfNumber(std::uint64_t number) const {
  // The upper bound refuses numbers not yet issued and also keeps a huge one from being shifted
  // into the tag bits.
  if (number == 0 || number >= nextHandle_) return nullptr;
  const auto handle = reinterpret_cast<EFI_HANDLE>(kHandleTag | (number << kNumberShift));
  return Valid(handle) ? handle : nullptr;
}

void ProtocolDatabase::DropHandle(EFI_HANDLE handle) {
  handles_.erase(Key(handle));
  byKey_.erase(Key(handle));
}

// The pointer leads into the handle's protocol list and may go stale once a protocol is added to
// or removed from that handle. Callers that let drivers be disconnected therefore look it up
// again.
ProtocolDatabase::Protocol* ProtocolDatabase::FindProtocol(EFI_HANDLE handle, const EFI_GUID& guid) {
  Handle* record = FindHandle(handle);
  if (record == nullptr) {
    return nullptr;
  }
  for (Protocol& protocol : record->protocols) {
    if (SameGuid(*protocol.guid, guid)) {
      return &protocol;
    }
  }
  return nullptr;
}

// Null can mean an unknown handle, an absent protocol or a protocol installed with a null
// interface; callers cannot tell these apart.
void* ProtocolDatabase::InterfaceOf(EFI_HANDLE handle, const EFI_GUID& guid) const {
  const Handle* record = FindHandle(handle);
  if (record == nullptr) {
    return nullptr;
  }
  for (const Protocol& protocol : record->protocols) {
    if (SameGuid(*protocol.guid, guid)) {
      return protocol.interface;
    }
  }
  return nullptr;
}

std::vector<EFI_HANDLE> ProtocolDatabase::Handles() const {
  std::vector<EFI_HANDLE> result;
  for (const auto& [key, record] : handles_) {
    result.push_back(reinterpret_cast<EFI_HANDLE>(key));
  }
  return result;
}

std::vector<EFI_HANDLE> ProtocolDatabase::HandlesWith(const EFI_GUID& guid) const {
  std::vector<EFI_HANDLE> result;
  for (const auto& [key, record] : handles_) {
    for (const Protocol& protocol : record.protocols) {
      if (SameGuid(*protocol.guid, guid)) {
        result.push_back(reinterpret_cast<EFI_HANDLE>(key));
        // A protocol appears at most once per handle, so the rest of the list need not be
        // searched.
        break;
      }
    }
  }
  return result;
}

// The distinct handles that pick() takes from the open records of every protocol on controller.
template <typename Pick>
std::vector<EFI_HANDLE> ProtocolDatabase::CollectOpens(EFI_HANDLE controller, Pick pick) const {
  std::vector<EFI_HANDLE> result;
  const Handle* record = FindHandle(controller);
  if (record == nullptr) {
    return result;
  }
  for (const Protocol& protocol : record->protocols) {
    for (const OpenEntry& open : protocol.opens) {
      const std::optional<EFI_HANDLE> handle = pick(open);
      // Several records may name the same handle, for instance a child that opened two protocols
      // of the controller. The first occurrence fixes its place in the result.
      if (handle && std::find(result.begin(), result.end(), *handle) == result.end()) {
        result.push_back(*handle);
      }
    }
  }
  return result;
}

// A null agent matches the child opens of all agents; otherwise the children opened on behalf of
// that agent are returned.
std::vector<EFI_HANDLE> ProtocolDatabase::Children(EFI_HANDLE controller, EFI_HANDLE agent) const {
  return CollectOpens(controller, [agent](const OpenEntry& open) -> std::optional<EFI_HANDLE> {
    if ((open.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && (agent == nullptr || open.agent == agent)) {
      return open.controller;
    }
    return std::nullopt;
  });
}

std::vector<EFI_HANDLE> ProtocolDatabase::Agents(EFI_HANDLE controller, UINT32 attribute) const {
  return CollectOpens(controller, [attribute](const OpenEntry& open) -> std::optional<EFI_HANDLE> {
    // One shared bit is enough, so asking for BY_DRIVER also finds an agent that opened with
    // BY_DRIVER and EXCLUSIVE together.
    if (open.attributes & attribute) {
      return open.agent;
    }
    return std::nullopt;
  });
}

void ProtocolDatabase::Announce(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  for (auto& [key, registration] : registrations_) {
    if (SameGuid(*registration.guid, guid)) {
      // The entry is queued before the event is signalled, so that a notification function finds
      // it when it asks with its registration key.
      registration.fresh.emplace_back(handle, interface);
      machine_.Events().Signal(registration.event);
    }
  }
}

// Takes the handle's undelivered entries for this protocol out of the queues. Reinstall calls it
// before Announce, so that a registration is not left with both the old and the new interface.
void ProtocolDatabase::Withdraw(EFI_HANDLE handle, const EFI_GUID& guid) {
  for (auto& [key, registration] : registrations_) {
    if (SameGuid(*registration.guid, guid)) {
      std::erase_if(registration.fresh, [&](const auto& entry) { return entry.first == handle; });
    }
  }
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE* handle, const EFI_GUID* protocol, void* interface) {
  if (handle == nullptr || protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Held until return, which is after the caller's handle has been written, so a notification sees
  // a complete installation.
  NotifyLevel level(machine_.Events());
  EFI_HANDLE target = *handle;
  if (target != nullptr) {
    // A protocol appears once per handle.
    if (!Valid(target) || FindProtocol(target, *protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    // A null handle asks for a new one. The counter is used and then advanced: with nextHandle_ at
    // 5 the handle is 0x4848000000000050 and the next one will take 6.
    target = reinterpret_cast<EFI_HANDLE>(kHandleTag | (nextHandle_++ << kNumberShift));
    byKey_.emplace(Key(target), &handles_.emplace(Key(target), Handle{}).first->second);
  }
  const EFI_GUID* guid = Intern(*protocol);
  // The order number stored here is also the key of the entry in installed_; Remove and Reinstall
  // need it to find that entry again.
  FindHandle(target)->protocols.push_back(Protocol{guid, interface, ++installOrder_, {}});
  installed_[guid].emplace(installOrder_, interface);
  *handle = target;
  Announce(target, *protocol, interface);
  return EFI_SUCCESS;
}

// Asks the BY_DRIVER holders to let go, one at a time, and tells whether at least one did. True
// does not mean that the protocol is free: a later holder may have refused, so callers check the
// opens again.
bool ProtocolDatabase::DisconnectHolders(EFI_HANDLE handle, const EFI_GUID& guid) {
  bool disconnected = false;
  for (;;) {
    // Looked up anew on each pass, because a driver being stopped may uninstall protocols and so
    // invalidate the pointer and its list of opens.
    Protocol* protocol = FindProtocol(handle, guid);
    if (protocol == nullptr) {
      break;
    }
    auto holder = std::find_if(protocol->opens.begin(), protocol->opens.end(), [](const OpenEntry& open) {
      return (open.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    });
    if (holder == protocol->opens.end()) {
      break;
    }
    // Copied out before Disconnect, which may erase the record that holder points to; the agent is
    // still needed for the check afterwards.
    const EFI_HANDLE agent = holder->agent;
    if (EFI_ERROR(Disconnect(handle, agent, nullptr))) {
      break;
    }
    disconnected = true;
    // A driver that reports success but keeps its open would be asked forever.
    const std::vector<EFI_HANDLE> holders = Agents(handle, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (std::find(holders.begin(), holders.end(), agent) != holders.end()) {
      break;
    }
  }
  return disconnected;
}

// The common first half of Uninstall and Reinstall. Success with a null entry means that the
// protocol was there at the start, but went away or changed its interface while its drivers were
// stopped. The two callers answer that case differently.
EFI_STATUS ProtocolDatabase::StopHolders(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface, Protocol** entry,
                                         bool* disconnected) {
  if (protocol == nullptr || !Valid(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  Protocol* found = FindProtocol(handle, *protocol);
  // The interface must match as well as the GUID, so a caller holding an outdated interface
  // pointer cannot remove its replacement.
  if (found == nullptr || found->interface != interface) {
    return EFI_NOT_FOUND;
  }
  *disconnected = DisconnectHolders(handle, *protocol);
  found = FindProtocol(handle, *protocol);
  *entry = found != nullptr && found->interface == interface ? found : nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::RefuseHeld(EFI_HANDLE handle, bool disconnected) {
  // The operation is refused although some drivers have already been stopped, so the handle is
  // connected again to give them back what they lost. Without a disconnection there is nothing to
  // repair.
  if (disconnected) {
    Connect(handle, nullptr, nullptr, true);
  }
  return EFI_ACCESS_DENIED;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface) {
  Protocol* entry = nullptr;
  bool disconnected = false;
  if (const EFI_STATUS status = StopHolders(handle, protocol, interface, &entry, &disconnected);
      status != EFI_SUCCESS) {
    return status;
  }
  if (entry == nullptr) {
    return EFI_SUCCESS;  // a Stop already removed it
  }
  std::erase_if(entry->opens, [](const OpenEntry& open) { return (open.attributes & ~kLookOnly) == 0; });
  // Driver, exclusive and child-controller opens survive the filter above, and a single one of
  // them refuses the removal. StopHolders asks just the BY_DRIVER holders to let go, so the other
  // two kinds must be closed by their agents beforehand.
  if (!entry->opens.empty()) {
    return RefuseHeld(handle, disconnected);
  }
  Remove(handle, *protocol);
  return EFI_SUCCESS;
}

std::vector<ProtocolDatabase::Installed> ProtocolDatabase::AllInstalled() const {
  std::vector<Installed> all;
  for (EFI_HANDLE handle : Handles()) {
    for (const Protocol& p : FindHandle(handle)->protocols) all.push_back({handle, p.guid, p.interface});
  }
  return all;
}

// Removes the protocol without regard to its opens, whose records vanish with it; Uninstall makes
// the checks before coming here. An absent protocol or handle is ignored.
void ProtocolDatabase::Remove(EFI_HANDLE handle, const EFI_GUID& protocol) {
  Protocol* entry = Valid(handle) ? FindProtocol(handle, protocol) : nullptr;
  if (entry == nullptr) return;
  // Must come before the erase below, which destroys the record that entry points to and with it
  // the order number.
  installed_[entry->guid].erase(entry->order);
  Handle* record = FindHandle(handle);
  std::erase_if(record->protocols, [&](const Protocol& p) { return SameGuid(*p.guid, protocol); });
  Withdraw(handle, protocol);
  // While holdEmpty_ is raised an empty handle stays, and UninstallMultiple drops it at its end.
  // The record pointer is dead after DropHandle.
  if (record->protocols.empty() && holdEmpty_ == 0) DropHandle(handle);
}

EFI_STATUS ProtocolDatabase::Reinstall(EFI_HANDLE handle, const EFI_GUID* protocol, void* oldInterface,
                                       void* newInterface) {
  Protocol* entry = nullptr;
  bool disconnected = false;
  if (const EFI_STATUS status = StopHolders(handle, protocol, oldInterface, &entry, &disconnected);
      status != EFI_SUCCESS) {
    return status;
  }
  if (entry == nullptr) {
    return EFI_NOT_FOUND;  // a Stop removed or replaced it
  }
  // Unlike Uninstall, this looks at BY_DRIVER opens alone. Other opens stay on the record, which
  // is kept and given the new interface.
  const bool held = std::any_of(entry->opens.begin(), entry->opens.end(), [](const OpenEntry& open) {
    return (open.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  });
  if (held) {
    return RefuseHeld(handle, disconnected);
  }
  {
    // The inner scope ends before the Connect call below, so the level is back down and waiting
    // notifications can run before drivers are offered the new interface.
    NotifyLevel level(machine_.Events());
    installed_[entry->guid].erase(entry->order);
    entry->interface = newInterface;
    // The protocol counts as newly installed, so its entry in installed_ moves from the old order
    // number to a fresh one.
    entry->order = ++installOrder_;
    installed_[entry->guid].emplace(entry->order, newInterface);
    Withdraw(handle, *protocol);
    Announce(handle, *protocol, newInterface);
  }
  // The drivers get the chance to bind to the new interface.
  Connect(handle, nullptr, nullptr, true);
  return EFI_SUCCESS;
}

// LocateDevicePath advances the remaining pointer past the longest matching prefix, so it rests on
// an end node just when some handle carries the entire path. If 12 of 18 bytes match, it rests on
// the next node and the answer is false. The const_cast serves the signature; the pointer moves
// and the path's bytes are not written.
bool ProtocolDatabase::HasDevicePathElsewhere(const EFI_DEVICE_PATH_PROTOCOL* path) {
  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  EFI_HANDLE device = nullptr;
  return LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &device) == EFI_SUCCESS &&
         remaining->Type == END_DEVICE_PATH_TYPE;
}

EFI_STATUS ProtocolDatabase::InstallMultiple(EFI_HANDLE* handle,
                                             const std::vector<std::pair<const EFI_GUID*, void*>>& pairs) {
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Covers all pairs, so notifications wait until the set is complete or rolled back. The rollback
  // also withdraws its queue entries, so a registration is not handed a protocol that was undone.
  NotifyLevel level(machine_.Events());
  const EFI_HANDLE original = *handle;
  EFI_STATUS status = EFI_SUCCESS;
  std::size_t installed = 0;
  for (const auto& [guid, interface] : pairs) {
    // The same device path on two handles would make LocateDevicePath ambiguous.
    if (SameGuid(*guid, EFI_DEVICE_PATH_PROTOCOL_GUID) && interface != nullptr &&
        HasDevicePathElsewhere(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(interface))) {
      status = EFI_ALREADY_STARTED;
      break;
    }
    // With a null *handle the first Install stores the new handle there, and the following pairs
    // land on that same handle.
    status = Install(handle, guid, interface);
    if (EFI_ERROR(status)) {
      break;
    }
    ++installed;
  }
  if (EFI_ERROR(status)) {
    // Undoes in reverse and counts completed installs alone: if the third of four pairs fails,
    // installed is 2 and pairs 1 and then 0 are removed. For a handle created here, removing its
    // last protocol drops the handle too.
    while (installed > 0) {
      --installed;
      Uninstall(*handle, pairs[installed].first, pairs[installed].second);
    }
    *handle = original;
  }
  return status;
}

EFI_STATUS ProtocolDatabase::UninstallMultiple(EFI_HANDLE handle,
                                               const std::vector<std::pair<const EFI_GUID*, void*>>& pairs) {
  if (!Valid(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  // The handle stays while the pairs come off, so that a failure can put them back on it.
  ++holdEmpty_;
  // Counts the pairs taken off so far. The pair that fails is not counted, so the recovery below
  // does not install it a second time.
  std::size_t removed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (const auto& [guid, interface] : pairs) {
    status = Uninstall(handle, guid, interface);
    if (EFI_ERROR(status)) {
      break;
    }
    ++removed;
  }
  if (EFI_ERROR(status)) {
    // Puts the pairs back in their given order. Each counts as a new installation: it gets a new
    // order number, is announced again and starts without open records.
    for (std::size_t i = 0; i < removed; ++i) {
      EFI_HANDLE target = handle;
      Install(&target, pairs[i].first, pairs[i].second);
    }
    // Whatever stopped the removal, such as EFI_ACCESS_DENIED or EFI_NOT_FOUND, reaches the caller
    // as this one status.
    status = EFI_INVALID_PARAMETER;
  }
  --holdEmpty_;
  // Remove left the handle in place even if its last protocol went, so the drop it skipped is made
  // up for here. The record is looked up afresh because stopped drivers may have changed the
  // database meanwhile.
  Handle* record = FindHandle(handle);
  if (record != nullptr && record->protocols.empty() && holdEmpty_ == 0) {
    DropHandle(handle);
  }
  return status;
}

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  // With null agent and controller, repeated calls share one open record and raise its count. The
  // attribute is within kLookOnly, so the record does not stand in the way of Uninstall.
  return Open(handle, protocol, interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS ProtocolDatabase::Open(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface, EFI_HANDLE agent,
                                  EFI_HANDLE controller, UINT32 attributes) {
  if (protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A test open hands out no interface, so a null pointer is accepted for it and a non-null one is
  // left untouched.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *interface = nullptr;
  }
  if (!Valid(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  // Which handles each attribute needs to be valid.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A controller cannot be its own child, hence the last test.
      if (!Valid(agent) || !Valid(controller) || handle == controller) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!Valid(agent) || !Valid(controller)) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!Valid(agent)) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  Protocol* entry = FindProtocol(handle, *protocol);
  if (entry == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // Leaves before the bookkeeping: testing for a protocol adds no open record.
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    return EFI_SUCCESS;
  }
  bool exclusive = false;
  bool byDriver = false;
  for (const OpenEntry& open : entry->opens) {
    const bool exact = open.agent == agent && open.controller == controller && open.attributes == attributes;
    if (open.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
      byDriver = true;
      // A driver that repeats its own open gets the interface along with EFI_ALREADY_STARTED, and
      // the count does not rise. This must be settled before the access checks below, which would
      // refuse the driver because of its own record.
      if (exact) {
        *interface = entry->interface;
        return EFI_ALREADY_STARTED;
      }
    }
    if (open.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) {
      exclusive = true;
    }
  }
  // The comparison is exact, so a plain driver open gives way to an existing holder. BY_DRIVER
  // with EXCLUSIVE goes on to the next block, where it may displace the drivers instead.
  if (attributes == EFI_OPEN_PROTOCOL_BY_DRIVER && (exclusive || byDriver)) {
    return EFI_ACCESS_DENIED;
  }
  if (attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) {
    // Exclusive opens do not displace one another: the first one stays until its agent closes it.
    if (exclusive) {
      return EFI_ACCESS_DENIED;
    }
    // An exclusive open takes the protocol from the drivers that hold it.
    if (byDriver) {
      DisconnectHolders(handle, *protocol);
      // The old entry pointer may be stale after drivers were stopped, and one of them may have
      // uninstalled the protocol.
      entry = FindProtocol(handle, *protocol);
      if (entry == nullptr) {
        return EFI_UNSUPPORTED;
      }
      // A driver may have refused to stop, or another may have bound in the meantime; in either
      // case the exclusive open fails.
      if (std::any_of(entry->opens.begin(), entry->opens.end(),
                      [](const OpenEntry& open) { return (open.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0; })) {
        return EFI_ACCESS_DENIED;
      }
    }
  }
  auto same = std::find_if(entry->opens.begin(), entry->opens.end(), [&](const OpenEntry& open) {
    return open.agent == agent && open.controller == controller && open.attributes == attributes;
  });
  // Repeated driver and exclusive opens have returned by now, so the count grows just for
  // look-only and child opens. Three identical GET_PROTOCOL opens leave one record with count 3.
  if (same != entry->opens.end()) {
    ++same->count;
  } else {
    entry->opens.push_back(OpenEntry{agent, controller, attributes, 1});
  }
  *interface = entry->interface;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Close(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent,
                                   EFI_HANDLE controller) {
  if (protocol == nullptr || !Valid(handle) || !Valid(agent) || (controller != nullptr && !Valid(controller))) {
    return EFI_INVALID_PARAMETER;
  }
  Protocol* entry = FindProtocol(handle, *protocol);
  if (entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Attributes and count play no part: a record opened three times goes in one call, along with
  // the pair's records under other attributes. A second Close then answers EFI_NOT_FOUND.
  const std::size_t removed = std::erase_if(
      entry->opens, [&](const OpenEntry& open) { return open.agent == agent && open.controller == controller; });
  return removed != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::OpenInformation(EFI_HANDLE handle, const EFI_GUID* protocol,
                                             EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries, UINTN* count,
                                             const void* caller) {
  if (protocol == nullptr || entries == nullptr || count == nullptr || !Valid(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  Protocol* entry = FindProtocol(handle, *protocol);
  if (entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  const std::size_t n = entry->opens.size();
  void* buffer = nullptr;
  // Room for at least one entry is requested, so a protocol without opens still yields a real
  // buffer while the count reports 0. The caller address makes the pool record the buffer as the
  // calling module's, which has to free it.
  const EFI_STATUS status = machine_.Pool().Allocate(
      EfiBootServicesData, std::max<std::size_t>(n, 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), caller, &buffer);
  if (EFI_ERROR(status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(buffer);
  for (std::size_t i = 0; i < n; ++i) {
    const OpenEntry& open = entry->opens[i];
    out[i] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{open.agent, open.controller, open.attributes, open.count};
  }
  *entries = out;
  *count = n;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** protocols, UINTN* count,
                                                const void* caller) {
  if (protocols == nullptr || count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle* record = FindHandle(handle);
  // A handle can be without protocols while UninstallMultiple holds it; it is answered like an
  // unknown one.
  if (record == nullptr || record->protocols.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  void* buffer = nullptr;
  if (EFI_ERROR(machine_.Pool().Allocate(EfiBootServicesData, record->protocols.size() * sizeof(EFI_GUID*), caller,
                                         &buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* out = static_cast<EFI_GUID**>(buffer);
  for (std::size_t i = 0; i < record->protocols.size(); ++i) {
    // The array belongs to the caller, but the GUIDs it points to are the database's interned ones
    // and must be neither freed nor changed.
    out[i] = const_cast<EFI_GUID*>(record->protocols[i].guid);
  }
  *protocols = out;
  *count = record->protocols.size();
  return EFI_SUCCESS;
}

// Finding nothing is still EFI_SUCCESS with an empty list; SearchSome turns that into
// EFI_NOT_FOUND. A by-registration search leaves the found entry queued, so the caller must call
// Consume once it has delivered the result.
std::vector<EFI_HANDLE> ProtocolDatabase::Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key,
                                                 EFI_STATUS* status) {
  *status = EFI_SUCCESS;
  switch (type) {
    case AllHandles:
      return Handles();
    case ByProtocol:
      if (protocol == nullptr) {
        *status = EFI_INVALID_PARAMETER;
        return {};
      }
      return HandlesWith(*protocol);
    case ByRegisterNotify: {
      auto it = registrations_.find(Key(key));
      if (it == registrations_.end()) {
        *status = EFI_INVALID_PARAMETER;
        return {};
      }
      // One handle per call: the oldest installation the registration has not yet handed out.
      auto& fresh = it->second.fresh;
      // Skips entries that no longer describe what is installed, so the front entry, if there is
      // one, matches the current interface. LocateProtocol reads that front entry directly.
      while (!fresh.empty() && InterfaceOf(fresh.front().first, *it->second.guid) != fresh.front().second) {
        fresh.pop_front();
      }
      if (fresh.empty()) {
        return {};
      }
      return {fresh.front().first};
    }
  }
  *status = EFI_INVALID_PARAMETER;
  return {};
}

// Takes off the front entry, which is the delivered one provided that Search ran just before with
// the same key and nothing changed the queue in between.
void ProtocolDatabase::Consume(void* key) {
  auto it = registrations_.find(Key(key));
  if (it != registrations_.end() && !it->second.fresh.empty()) {
    it->second.fresh.pop_front();
  }
}

EFI_STATUS ProtocolDatabase::SearchSome(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key,
                                        std::vector<EFI_HANDLE>* found) {
  EFI_STATUS status;
  *found = Search(type, protocol, key, &status);
  if (EFI_ERROR(status)) {
    return status;
  }
  return found->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key,
                                          UINTN* bufferSize, EFI_HANDLE* buffer) {
  if (bufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> found;
  if (const EFI_STATUS status = SearchSome(type, protocol, key, &found); status != EFI_SUCCESS) {
    return status;
  }
  // Sizes are in bytes: three handles of 8 bytes need 24, so a caller offering 16 gets 24 back
  // with EFI_BUFFER_TOO_SMALL.
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested after the size, so the usual first call with a null buffer and size 0 learns the size
  // it needs instead of being refused.
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::copy(found.begin(), found.end(), buffer);
  *bufferSize = needed;
  // Consumed on success alone. Were it done earlier, a call that just asks for the size would lose
  // the installation.
  if (type == ByRegisterNotify) {
    Consume(key);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key,
                                                UINTN* count, EFI_HANDLE** buffer, const void* caller) {
  if (count == nullptr || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *count = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  if (const EFI_STATUS status = SearchSome(type, protocol, key, &found); status != EFI_SUCCESS) {
    return status;
  }
  void* memory = nullptr;
  // SearchSome has ruled out an empty result, so the size is not zero. A failed allocation returns
  // before Consume, and the installation can be asked for again.
  if (EFI_ERROR(machine_.Pool().Allocate(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), caller, &memory))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE*>(memory));
  *buffer = static_cast<EFI_HANDLE*>(memory);
  *count = found.size();
  if (type == ByRegisterNotify) {
    Consume(key);
  }
  return EFI_SUCCESS;
}

// Finds the handle whose device path is the longest whole-node prefix of *path and that also
// carries the protocol. If candidates of 12 and 18 bytes both match, the second wins and *path
// moves on by 18 bytes. On failure neither *path nor *device is changed.
EFI_STATUS ProtocolDatabase::LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                              EFI_HANDLE* device) {
  if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const std::optional<std::size_t> sourceLength = DevicePathLength(*path);
  if (!sourceLength) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE best = nullptr;
  std::optional<std::size_t> bestLength;
  for (const auto& [key, record] : handles_) {
    const EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(key);
    if (InterfaceOf(handle, *protocol) == nullptr) {
      continue;
    }
    const auto* candidate =
        static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(InterfaceOf(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (candidate == nullptr) {
      continue;
    }
    const std::optional<std::size_t> length = DevicePathLength(candidate);
    // Equal bytes up to the candidate's end are whole nodes: the lengths are among the bytes.
    if (length && *length <= *sourceLength && std::memcmp(candidate, *path, *length) == 0 &&
        (!bestLength || *length > *bestLength)) {
      best = handle;
      bestLength = length;
    }
  }
  // Tests the optional and not the length, since an empty device path is a valid match of length
  // 0.
  if (!bestLength) {
    return EFI_NOT_FOUND;
  }
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<std::uint8_t*>(*path) + *bestLength);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
  if (interface == nullptr || protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  if (registration != nullptr) {
    EFI_STATUS status;
    const std::vector<EFI_HANDLE> next = Search(ByRegisterNotify, protocol, registration, &status);
    // An unknown registration and one with nothing new give the same answer here, unlike in
    // LocateHandle.
    if (EFI_ERROR(status) || next.empty()) {
      return EFI_NOT_FOUND;
    }
    *interface = registrations_.at(Key(registration)).fresh.front().second;
    Consume(registration);
    return EFI_SUCCESS;
  }
  // Looks the GUID up without interning it, so a query for an unknown protocol adds nothing. The
  // address of the element found is the key that Install used in installed_.
  const auto known = guids_.find(*protocol);
  if (known == guids_.end()) {
    return EFI_NOT_FOUND;
  }
  const auto list = installed_.find(&*known);
  if (list == installed_.end() || list->second.empty()) {
    return EFI_NOT_FOUND;
  }
  *interface = list->second.begin()->second;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::RegisterNotify(const EFI_GUID* protocol, EFI_EVENT event, void** registration) {
  if (protocol == nullptr || registration == nullptr || !machine_.Events().Valid(event)) {
    return EFI_INVALID_PARAMETER;
  }
  const std::uintptr_t key = kRegistrationTag | (nextRegistration_++ << 4);
  // The queue starts empty: protocols installed before the registration are not reported through
  // it, just those announced from now on.
  registrations_.emplace(key, Registration{Intern(*protocol), event, {}});
  *registration = reinterpret_cast<void*>(key);
  return EFI_SUCCESS;
}

// Announce signals the event of each matching registration, so one left behind would signal an
// event that is gone. Searches with the registration's key are refused afterwards.
void ProtocolDatabase::ForgetEvent(EFI_EVENT event) {
  std::erase_if(registrations_, [&](const auto& entry) { return entry.second.event == event; });
}

// Drops the agent's opens on all handles, whatever their attributes or count, without calling a
// driver. The protocols themselves stay installed.
void ProtocolDatabase::CloseAllBy(EFI_HANDLE agent) {
  for (auto& [key, record] : handles_) {
    for (Protocol& protocol : record.protocols) {
      std::erase_if(protocol.opens, [&](const OpenEntry& open) { return open.agent == agent; });
    }
  }
}

void ProtocolDatabase::AbandonFrames(std::size_t depth) {
  while (frames_.size() > depth) {
    frames_.pop_back();
  }
  // An UninstallMultiple abandoned midway never reaches its decrement, and the leftover count
  // would keep emptied handles from being dropped.
  holdEmpty_ = 0;
}

// The saved records hold pointers into guids_, which is neither saved nor cleared, so those
// pointers remain good for Restore. The byKey_ index is left out because it can be rebuilt.
ProtocolDatabase::Saved ProtocolDatabase::Save() const {
  return {handles_, installed_, registrations_, nextHandle_, nextRegistration_, installOrder_};
}

void ProtocolDatabase::Restore(const Saved& saved) {
  handles_ = saved.handles;
  // The index pointed into the replaced records, so it is rebuilt from the new ones; a kept entry
  // could dangle.
  byKey_.clear();
  for (auto& [key, handle] : handles_) byKey_.emplace(key, &handle);
  installed_ = saved.installed;
  registrations_ = saved.registrations;
  frames_.clear();
  // The counters return to their saved values, so numbers issued since the save will be issued
  // again. Handles obtained in that time must not be used after a restore.
  nextHandle_ = saved.nextHandle;
  nextRegistration_ = saved.nextRegistration;
  installOrder_ = saved.installOrder;
  holdEmpty_ = 0;
}

}  // namespace zema
