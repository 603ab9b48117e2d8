// vlan_config_driver: the entry routine, the driver binding, the form child of each managed
// controller and the image's unload routine.
#include "vlan/vlan_driver.h"

#include "support/byte_view.h"
#include "support/config_string.h"
#include "support/config_table.h"
#include "support/hii_strings.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/print.h"
#include "support/startup.h"
#include "support/strings.h"

namespace {

EFI_STATUS EFIAPI VlanSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI VlanStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI VlanStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                           EFI_HANDLE* ChildHandleBuffer);
EFI_STATUS EFIAPI UnloadVlanDriver(EFI_HANDLE ImageHandle);

extern EFI_DRIVER_BINDING_PROTOCOL VlanDriverBinding;
extern const VLAN_CONTROLLER_RECORD VlanRecordTemplate;

#pragma pack(push, 1)
struct VLAN_VENDOR_NODE {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
#pragma pack(pop)
static_assert(sizeof(VLAN_VENDOR_NODE) == 20);

constexpr VLAN_VENDOR_NODE VLAN_CHILD_NODE = {
    .Header = {.Type = HARDWARE_DEVICE_PATH, .SubType = HW_VENDOR_DP, .Length = {sizeof(VLAN_VENDOR_NODE), 0}},
    .Guid = VLAN_FORMSET_GUID,
};

constexpr UINTN TITLE_CHARS = 91;

UINT64 DevicePathNodeLength(CONST UINT8* Node) { return LoadU16(Node + 2); }

// The controller's current address through the first of the three ways that works.
EFI_STATUS FindControllerMode(VLAN_CONTROLLER_RECORD* Record, EFI_SIMPLE_NETWORK_MODE* Mode) {
  EFI_BOOT_SERVICES* Bs = ModuleBootServices;
  EFI_SIMPLE_NETWORK_PROTOCOL* Snp = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(Record->ControllerHandle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, (VOID**)&Snp);
  if (EFI_ERROR(Status)) {
    EFI_DEVICE_PATH_PROTOCOL* Path = HandleDevicePath(Record->ControllerHandle);
    EFI_HANDLE Found = nullptr;
    if (Path != nullptr && !EFI_ERROR(Bs->LocateDevicePath(&EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &Path, &Found))) {
      Status = Bs->HandleProtocol(Found, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, (VOID**)&Snp);
    }
  }
  if (!EFI_ERROR(Status) && Snp != nullptr && Snp->Mode != nullptr) {
    MemCopy(Mode, Snp->Mode, sizeof(*Mode));
    return EFI_SUCCESS;
  }
  EFI_SERVICE_BINDING_PROTOCOL* Binding = nullptr;
  Status = Bs->HandleProtocol(Record->ControllerHandle, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                              (VOID**)&Binding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE Child = nullptr;
  Status = Binding->CreateChild(Binding, &Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_MANAGED_NETWORK_PROTOCOL* Mnp = nullptr;
  Status = Bs->HandleProtocol(Child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, (VOID**)&Mnp);
  if (!EFI_ERROR(Status)) {
    Status = Mnp->GetModeData(Mnp, nullptr, Mode);
  }
  Binding->DestroyChild(Binding, Child);
  // An unconfigured managed network still reports the mode of its controller.
  return Status == EFI_NOT_STARTED ? EFI_SUCCESS : Status;
}

// The address in upper-case hex, then "\" and the VLAN ID in four hex digits when the
// controller's path holds a VLAN node with a non-zero ID.
EFI_STATUS BuildMacText(VLAN_CONTROLLER_RECORD* Record, CONST EFI_SIMPLE_NETWORK_MODE* Mode) {
  UINTN AddressSize = Mode->HwAddressSize;
  if (AddressSize > sizeof(Mode->CurrentAddress.Addr)) {
    AddressSize = sizeof(Mode->CurrentAddress.Addr);
  }
  const UINTN Units = 2 * AddressSize + 6;
  CHAR16* Text = static_cast<CHAR16*>(PoolAllocZeroed(Units * sizeof(CHAR16)));
  if (Text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Used = 0;
  for (UINTN Index = 0; Index < AddressSize; Index++) {
    ValueToUnicode(Text + Used, (Units - Used) * sizeof(CHAR16), PF_HEX | PF_ZERO, Mode->CurrentAddress.Addr[Index], 2);
    Used += 2;
  }
  CONST EFI_DEVICE_PATH_PROTOCOL* Path = HandleDevicePath(Record->ControllerHandle);
  if (Path != nullptr) {
    // The walk stops at the end node, and at a node shorter than its header, which cannot be stepped over.
    const BYTE_VIEW Nodes = BYTE_VIEW::Unsized(Path);
    const auto Visit = [&](UINT64 At, UINT64 Length) -> BOOLEAN {
      const BYTE_VIEW Node{Nodes.Base + At, Length};
      const UINT8 Type = Node.Base[0];
      const UINT8 SubType = Node.Base[1];
      // A VLAN node too short for its ID is not one: it is stepped over like any other node.
      UINT16 VlanId = 0;
      if (Type != MESSAGING_DEVICE_PATH || SubType != MSG_VLAN_DP ||
          !Node.ReadU16(offsetof(VLAN_DEVICE_PATH, VlanId), &VlanId)) {
        return Type == END_DEVICE_PATH_TYPE && SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
      }
      if (VlanId != 0) {
        Text[Used++] = u'\\';
        ValueToUnicode(Text + Used, (Units - Used) * sizeof(CHAR16), PF_HEX | PF_ZERO, VlanId, 4);
        Used += 4;
      }
      return TRUE;
    };
    Nodes.WalkRecords(0, sizeof(EFI_DEVICE_PATH_PROTOCOL), DevicePathNodeLength, Visit);
  }
  Text[Used] = 0;
  Record->MacText = Text;
  return EFI_SUCCESS;
}

// Takes the child's protocols away again; the child's path goes with them.
EFI_STATUS RemoveChild(VLAN_CONTROLLER_RECORD* Record) {
  EFI_STATUS Status = ModuleBootServices->UninstallMultipleProtocolInterfaces(
      Record->ChildHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Record->ChildDevicePath,
      &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &Record->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Record->ChildHandle = nullptr;
  PoolFree(Record->ChildDevicePath);
  Record->ChildDevicePath = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS OpenByChild(VLAN_CONTROLLER_RECORD* Record) {
  VOID* Interface = nullptr;
  return ModuleBootServices->OpenProtocol(Record->ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &Interface,
                                          Record->AgentHandle, Record->ChildHandle,
                                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

EFI_STATUS EFIAPI VlanSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* Interface = nullptr;
  EFI_STATUS Status =
      ModuleBootServices->OpenProtocol(ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &Interface,
                                       This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    ModuleBootServices->CloseProtocol(ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, This->DriverBindingHandle,
                                      ControllerHandle);
  }
  return Status;
}

EFI_STATUS EFIAPI VlanStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL*) {
  EFI_BOOT_SERVICES* Bs = ModuleBootServices;
  EFI_HANDLE Agent = This->DriverBindingHandle;
  VOID* Marker = nullptr;
  if (!EFI_ERROR(Bs->OpenProtocol(ControllerHandle, &VLAN_DRIVER_ID_GUID, &Marker, Agent, ControllerHandle,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }
  EFI_VLAN_CONFIG_PROTOCOL* VlanConfig = nullptr;
  EFI_STATUS Status = Bs->OpenProtocol(ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, (VOID**)&VlanConfig, Agent,
                                       ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VLAN_CONTROLLER_RECORD* Record = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* ParentPath = nullptr;
  Status = Bs->OpenProtocol(ControllerHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID**)&ParentPath, Agent,
                            ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    Record = static_cast<VLAN_CONTROLLER_RECORD*>(PoolAllocCopy(sizeof(VlanRecordTemplate), &VlanRecordTemplate));
    Status = Record == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    Record->AgentHandle = Agent;
    Record->ControllerHandle = ControllerHandle;
    Record->VlanConfig = VlanConfig;
    Record->ParentDevicePath = ParentPath;
    Status = CreateVlanForm(Record);
  }
  if (!EFI_ERROR(Status)) {
    Status = Bs->InstallMultipleProtocolInterfaces(&ControllerHandle, &VLAN_DRIVER_ID_GUID, Record, nullptr);
    if (!EFI_ERROR(Status)) {
      return EFI_SUCCESS;
    }
  }
  Bs->CloseProtocol(ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, Agent, ControllerHandle);
  Bs->CloseProtocol(ControllerHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Agent, ControllerHandle);
  if (Record != nullptr) {
    DestroyVlanForm(Record);
    PoolFree(Record);
  }
  return Status;
}

EFI_STATUS EFIAPI VlanStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                           EFI_HANDLE* ChildHandleBuffer) {
  EFI_BOOT_SERVICES* Bs = ModuleBootServices;
  VOID* Marker = nullptr;
  EFI_STATUS Status = Bs->OpenProtocol(ControllerHandle, &VLAN_DRIVER_ID_GUID, &Marker, This->DriverBindingHandle,
                                       ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto* Record = static_cast<VLAN_CONTROLLER_RECORD*>(Marker);
  if (NumberOfChildren != 0) {
    // The one child this driver made, and nothing else.
    if (NumberOfChildren != 1 || ChildHandleBuffer == nullptr || ChildHandleBuffer[0] != Record->ChildHandle) {
      return EFI_DEVICE_ERROR;
    }
    return DestroyVlanForm(Record);
  }
  Status = Bs->UninstallMultipleProtocolInterfaces(ControllerHandle, &VLAN_DRIVER_ID_GUID, Record, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status =
      Bs->CloseProtocol(ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, This->DriverBindingHandle, ControllerHandle);
  PoolFree(Record);
  return Status;
}

EFI_STATUS EFIAPI UnloadVlanDriver(EFI_HANDLE ImageHandle) {
  EFI_BOOT_SERVICES* Bs = ModuleBootServices;
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS Status = Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DRIVER_BINDING_PROTOCOL* Binding = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Handles[Index], &EFI_DRIVER_BINDING_PROTOCOL_GUID, (VOID**)&Binding)) ||
        Binding->ImageHandle != ImageHandle) {
      continue;
    }
    for (UINTN Controller = 0; Controller < Count; Controller++) {
      Bs->DisconnectController(Handles[Controller], Binding->DriverBindingHandle, nullptr);
    }
    EFI_HANDLE DriverHandle = Binding->DriverBindingHandle;
    Bs->UninstallProtocolInterface(DriverHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, Binding);
    CONST EFI_GUID* CONST NameGuids[] = {&EFI_COMPONENT_NAME_PROTOCOL_GUID, &EFI_COMPONENT_NAME2_PROTOCOL_GUID};
    for (CONST EFI_GUID* NameGuid : NameGuids) {
      VOID* Names = nullptr;
      if (!EFI_ERROR(Bs->HandleProtocol(DriverHandle, NameGuid, &Names))) {
        Bs->UninstallProtocolInterface(DriverHandle, NameGuid, Names);
      }
    }
  }
  PoolFree(Handles);
  return EFI_SUCCESS;
}

EFI_STATUS VlanDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = nullptr;
  EFI_STATUS Status =
      ModuleBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID**)&LoadedImage);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  LoadedImage->Unload = UnloadVlanDriver;
  VlanDriverBinding.ImageHandle = ImageHandle;
  VlanDriverBinding.DriverBindingHandle = ImageHandle;
  return ModuleBootServices->InstallMultipleProtocolInterfaces(
      &ImageHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &VlanDriverBinding, &EFI_COMPONENT_NAME_PROTOCOL_GUID,
      const_cast<EFI_COMPONENT_NAME_PROTOCOL*>(&VlanComponentName), &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
      const_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(&VlanComponentName2), nullptr);
}

}  // namespace

VLAN_CONTROLLER_RECORD* RecordFromConfigAccess(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This) {
  if (This == nullptr) {
    return nullptr;
  }
  auto* Record = reinterpret_cast<VLAN_CONTROLLER_RECORD*>(reinterpret_cast<UINTN>(This) -
                                                           offsetof(VLAN_CONTROLLER_RECORD, ConfigAccess));
  return Record->Signature == VLAN_CONTROLLER_SIGNATURE ? Record : nullptr;
}

EFI_STATUS CreateVlanForm(VLAN_CONTROLLER_RECORD* Record) {
  EFI_BOOT_SERVICES* Bs = ModuleBootServices;
  Record->ChildDevicePath = DevicePathUtilApi->AppendDeviceNode(
      Record->ParentDevicePath, reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL*>(&VLAN_CHILD_NODE));
  if (Record->ChildDevicePath == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status =
      Bs->InstallMultipleProtocolInterfaces(&Child, &EFI_DEVICE_PATH_PROTOCOL_GUID, Record->ChildDevicePath,
                                            &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &Record->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    // No child holds the path: it would outlive the record otherwise.
    PoolFree(Record->ChildDevicePath);
    Record->ChildDevicePath = nullptr;
    return Status;
  }
  Record->ChildHandle = Child;
  Status = OpenByChild(Record);
  if (EFI_ERROR(Status)) {
    // The teardown stops at the child's close, which has nothing to close: the child goes here,
    // before its record is released.
    RemoveChild(Record);
    return Status;
  }
  Record->HiiHandle =
      RegisterPackageList(&VLAN_FORMSET_GUID, Record->ChildHandle, &VlanStringsPackage, &VlanFormsPackage, nullptr);
  if (Record->HiiHandle == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_SIMPLE_NETWORK_MODE Mode;
  MemZero(&Mode, sizeof(Mode));
  Status = FindControllerMode(Record, &Mode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = BuildMacText(Record, &Mode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A part that does not fit is left out; the closing bracket still follows.
  CHAR16 Title[TITLE_CHARS];
  Utf16CopyBounded(Title, TITLE_CHARS, u"VLAN Configuration (MAC:");
  Utf16AppendBounded(Title, TITLE_CHARS, Record->MacText);
  Utf16AppendBounded(Title, TITLE_CHARS, u")");
  StoreHiiText(Record->HiiHandle, VLAN_STR_FORMSET_HELP, Title);
  StoreHiiText(Record->HiiHandle, VLAN_STR_TITLE_HELP, Title);
  return EFI_SUCCESS;
}

EFI_STATUS DestroyVlanForm(VLAN_CONTROLLER_RECORD* Record) {
  EFI_STATUS Status = ModuleBootServices->CloseProtocol(Record->ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID,
                                                        Record->AgentHandle, Record->ChildHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Record->ChildHandle != nullptr) {
    Status = RemoveChild(Record);
    if (EFI_ERROR(Status)) {
      OpenByChild(Record);
      return Status;
    }
  }
  if (Record->MacText != nullptr) {
    PoolFree(Record->MacText);
    Record->MacText = nullptr;
  }
  if (Record->HiiHandle != nullptr) {
    HiiDatabaseApi->RemovePackageList(HiiDatabaseApi, Record->HiiHandle);
    Record->HiiHandle = nullptr;
  }
  return EFI_SUCCESS;
}

const MODULE_STARTUP ModuleStartup = {
    .Services = MODULE_USES_DEVICE_PATH_UTIL | MODULE_USES_HII | MODULE_USES_CONFIG_ROUTING | MODULE_NEEDS_LOCATED,
    .Entry = VlanDriverEntry,
};

namespace {

EFI_DRIVER_BINDING_PROTOCOL VlanDriverBinding = {
    .Supported = VlanSupported,
    .Start = VlanStart,
    .Stop = VlanStop,
    .Version = 0x0A,
    .ImageHandle = nullptr,
    .DriverBindingHandle = nullptr,
};

const VLAN_CONTROLLER_RECORD VlanRecordTemplate = {
    .Signature = VLAN_CONTROLLER_SIGNATURE,
    .ConfigAccess = {.ExtractConfig = VlanExtractConfig, .RouteConfig = VlanRouteConfig, .Callback = VlanCallback},
    .HiiHandle = nullptr,
    .ChildHandle = nullptr,
    .ChildDevicePath = nullptr,
    .ControllerHandle = nullptr,
    .AgentHandle = nullptr,
    .ParentDevicePath = nullptr,
    .VlanConfig = nullptr,
    .MacText = nullptr,
    .VlanCount = 0,
    .VlanIds = {},
};

}  // namespace
