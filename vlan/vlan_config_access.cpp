// The form handlers of a controller's VLAN form: the store's values for the browser, and the
// add, remove and enter actions turned into calls of the controller's VLAN protocol.
#include "support/config_string.h"
#include "support/config_table.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/startup.h"
#include "support/strings.h"
#include "vlan/vlan_driver.h"

namespace {

// Stands in VlanId until the browser's values are read: no VLAN has this ID.
constexpr UINT16 VLAN_ID_UNREAD = 0xFFFF;

// The handle of the VLAN child with VlanId below the controller, or null.
EFI_HANDLE FindVlanHandle(VLAN_CONTROLLER_RECORD* Record, UINT16 VlanId) {
  EFI_DEVICE_PATH_PROTOCOL* ControllerPath = HandleDevicePath(Record->ControllerHandle);
  if (ControllerPath == nullptr) {
    return nullptr;
  }
  const VLAN_DEVICE_PATH Node = {
      .Type = MESSAGING_DEVICE_PATH, .SubType = MSG_VLAN_DP, .Length = {sizeof(VLAN_DEVICE_PATH), 0}, .VlanId = VlanId};
  EFI_DEVICE_PATH_PROTOCOL* Path =
      DevicePathUtilApi->AppendDeviceNode(ControllerPath, reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL*>(&Node));
  if (Path == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL* Remaining = Path;
  EFI_HANDLE Found = nullptr;
  const EFI_STATUS Status = ModuleBootServices->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &Remaining, &Found);
  // Only a handle whose own path is the whole path is the VLAN's.
  const BOOLEAN Exact = !EFI_ERROR(Status) && Remaining->Type == END_DEVICE_PATH_TYPE &&
                        Remaining->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
  PoolFree(Path);
  return Exact ? Found : nullptr;
}

VOID Reconnect(EFI_HANDLE Handle) { ModuleBootServices->ConnectController(Handle, nullptr, nullptr, TRUE); }

// Refreshes the list and moves each removal mark to the new position of its VLAN; marks of
// VLANs no longer listed are dropped.
VOID RefreshKeepingMarks(VLAN_CONTROLLER_RECORD* Record, VLAN_NV_DATA* Image) {
  UINT16 OldIds[MAX_LISTED_VLANS];
  const UINT16 OldCount = Record->VlanCount;
  MemCopy(OldIds, Record->VlanIds, sizeof(OldIds));
  UINT8 OldMarks[MAX_LISTED_VLANS];
  MemCopy(OldMarks, Image->RemoveMarks, sizeof(OldMarks));
  RefreshVlanList(Record);
  MemZero(Image->RemoveMarks, sizeof(Image->RemoveMarks));
  for (UINTN New = 0; New < Record->VlanCount; New++) {
    for (UINTN Old = 0; Old < OldCount; Old++) {
      if (OldIds[Old] == Record->VlanIds[New]) {
        Image->RemoveMarks[New] = OldMarks[Old];
        break;
      }
    }
  }
}

VOID AddVlan(VLAN_CONTROLLER_RECORD* Record, VLAN_NV_DATA* Image) {
  // Without the browser's values there is no VLAN the user asked for.
  if (Image->VlanId != VLAN_ID_UNREAD) {
    Record->VlanConfig->Set(Record->VlanConfig, Image->VlanId, Image->Priority);
    RefreshKeepingMarks(Record, Image);
    EFI_HANDLE Vlan = FindVlanHandle(Record, Image->VlanId);
    Reconnect(Vlan != nullptr ? Vlan : Record->ControllerHandle);
  }
  Image->VlanId = 0;
  Image->Priority = 0;
}

VOID RemoveVlans(VLAN_CONTROLLER_RECORD* Record, VLAN_NV_DATA* Image) {
  for (UINTN Index = 0; Index < Record->VlanCount; Index++) {
    if (Image->RemoveMarks[Index] != 0) {
      Record->VlanConfig->Remove(Record->VlanConfig, Record->VlanIds[Index]);
    }
  }
  RefreshVlanList(Record);
  if (Record->VlanCount == 0) {
    Reconnect(Record->ControllerHandle);
  }
  MemZero(Image->RemoveMarks, sizeof(Image->RemoveMarks));
}

}  // namespace

