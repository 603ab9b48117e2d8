#include "network_layer.h"

#include "support/memory.h"

namespace {

constexpr UINTN VlanCapacity = 4;

EFI_BOOT_SERVICES* Services;
EFI_VLAN_FIND_DATA Vlans[VlanCapacity];
UINTN VlanCount;
UINTN FindCalls;

#pragma pack(push, 1)
struct MAC_NODE {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
};
struct CONTROLLER_PATH {
  EFI_DEVICE_PATH_PROTOCOL VendorHeader;
  EFI_GUID VendorGuid;
  MAC_NODE Mac;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(MAC_NODE) == 37 && sizeof(CONTROLLER_PATH) == 20 + 37 + 4);

CONTROLLER_PATH Path = {
    .VendorHeader = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {20, 0}},
    .VendorGuid = EFI_GUID_INIT(0x2B7F3C91, 0x5E0A, 0x4C6D, 0x8F, 0x14, 0x6A, 0x93, 0xD2, 0x07, 0xB5, 0x3E),
    .Mac = {.Header = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, {sizeof(MAC_NODE), 0}}, .MacAddress = {}, .IfType = 1},
    .End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};

EFI_SIMPLE_NETWORK_MODE Mode;
EFI_SIMPLE_NETWORK_PROTOCOL SimpleNetwork;  // only Mode is set: the driver reads nothing else

UINTN IndexOf(UINT16 VlanId) {
  UINTN Index = 0;
  while (Index < VlanCount && Vlans[Index].VlanId != VlanId) {
    Index++;
  }
  return Index;
}

EFI_STATUS EFIAPI LayerSet(EFI_VLAN_CONFIG_PROTOCOL*, UINT16 VlanId, UINT8 Priority) {
  if (VlanId > MAX_VLAN_ID || Priority > MAX_VLAN_PRIORITY) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Index = IndexOf(VlanId);
  if (Index == VlanCapacity) {
    return EFI_OUT_OF_RESOURCES;
  }
  VlanCount += Index == VlanCount ? 1 : 0;
  Vlans[Index] = {VlanId, Priority};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LayerFind(EFI_VLAN_CONFIG_PROTOCOL*, UINT16* VlanId, UINT16* NumberOfVlan,
                            EFI_VLAN_FIND_DATA** Entries) {
  FindCalls++;
  if (NumberOfVlan == nullptr || Entries == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN First = VlanId != nullptr ? IndexOf(*VlanId) : 0;
  const UINTN Count = VlanId != nullptr ? (First < VlanCount ? 1 : 0) : VlanCount;
  *NumberOfVlan = static_cast<UINT16>(Count);
  *Entries = nullptr;
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  const EFI_STATUS Status = Services->AllocatePool(EfiBootServicesData, Count * sizeof(EFI_VLAN_FIND_DATA),
                                                   reinterpret_cast<VOID**>(Entries));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  MemCopy(*Entries, &Vlans[First], Count * sizeof(EFI_VLAN_FIND_DATA));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LayerRemove(EFI_VLAN_CONFIG_PROTOCOL*, UINT16 VlanId) {
  const UINTN Index = IndexOf(VlanId);
  if (Index == VlanCount) {
    return EFI_NOT_FOUND;
  }
  Vlans[Index] = Vlans[--VlanCount];
  return EFI_SUCCESS;
}

extern const EFI_VLAN_CONFIG_PROTOCOL LayerVlanConfig;

}  // namespace

EFI_STATUS InstallNetworkController(EFI_BOOT_SERVICES* BootServices, EFI_HANDLE* Controller) {
  Services = BootServices;
  MemCopy(Path.Mac.MacAddress.Addr, NETWORK_MAC, sizeof(NETWORK_MAC));
  MemZero(&Mode, sizeof(Mode));
  Mode.HwAddressSize = sizeof(NETWORK_MAC);
  MemCopy(Mode.CurrentAddress.Addr, NETWORK_MAC, sizeof(NETWORK_MAC));
  MemCopy(Mode.PermanentAddress.Addr, NETWORK_MAC, sizeof(NETWORK_MAC));
  MemZero(&SimpleNetwork, sizeof(SimpleNetwork));
  SimpleNetwork.Mode = &Mode;
  *Controller = nullptr;
  return BootServices->InstallMultipleProtocolInterfaces(
      Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &SimpleNetwork,
      &EFI_VLAN_CONFIG_PROTOCOL_GUID, const_cast<EFI_VLAN_CONFIG_PROTOCOL*>(&LayerVlanConfig), nullptr);
}

EFI_STATUS NetworkSetVlan(UINT16 VlanId, UINT8 Priority) { return LayerSet(nullptr, VlanId, Priority); }

UINTN NetworkFindCalls() { return FindCalls; }

VOID NetworkMacText(CHAR16* Text) {
  for (UINTN Index = 0; Index < sizeof(NETWORK_MAC); Index++) {
    Text[2 * Index] = static_cast<CHAR16>("0123456789ABCDEF"[NETWORK_MAC[Index] >> 4]);
    Text[2 * Index + 1] = static_cast<CHAR16>("0123456789ABCDEF"[NETWORK_MAC[Index] & 0xF]);
  }
  Text[2 * sizeof(NETWORK_MAC)] = 0;
}

namespace {

const EFI_VLAN_CONFIG_PROTOCOL LayerVlanConfig = {
    .Set = LayerSet,
    .Find = LayerFind,
    .Remove = LayerRemove,
};

}  // namespace
