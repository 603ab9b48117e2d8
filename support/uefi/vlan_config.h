// EFI_VLAN_CONFIG_PROTOCOL: the 802.1Q VLANs of a network controller.
#pragma once

#include "base.h"

inline constexpr EFI_GUID EFI_VLAN_CONFIG_PROTOCOL_GUID =
    EFI_GUID_INIT(0x9E23D768, 0xD2F3, 0x4366, 0x9F, 0xC3, 0x3A, 0x7A, 0xBA, 0x86, 0x43, 0x74);

// The highest VLAN ID and priority a VLAN can have.
#define MAX_VLAN_ID 4094
#define MAX_VLAN_PRIORITY 7

struct EFI_VLAN_FIND_DATA {
  UINT16 VlanId;
  UINT8 Priority;
};
static_assert(sizeof(EFI_VLAN_FIND_DATA) == 4 && offsetof(EFI_VLAN_FIND_DATA, Priority) == 2);

// Device-path node of a VLAN.
#pragma pack(push, 1)
struct VLAN_DEVICE_PATH {
  UINT8 Type;       // MESSAGING_DEVICE_PATH
  UINT8 SubType;    // MSG_VLAN_DP
  UINT8 Length[2];  // 6
  UINT16 VlanId;
};
#pragma pack(pop)
static_assert(sizeof(VLAN_DEVICE_PATH) == 6 && offsetof(VLAN_DEVICE_PATH, VlanId) == 4);

struct EFI_VLAN_CONFIG_PROTOCOL {
  EFI_STATUS(EFIAPI* Set)(EFI_VLAN_CONFIG_PROTOCOL* This, UINT16 VlanId, UINT8 Priority);
  // VlanId null: every VLAN. Entries is pool memory the caller frees.
  EFI_STATUS(EFIAPI* Find)
  (EFI_VLAN_CONFIG_PROTOCOL* This, UINT16* VlanId, UINT16* NumberOfVlan, EFI_VLAN_FIND_DATA** Entries);
  EFI_STATUS(EFIAPI* Remove)(EFI_VLAN_CONFIG_PROTOCOL* This, UINT16 VlanId);
};
static_assert(offsetof(EFI_VLAN_CONFIG_PROTOCOL, Remove) == 16 && sizeof(EFI_VLAN_CONFIG_PROTOCOL) == 24);
