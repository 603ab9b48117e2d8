// EFI_DRIVER_HEALTH_PROTOCOL: a driver's health for itself, its controllers and their
// children, the messages it hands over, and the class GUID of its configuration formsets.
#pragma once

#include "hii.h"

inline constexpr EFI_GUID EFI_DRIVER_HEALTH_PROTOCOL_GUID =
    EFI_GUID_INIT(0x2A534210, 0x9280, 0x41D8, 0xAE, 0x79, 0xCA, 0xDA, 0x01, 0xA2, 0xB1, 0x27);
// The class GUID of the formsets a driver offers for its configuration-required state.
inline constexpr EFI_GUID EFI_HII_DRIVER_HEALTH_FORMSET_GUID =
    EFI_GUID_INIT(0xF22FC20C, 0x8CF4, 0x45EB, 0x8E, 0x06, 0xAD, 0x4E, 0x50, 0xB9, 0x5D, 0xD3);

enum EFI_DRIVER_HEALTH_STATUS : UINT32 {
  EfiDriverHealthStatusHealthy,
  EfiDriverHealthStatusRepairRequired,
  EfiDriverHealthStatusConfigurationRequired,
  EfiDriverHealthStatusFailed,
  EfiDriverHealthStatusReconnectRequired,
  EfiDriverHealthStatusRebootRequired,
};
static_assert(sizeof(EFI_DRIVER_HEALTH_STATUS) == 4);

// One message; a list of them ends with an element whose HiiHandle is null.
struct EFI_DRIVER_HEALTH_HII_MESSAGE {
  EFI_HII_HANDLE HiiHandle;
  EFI_STRING_ID StringId;
  UINT64 MessageCode;
};
static_assert(sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE) == 24);
static_assert(offsetof(EFI_DRIVER_HEALTH_HII_MESSAGE, StringId) == 8);
static_assert(offsetof(EFI_DRIVER_HEALTH_HII_MESSAGE, MessageCode) == 16);

typedef EFI_STATUS(EFIAPI* EFI_DRIVER_HEALTH_REPAIR_NOTIFY)(UINTN Value, UINTN Limit);

struct EFI_DRIVER_HEALTH_PROTOCOL {
  EFI_STATUS(EFIAPI* GetHealthStatus)
  (EFI_DRIVER_HEALTH_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
   EFI_DRIVER_HEALTH_STATUS* HealthStatus, EFI_DRIVER_HEALTH_HII_MESSAGE** MessageList, EFI_HII_HANDLE* FormHiiHandle);
  EFI_STATUS(EFIAPI* Repair)
  (EFI_DRIVER_HEALTH_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
   EFI_DRIVER_HEALTH_REPAIR_NOTIFY RepairNotify);
};
static_assert(sizeof(EFI_DRIVER_HEALTH_PROTOCOL) == 16);
static_assert(offsetof(EFI_DRIVER_HEALTH_PROTOCOL, Repair) == 8);
