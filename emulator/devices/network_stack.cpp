// The emulated network stack: controllers, their VLANs and the VLAN-handle driver.
#include "emulator/devices/network_stack.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator/base/text_format.h"
#include "emulator/core/device_path_services.h"
#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"

namespace zema {
namespace {

constexpr std::uint32_t kSnpSignature = 0x504E5353;      // "SSNP"
constexpr std::uint32_t kVlanSignature = 0x4E4C5653;     // "SVLN"
constexpr std::uint32_t kBindingSignature = 0x4E424D53;  // "SMBN"
constexpr std::uint32_t kMnpSignature = 0x504E4D53;      // "SMNP"
constexpr std::uint32_t kDriverSignature = 0x44564E53;   // "SNVD"

void AppendNode(std::vector<std::uint8_t>& path, std::uint8_t type, std::uint8_t subType,
                const std::vector<std::uint8_t>& body) {
  const std::size_t length = 4 + body.size();
  path.insert(path.end(), {type, subType, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)});
  path.insert(path.end(), body.begin(), body.end());
}

void AppendEnd(std::vector<std::uint8_t>& path) {
  AppendNode(path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
}

std::vector<std::uint8_t> VlanNodeBody(std::uint16_t vlanId) {
  return {static_cast<std::uint8_t>(vlanId), static_cast<std::uint8_t>(vlanId >> 8)};
}

void FillSnp(NetworkController::Record<EFI_SIMPLE_NETWORK_PROTOCOL>& record, NetworkController* owner,
             EFI_SIMPLE_NETWORK_MODE* mode) {
  EFI_SIMPLE_NETWORK_PROTOCOL& api = record.api;
  api.Revision = 0x00010000;
  api.Start = NotEmulated<"SimpleNetwork.Start", TPL_CALLBACK>;
  api.Stop = NotEmulated<"SimpleNetwork.Stop", TPL_CALLBACK>;
  api.Initialize = NotEmulated<"SimpleNetwork.Initialize", TPL_CALLBACK>;
  api.Reset = NotEmulated<"SimpleNetwork.Reset", TPL_CALLBACK>;
  api.Shutdown = NotEmulated<"SimpleNetwork.Shutdown", TPL_CALLBACK>;
  api.ReceiveFilters = NotEmulated<"SimpleNetwork.ReceiveFilters", TPL_CALLBACK>;
  api.StationAddress = NotEmulated<"SimpleNetwork.StationAddress", TPL_CALLBACK>;
  api.Statistics = NotEmulated<"SimpleNetwork.Statistics", TPL_CALLBACK>;
  api.MCastIpToMac = NotEmulated<"SimpleNetwork.MCastIpToMac", TPL_CALLBACK>;
  api.NvData = NotEmulated<"SimpleNetwork.NvData", TPL_CALLBACK>;
  api.GetStatus = NotEmulated<"SimpleNetwork.GetStatus", TPL_CALLBACK>;
  api.Transmit = NotEmulated<"SimpleNetwork.Transmit", TPL_CALLBACK>;
  api.Receive = NotEmulated<"SimpleNetwork.Receive", TPL_CALLBACK>;
  api.WaitForPacket = nullptr;
  api.Mode = mode;
  record.signature = kSnpSignature;
  record.owner = owner;
}

EFI_STATUS EFIAPI VlanSet(EFI_VLAN_CONFIG_PROTOCOL* This, UINT16 VlanId, UINT8 Priority) {
  return Serve(
      "VlanConfig.Set", TPL_CALLBACK,
      [&](TraceArgs& a) { a.In("VlanId", TraceKind::Number, VlanId).In("Priority", TraceKind::Number, Priority); },
      [&](Machine&) { return NetworkController::From(This, kVlanSignature).Set(VlanId, Priority); });
}

EFI_STATUS EFIAPI VlanFind(EFI_VLAN_CONFIG_PROTOCOL* This, UINT16* VlanId, UINT16* NumberOfVlan,
                           EFI_VLAN_FIND_DATA** Entries) {
  const void* caller = __builtin_return_address(0);
  return Serve(
      "VlanConfig.Find", TPL_CALLBACK,
      [&](TraceArgs& a) {
        // No VlanId asks for every VLAN.
        if (VlanId != nullptr) {
          a.In("VlanId", TraceKind::Number, *VlanId);
        } else {
          a.In("VlanId", TraceKind::Pointer, VlanId);
        }
        a.Out("NumberOfVlan", TraceKind::Number, NumberOfVlan).Out("Entries", TraceKind::Pointer, Entries);
      },
      [&](Machine&) {
        return NetworkController::From(This, kVlanSignature).Find(VlanId, NumberOfVlan, Entries, caller);
      });
}

EFI_STATUS EFIAPI VlanRemove(EFI_VLAN_CONFIG_PROTOCOL* This, UINT16 VlanId) {
  return Serve(
      "VlanConfig.Remove", TPL_CALLBACK, [&](TraceArgs& a) { a.In("VlanId", TraceKind::Number, VlanId); },
      [&](Machine&) { return NetworkController::From(This, kVlanSignature).Remove(VlanId); });
}

EFI_STATUS EFIAPI MnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
  return Serve(
      "ManagedNetworkServiceBinding.CreateChild", TPL_CALLBACK,
      [&](TraceArgs& a) { a.Out("ChildHandle", TraceKind::Handle, ChildHandle); },
      [&](Machine&) { return NetworkController::From(This, kBindingSignature).CreateChild(ChildHandle); });
}

EFI_STATUS EFIAPI MnpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle) {
  return Serve(
      "ManagedNetworkServiceBinding.DestroyChild", TPL_CALLBACK,
      [&](TraceArgs& a) { a.In("ChildHandle", TraceKind::Handle, ChildHandle); },
      [&](Machine&) { return NetworkController::From(This, kBindingSignature).DestroyChild(ChildHandle); });
}

EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData,
                                 EFI_SIMPLE_NETWORK_MODE* SnpModeData) {
  return Serve("ManagedNetwork.GetModeData", TPL_CALLBACK, [&](Machine&) {
    return NetworkController::From(This, kMnpSignature).GetModeData(MnpConfigData, SnpModeData);
  });
}

EFI_STATUS EFIAPI DriverSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  return Serve(
      "VlanHandleDriver.Supported", TPL_CALLBACK,
      [&](TraceArgs& a) { a.In("Controller", TraceKind::Handle, Controller); },
      [&](Machine&) { return NetworkStack::From(This).VlanDriverSupported(Controller); });
}

EFI_STATUS EFIAPI DriverStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  return Serve(
      "VlanHandleDriver.Start", TPL_CALLBACK, [&](TraceArgs& a) { a.In("Controller", TraceKind::Handle, Controller); },
      [&](Machine&) { return NetworkStack::From(This).VlanDriverStart(Controller); });
}

EFI_STATUS EFIAPI DriverStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
  return Serve(
      "VlanHandleDriver.Stop", TPL_CALLBACK, [&](TraceArgs& a) { a.In("Controller", TraceKind::Handle, Controller); },
      [&](Machine&) { return NetworkStack::From(This).VlanDriverStop(Controller); });
}

void Check(EFI_STATUS status, const char* what) {
  if (EFI_ERROR(status)) {
    // The emulated stack installs on handles of its own: a failure is a mistake of the test.
    std::fprintf(stderr, "network stack: %s failed (0x%llx)\n", what, static_cast<unsigned long long>(status));
    std::abort();
  }
}

std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

}  // namespace

std::u16string VlanStoreName(std::span<const std::uint8_t> mac) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string name;
  for (const std::uint8_t byte : mac) {
    name.push_back(kDigits[byte >> 4]);
    name.push_back(kDigits[byte & 0xF]);
  }
  return name;
}

std::vector<std::uint8_t> EncodeVlanStore(const VlanList& vlans) {
  const VLAN_STORE_HEADER header = {.Version = VLAN_STORE_VERSION, .Count = static_cast<UINT16>(vlans.size())};
  std::vector<std::uint8_t> data(sizeof(header) + vlans.size() * sizeof(VLAN_STORE_ENTRY));
  std::memcpy(data.data(), &header, sizeof(header));
  std::size_t offset = sizeof(header);
  for (const auto& [id, priority] : vlans) {
    const VLAN_STORE_ENTRY entry = {.VlanId = id, .Priority = priority, .Reserved = 0};
    std::memcpy(data.data() + offset, &entry, sizeof(entry));
    offset += sizeof(entry);
  }
  return data;
}

