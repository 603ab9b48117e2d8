// EFI_DRIVER_BINDING_PROTOCOL.
#pragma once

#include "base.h"
#include "device_path.h"

inline constexpr EFI_GUID EFI_DRIVER_BINDING_PROTOCOL_GUID =
    EFI_GUID_INIT(0x18A031AB, 0xB443, 0x4D1A, 0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71);

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_STATUS(EFIAPI* Supported)
  (EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
  EFI_STATUS(EFIAPI* Start)
  (EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
  EFI_STATUS(EFIAPI* Stop)
  (EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
   EFI_HANDLE* ChildHandleBuffer);
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 40);
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);
