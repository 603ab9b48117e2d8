// The VLAN driver's per-controller record and the routines its files share.
#pragma once

#include "support/uefi/uefi.h"
#include "vlan/vlan_form.h"
#include "vlan/vlan_public.h"

constexpr UINT32 VLAN_CONTROLLER_SIGNATURE = 0x44504356;  // "VCPD"

struct VLAN_CONTROLLER_RECORD {
  UINT32 Signature;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_HII_HANDLE HiiHandle;
  EFI_HANDLE ChildHandle;
  EFI_DEVICE_PATH_PROTOCOL* ChildDevicePath;  // owned
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE AgentHandle;
  EFI_DEVICE_PATH_PROTOCOL* ParentDevicePath;  // the controller's own
  EFI_VLAN_CONFIG_PROTOCOL* VlanConfig;
  CHAR16* MacText;  // owned
  UINT16 VlanCount;
  UINT16 VlanIds[MAX_LISTED_VLANS];
};
static_assert(offsetof(VLAN_CONTROLLER_RECORD, ConfigAccess) == 8);
static_assert(offsetof(VLAN_CONTROLLER_RECORD, HiiHandle) == 32);
static_assert(offsetof(VLAN_CONTROLLER_RECORD, MacText) == 88);
static_assert(offsetof(VLAN_CONTROLLER_RECORD, VlanCount) == 96 && offsetof(VLAN_CONTROLLER_RECORD, VlanIds) == 98);
static_assert(sizeof(VLAN_CONTROLLER_RECORD) == 304);

// The record whose ConfigAccess member this is; null for anything else.
VLAN_CONTROLLER_RECORD* RecordFromConfigAccess(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This);

// Creates the form child: its device path, the configuration access, the package list, the title.
EFI_STATUS CreateVlanForm(VLAN_CONTROLLER_RECORD* Record);
// Removes what CreateVlanForm made, as far as it got.
EFI_STATUS DestroyVlanForm(VLAN_CONTROLLER_RECORD* Record);
// Lists the controller's VLANs on the form and in the record.
VOID RefreshVlanList(VLAN_CONTROLLER_RECORD* Record);

// The form handlers (vlan_config_access.cpp).
EFI_STATUS EFIAPI VlanExtractConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This, CONST CHAR16* Request,
                                    EFI_STRING* Progress, EFI_STRING* Results);
EFI_STATUS EFIAPI VlanRouteConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This, CONST CHAR16* Configuration,
                                  EFI_STRING* Progress);
EFI_STATUS EFIAPI VlanCallback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                               EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                               EFI_BROWSER_ACTION_REQUEST* ActionRequest);

// The component-name instances (vlan_names.cpp).
extern const EFI_COMPONENT_NAME_PROTOCOL VlanComponentName;
extern const EFI_COMPONENT_NAME2_PROTOCOL VlanComponentName2;