std::optional<VlanList> DecodeVlanStore(std::span<const std::uint8_t> data, std::string* problem) {
  if (data.size() < sizeof(VLAN_STORE_HEADER)) {
    *problem = Format("size %zu is shorter than its %zu-byte header", data.size(), sizeof(VLAN_STORE_HEADER));
    return std::nullopt;
  }
  VLAN_STORE_HEADER header;
  std::memcpy(&header, data.data(), sizeof(header));
  if (header.Version != VLAN_STORE_VERSION) {
    *problem = Format("version %u, expected %u", header.Version, VLAN_STORE_VERSION);
    return std::nullopt;
  }
  const std::size_t body = data.size() - sizeof(header);
  if (body % sizeof(VLAN_STORE_ENTRY) != 0 || body / sizeof(VLAN_STORE_ENTRY) != header.Count) {
    *problem = Format("count %u does not match size %zu (%zu-byte header, %zu-byte entries)", header.Count, data.size(),
                      sizeof(VLAN_STORE_HEADER), sizeof(VLAN_STORE_ENTRY));
    return std::nullopt;
  }
  VlanList vlans;
  for (std::size_t i = 0; i < header.Count; i++) {
    const std::size_t offset = sizeof(header) + i * sizeof(VLAN_STORE_ENTRY);
    VLAN_STORE_ENTRY entry;
    std::memcpy(&entry, data.data() + offset, sizeof(entry));
    const char* wrong = entry.VlanId > MAX_VLAN_ID           ? "VLAN ID above 4094"
                        : entry.Priority > MAX_VLAN_PRIORITY ? "priority above 7"
                        : vlans.contains(entry.VlanId)       ? "VLAN ID listed twice"
                                                             : nullptr;
    if (wrong != nullptr) {
      *problem =
          Format("entry %zu at offset %zu (VLAN %u, priority %u): %s", i, offset, entry.VlanId, entry.Priority, wrong);
      return std::nullopt;
    }
    vlans[entry.VlanId] = entry.Priority;
  }
  return vlans;
}