EFI_STATUS EFIAPI VlanExtractConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This, CONST CHAR16* Request,
                                    EFI_STRING* Progress, EFI_STRING* Results) {
  VLAN_CONTROLLER_RECORD* Record = RecordFromConfigAccess(This);
  if (Record == nullptr || Progress == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = const_cast<EFI_STRING>(Request);
  if (Request != nullptr && !ConfigHeaderMatches(Request, &VLAN_FORMSET_GUID, VLAN_STORE_NAME)) {
    return EFI_NOT_FOUND;
  }
  // The driver keeps no values: every question reads 0.
  UINT8 Image[sizeof(VLAN_NV_DATA)];
  MemZero(Image, sizeof(Image));
  const BOOLEAN WholeStore = Request == nullptr || Utf16Find(Request, u"OFFSET") == nullptr;
  CHAR16* Built = nullptr;
  if (WholeStore) {
    Built = BuildStoreRequest(&VLAN_FORMSET_GUID, VLAN_STORE_NAME, Record->ChildHandle, sizeof(Image));
    if (Built == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  const EFI_STATUS Status = ConfigRoutingApi->BlockToConfig(ConfigRoutingApi, WholeStore ? Built : Request, Image,
                                                            sizeof(Image), Results, Progress);
  if (Built != nullptr) {
    PoolFree(Built);
  }
  if (Request == nullptr) {
    *Progress = nullptr;
  } else if (WholeStore) {
    *Progress = const_cast<EFI_STRING>(Request + Utf16Length(Request));
  }
  return Status;
}

EFI_STATUS EFIAPI VlanRouteConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This, CONST CHAR16* Configuration,
                                  EFI_STRING* Progress) {
  if (RecordFromConfigAccess(This) == nullptr || Configuration == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = const_cast<EFI_STRING>(Configuration);
  if (!ConfigHeaderMatches(Configuration, &VLAN_FORMSET_GUID, VLAN_STORE_NAME)) {
    return EFI_NOT_FOUND;
  }
  // Nothing is stored: VLANs change only through the form's actions.
  *Progress = const_cast<EFI_STRING>(Configuration + Utf16Length(Configuration));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VlanCallback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                               EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE*,
                               EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN || Action == EFI_BROWSER_ACTION_FORM_CLOSE) {
    return EFI_SUCCESS;
  }
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) {
    return EFI_UNSUPPORTED;
  }
  VLAN_CONTROLLER_RECORD* Record = RecordFromConfigAccess(This);
  const BOOLEAN Acts = Action == EFI_BROWSER_ACTION_CHANGED && (QuestionId == QID_ADD || QuestionId == QID_REMOVE);
  // An action answers through ActionRequest: without it nothing may change.
  if (Record == nullptr || (Acts && ActionRequest == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  auto* Image = static_cast<VLAN_NV_DATA*>(PoolAllocZeroed(sizeof(VLAN_NV_DATA)));
  if (Image == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Image->VlanId = VLAN_ID_UNREAD;
  ReadBrowserBlock(&VLAN_FORMSET_GUID, VLAN_STORE_NAME, sizeof(VLAN_NV_DATA), reinterpret_cast<UINT8*>(Image));
  if (Action == EFI_BROWSER_ACTION_CHANGING && QuestionId == QID_ENTER) {
    RefreshKeepingMarks(Record, Image);
  } else if (Acts) {
    if (QuestionId == QID_ADD) {
      AddVlan(Record, Image);
    } else {
      RemoveVlans(Record, Image);
    }
    *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
  }
  if (Image->VlanId == VLAN_ID_UNREAD) {
    Image->VlanId = 0;
  }
  WriteBrowserBlock(&VLAN_FORMSET_GUID, VLAN_STORE_NAME, sizeof(VLAN_NV_DATA), reinterpret_cast<const UINT8*>(Image));
  PoolFree(Image);
  return EFI_SUCCESS;
}