NetworkController::NetworkController(NetworkStack& stack, std::size_t index, const NetworkControllerOptions& options)
    : stack_(stack), modeDataStatus_(options.modeDataStatus), simpleNetwork_(options.simpleNetwork),
      managedNetwork_(options.managedNetwork) {
  if (options.mac.size() > sizeof(EFI_MAC_ADDRESS)) {
    std::fprintf(stderr, "network stack: a hardware address has at most 32 bytes\n");
    std::abort();
  }
  mode_.State = EfiSimpleNetworkStopped;
  mode_.HwAddressSize = static_cast<UINT32>(options.mac.size());
  mode_.MediaHeaderSize = 14;
  mode_.MaxPacketSize = 1500;
  mode_.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  std::copy(options.mac.begin(), options.mac.end(), mode_.CurrentAddress.Addr);
  std::copy(options.mac.begin(), options.mac.end(), mode_.PermanentAddress.Addr);
  std::fill_n(mode_.BroadcastAddress.Addr, options.mac.size(), 0xFF);
  mode_.IfType = 1;  // Ethernet
  mode_.MediaPresentSupported = TRUE;
  mode_.MediaPresent = TRUE;

  // PciRoot(index)/Pci(0x3,0x0)/MAC(address,1)[/Vlan(id)]
  AppendNode(path_, ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, static_cast<std::uint8_t>(index), 0, 0, 0});
  AppendNode(path_, HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x00, 0x03});
  std::vector<std::uint8_t> macBody(33, 0);
  std::copy(options.mac.begin(), options.mac.end(), macBody.begin());
  macBody[32] = mode_.IfType;
  AppendNode(path_, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, macBody);
  if (options.pathVlanId) {
    AppendNode(path_, MESSAGING_DEVICE_PATH, MSG_VLAN_DP, VlanNodeBody(*options.pathVlanId));
  }
  path_.insert(path_.end(), options.pathTail.begin(), options.pathTail.end());
  AppendEnd(path_);
  if (options.wholePath) path_ = *options.wholePath;

  FillSnp(snpRecord_, this, &mode_);
  vlanRecord_ = {
      .api = {.Set = VlanSet, .Find = VlanFind, .Remove = VlanRemove}, .signature = kVlanSignature, .owner = this};
  bindingRecord_ = {.api = {.CreateChild = MnpCreateChild, .DestroyChild = MnpDestroyChild},
                    .signature = kBindingSignature,
                    .owner = this};
  mnpRecord_ = {.api = {.GetModeData = MnpGetModeData,
                        .Configure = NotEmulated<"ManagedNetwork.Configure", TPL_CALLBACK>,
                        .McastIpToMac = NotEmulated<"ManagedNetwork.McastIpToMac", TPL_CALLBACK>,
                        .Groups = NotEmulated<"ManagedNetwork.Groups", TPL_CALLBACK>,
                        .Transmit = NotEmulated<"ManagedNetwork.Transmit", TPL_CALLBACK>,
                        .Receive = NotEmulated<"ManagedNetwork.Receive", TPL_CALLBACK>,
                        .Cancel = NotEmulated<"ManagedNetwork.Cancel", TPL_CALLBACK>,
                        .Poll = NotEmulated<"ManagedNetwork.Poll", TPL_CALLBACK>},
                .signature = kMnpSignature,
                .owner = this};

  std::vector<std::pair<const EFI_GUID*, void*>> pairs = {{&EFI_DEVICE_PATH_PROTOCOL_GUID, path_.data()},
                                                          {&EFI_VLAN_CONFIG_PROTOCOL_GUID, &vlanRecord_.api}};
  if (simpleNetwork_) {
    pairs.emplace_back(&EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snpRecord_.api);
  }
  if (managedNetwork_) {
    pairs.emplace_back(&EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &bindingRecord_.api);
  }
  Check(stack_.GetMachine().Protocols().InstallMultiple(&handle_, pairs), "installing a controller");
  storeName_ = VlanStoreName(options.mac);
  RestoreVlans();
}

NetworkController::~NetworkController() {
  ProtocolDatabase& db = stack_.GetMachine().Protocols();
  while (!vlanChildren_.empty()) {
    DropVlan(vlanChildren_.begin()->first);
  }
  for (EFI_HANDLE child : mnpChildren_) {
    db.Uninstall(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &mnpRecord_.api);
  }
  if (simpleNetwork_) {
    db.Uninstall(handle_, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snpRecord_.api);
  }
  if (managedNetwork_) {
    db.Uninstall(handle_, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &bindingRecord_.api);
  }
  db.Uninstall(handle_, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &vlanRecord_.api);
  db.Uninstall(handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, path_.data());
}

void NetworkController::Misuse() {
  std::fprintf(stderr, "network stack called through a pointer that is not its protocol\n");
  std::abort();
}

const EFI_DEVICE_PATH_PROTOCOL* NetworkController::DevicePath() const {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path_.data());
}

VlanList NetworkController::Vlans() const {
  VlanList vlans;
  for (const auto& [id, vlan] : vlanChildren_) {
    vlans[id] = vlan.priority;
  }
  return vlans;
}

EFI_HANDLE NetworkController::VlanHandle(std::uint16_t vlanId) const {
  const auto it = vlanChildren_.find(vlanId);
  return it == vlanChildren_.end() ? nullptr : it->second.handle;
}

void NetworkController::Fail(NetworkCall call, EFI_STATUS status, unsigned times) { failures_[call] = {status, times}; }

NetworkController::Saved NetworkController::Save() const {
  Saved saved{mode_, modeDataStatus_, snpRecord_, vlanRecord_, bindingRecord_, mnpRecord_,
              {},    mnpChildren_,    failures_,  calls_,      findReply_};
  for (const auto& [id, vlan] : vlanChildren_) {
    saved.vlanChildren.emplace(id, Saved::Child{vlan.priority, vlan.handle, vlan.path, vlan.snp.get(),
                                                vlan.snp ? std::optional(*vlan.snp) : std::nullopt});
  }
  return saved;
}

bool NetworkController::Restore(const Saved& saved) {
  for (const auto& [id, child] : saved.vlanChildren) {
    const auto now = vlanChildren_.find(id);
    if (now == vlanChildren_.end() || now->second.snp.get() != child.snp) return false;
  }
  // Children made since: the restored handle database no longer holds them.
  std::erase_if(vlanChildren_, [&](const auto& entry) { return !saved.vlanChildren.contains(entry.first); });
  for (const auto& [id, child] : saved.vlanChildren) {
    Vlan& vlan = vlanChildren_.at(id);
    vlan.priority = child.priority;
    vlan.handle = child.handle;
    vlan.path = child.path;
    if (child.snpBytes) *vlan.snp = *child.snpBytes;
  }
  mode_ = saved.mode;
  modeDataStatus_ = saved.modeDataStatus;
  snpRecord_ = saved.snpRecord;
  vlanRecord_ = saved.vlanRecord;
  bindingRecord_ = saved.bindingRecord;
  mnpRecord_ = saved.mnpRecord;
  mnpChildren_ = saved.mnpChildren;
  failures_ = saved.failures;
  calls_ = saved.calls;
  findReply_ = saved.findReply;
  return true;
}

unsigned NetworkController::Calls(NetworkCall call) const {
  const auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

bool NetworkController::Failing(NetworkCall call, EFI_STATUS* status) {
  ++calls_[call];
  auto it = failures_.find(call);
  if (it == failures_.end() || it->second.second == 0) {
    return false;
  }
  --it->second.second;
  *status = it->second.first;
  return true;
}

EFI_STATUS NetworkController::Set(std::uint16_t vlanId, std::uint8_t priority) {
  EFI_STATUS status = EFI_SUCCESS;
  if (Failing(NetworkCall::kSet, &status)) {
    return status;
  }
  if (vlanId > MAX_VLAN_ID || priority > MAX_VLAN_PRIORITY) {
    return EFI_INVALID_PARAMETER;
  }
  auto it = vlanChildren_.find(vlanId);
  if (it != vlanChildren_.end() && it->second.priority == priority) {
    return EFI_SUCCESS;  // nothing changes, nothing to store
  }
  // Stored first: a refused write leaves the VLANs as they were.
  VlanList next = Vlans();
  next[vlanId] = priority;
  status = StoreVlans(next);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (it != vlanChildren_.end()) {
    it->second.priority = priority;  // an existing VLAN takes the new priority
  } else if (const EFI_STATUS added = AddVlan(vlanId, priority); EFI_ERROR(added)) {
    StoreVlans(Vlans());  // the VLAN that could not be made is not kept
    return added;
  }
  return EFI_SUCCESS;
}

EFI_STATUS NetworkController::AddVlan(std::uint16_t vlanId, std::uint8_t priority) {
  // The VLAN's path is the controller's with a VLAN node before its end; a controller path that
  // cannot be measured gives none.
  const std::optional<std::size_t> size = DevicePathSize(DevicePath());
  if (!size) return EFI_DEVICE_ERROR;
  Vlan& vlan = vlanChildren_[vlanId];
  vlan.priority = priority;
  vlan.path.assign(path_.begin(), path_.begin() + static_cast<std::ptrdiff_t>(*size - END_DEVICE_PATH_LENGTH));
  AppendNode(vlan.path, MESSAGING_DEVICE_PATH, MSG_VLAN_DP, VlanNodeBody(vlanId));
  AppendEnd(vlan.path);
  vlan.snp = std::make_unique<Record<EFI_SIMPLE_NETWORK_PROTOCOL>>();
  FillSnp(*vlan.snp, this, &mode_);
  // Another handle may have that path already.
  const EFI_STATUS status = stack_.GetMachine().Protocols().InstallMultiple(
      &vlan.handle,
      {{&EFI_DEVICE_PATH_PROTOCOL_GUID, vlan.path.data()}, {&EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &vlan.snp->api}});
  if (EFI_ERROR(status)) vlanChildren_.erase(vlanId);
  return status;
}

EFI_STATUS NetworkController::StoreVlans(const VlanList& vlans) {
  if (storeName_.empty()) {
    return EFI_SUCCESS;
  }
  VariableStore& store = stack_.GetMachine().Variables();
  if (vlans.empty()) {
    const EFI_STATUS status = store.SetVariable(storeName_.c_str(), &VLAN_STORE_VARIABLE_GUID, 0, 0, nullptr);
    return status == EFI_NOT_FOUND ? EFI_SUCCESS : status;  // already gone is what was asked
  }
  const std::vector<std::uint8_t> data = EncodeVlanStore(vlans);
  return store.SetVariable(storeName_.c_str(), &VLAN_STORE_VARIABLE_GUID, VLAN_STORE_ATTRIBUTES, data.size(),
                           data.data());
}

void NetworkController::RestoreVlans() {
  if (storeName_.empty()) {
    return;
  }
  const VariableStore::Variable* variable = stack_.GetMachine().Variables().Find(storeName_, VLAN_STORE_VARIABLE_GUID);
  if (variable == nullptr) {
    return;
  }
  std::string problem;
  const std::optional<VlanList> vlans = DecodeVlanStore(variable->data, &problem);
  if (!vlans) {
    // Left in place: the next change of this controller's VLANs writes a good list over it.
    std::fprintf(stderr, "network stack: stored VLAN list %s ignored: %s\n", Narrow(storeName_).c_str(),
                 problem.c_str());
    return;
  }
  for (const auto& [id, priority] : *vlans) {
    AddVlan(id, priority);
  }
}

EFI_STATUS NetworkController::Find(const std::uint16_t* vlanId, std::uint16_t* count, EFI_VLAN_FIND_DATA** entries,
                                   const void* caller) {
  EFI_STATUS status = EFI_SUCCESS;
  if (Failing(NetworkCall::kFind, &status)) {
    return status;
  }
  if (count == nullptr || entries == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_VLAN_FIND_DATA> found;
  if (findReply_) {
    found = findReply_->entries;
  } else {
    for (const auto& [id, vlan] : vlanChildren_) {
      if (vlanId == nullptr || *vlanId == id) {
        found.push_back({.VlanId = id, .Priority = vlan.priority});
      }
    }
  }
  const std::uint16_t reported =
      findReply_ && findReply_->count ? *findReply_->count : static_cast<std::uint16_t>(found.size());
  *count = reported;
  *entries = nullptr;
  if (findReply_ && (findReply_->nullEntries || EFI_ERROR(findReply_->status))) {
    return findReply_->status;
  }
  if (found.empty()) {
    return EFI_NOT_FOUND;
  }
  void* buffer = nullptr;
  if (EFI_ERROR(stack_.GetMachine().Pool().Allocate(EfiBootServicesData, found.size() * sizeof(EFI_VLAN_FIND_DATA),
                                                    caller, &buffer))) {
    *count = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(buffer, found.data(), found.size() * sizeof(EFI_VLAN_FIND_DATA));
  *entries = static_cast<EFI_VLAN_FIND_DATA*>(buffer);
  return findReply_ ? findReply_->status : EFI_SUCCESS;
}

void NetworkController::DropVlan(std::uint16_t vlanId) {
  auto it = vlanChildren_.find(vlanId);
  // A driver started on the VLAN is stopped by the uninstall.
  stack_.GetMachine().Protocols().UninstallMultiple(it->second.handle,
                                                    {{&EFI_DEVICE_PATH_PROTOCOL_GUID, it->second.path.data()},
                                                     {&EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &it->second.snp->api}});
  vlanChildren_.erase(it);
}

EFI_STATUS NetworkController::Remove(std::uint16_t vlanId) {
  EFI_STATUS status = EFI_SUCCESS;
  if (Failing(NetworkCall::kRemove, &status)) {
    return status;
  }
  if (vlanId > MAX_VLAN_ID) {
    return EFI_INVALID_PARAMETER;
  }
  if (!vlanChildren_.contains(vlanId)) {
    return EFI_NOT_FOUND;
  }
  VlanList next = Vlans();
  next.erase(vlanId);
  status = StoreVlans(next);
  if (EFI_ERROR(status)) {
    return status;
  }
  DropVlan(vlanId);
  return EFI_SUCCESS;
}

EFI_STATUS NetworkController::CreateChild(EFI_HANDLE* child) {
  EFI_STATUS status = EFI_SUCCESS;
  if (Failing(NetworkCall::kCreateChild, &status)) {
    return status;
  }
  if (child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  status = stack_.GetMachine().Protocols().Install(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &mnpRecord_.api);
  if (!EFI_ERROR(status)) {
    mnpChildren_.push_back(*child);
  }
  return status;
}

EFI_STATUS NetworkController::DestroyChild(EFI_HANDLE child) {
  auto it = std::find(mnpChildren_.begin(), mnpChildren_.end(), child);
  if (it == mnpChildren_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  mnpChildren_.erase(it);
  return stack_.GetMachine().Protocols().Uninstall(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &mnpRecord_.api);
}

EFI_STATUS NetworkController::GetModeData(EFI_MANAGED_NETWORK_CONFIG_DATA* config, EFI_SIMPLE_NETWORK_MODE* mode) {
  EFI_STATUS status = EFI_SUCCESS;
  if (Failing(NetworkCall::kGetModeData, &status)) {
    return status;
  }
  if (config != nullptr) {
    *config = {};
  }
  if (mode != nullptr) {
    *mode = mode_;
  }
  return modeDataStatus_;
}

NetworkStack::Saved NetworkStack::Save() const {
  Saved saved{controllers_.size(), bound_, {}};
  for (const std::unique_ptr<NetworkController>& controller : controllers_) saved.states.push_back(controller->Save());
  return saved;
}

bool NetworkStack::Restore(const Saved& saved) {
  if (controllers_.size() < saved.controllers) return false;
  controllers_.resize(saved.controllers);
  for (std::size_t n = 0; n < saved.controllers; n++) {
    if (!controllers_[n]->Restore(saved.states[n])) return false;
  }
  bound_ = saved.bound;
  return true;
}

NetworkStack::NetworkStack(Machine& machine) : machine_(machine) {
  binding_ = {.api = {.Supported = DriverSupported,
                      .Start = DriverStart,
                      .Stop = DriverStop,
                      .Version = 0x10,
                      .ImageHandle = nullptr,
                      .DriverBindingHandle = nullptr},
              .signature = kDriverSignature,
              .owner = this};
  Check(machine_.Protocols().Install(&driverHandle_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_.api),
        "installing the VLAN-handle driver");
  binding_.api.ImageHandle = driverHandle_;
  binding_.api.DriverBindingHandle = driverHandle_;
}

NetworkStack::~NetworkStack() {
  controllers_.clear();
  machine_.Protocols().Uninstall(driverHandle_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_.api);
}

NetworkController& NetworkStack::AddController(const NetworkControllerOptions& options) {
  controllers_.push_back(std::make_unique<NetworkController>(*this, controllers_.size(), options));
  return *controllers_.back();
}

bool NetworkStack::Bound(EFI_HANDLE handle) const { return std::ranges::find(bound_, handle) != bound_.end(); }

NetworkStack& NetworkStack::From(const EFI_DRIVER_BINDING_PROTOCOL* binding) {
  NetworkStack* owner = BindingRecord::OwnerOf(binding, kDriverSignature);
  if (owner == nullptr) {
    std::fprintf(stderr, "VLAN-handle driver called through a pointer that is not its binding\n");
    std::abort();
  }
  return *owner;
}

EFI_STATUS NetworkStack::VlanDriverSupported(EFI_HANDLE controller) {
  for (const auto& owner : controllers_) {
    for (const auto& [id, vlan] : owner->Vlans()) {
      if (owner->VlanHandle(id) == controller) {
        return Bound(controller) ? EFI_ALREADY_STARTED : EFI_SUCCESS;
      }
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS NetworkStack::VlanDriverStart(EFI_HANDLE controller) {
  void* snp = nullptr;
  const EFI_STATUS status = machine_.Protocols().Open(controller, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snp,
                                                      driverHandle_, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(status)) {
    bound_.push_back(controller);
  }
  return status;
}

EFI_STATUS NetworkStack::VlanDriverStop(EFI_HANDLE controller) {
  std::erase(bound_, controller);
  return machine_.Protocols().Close(controller, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, driverHandle_, controller);
}

}  // namespace zema
