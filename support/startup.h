// Driver-phase module start-up: the service-table globals and the per-module table that says
// which of them a module fills at entry.
#pragma once

#include "uefi/uefi.h"

// Which services a module locates or keeps at entry; one flag per column of the start-up table.
enum MODULE_SERVICE : UINT32 {
  MODULE_KEEPS_IMAGE = 1U << 0,
  MODULE_USES_RUNTIME = 1U << 1,
  MODULE_USES_DEVICE_PATH_UTIL = 1U << 2,
  MODULE_USES_HII = 1U << 3,  // HII string and HII database
  MODULE_USES_CONFIG_ROUTING = 1U << 4,
  MODULE_USES_HOB_LIST = 1U << 5,
  // The module cannot run without every protocol it locates: ImageEntry then answers
  // EFI_NOT_FOUND instead of letting the module call through an empty pointer. A module with
  // work to do before it needs them checks ModuleProtocolsLocated itself instead.
  MODULE_NEEDS_LOCATED = 1U << 6,
};

typedef EFI_STATUS (*MODULE_ENTRY)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

struct MODULE_STARTUP {
  UINT32 Services;  // MODULE_SERVICE flags
  MODULE_ENTRY Entry;
};

// Defined by each driver-phase module: its row of the start-up table and its own entry routine.
extern const MODULE_STARTUP ModuleStartup;

extern EFI_HANDLE ModuleImage;
extern EFI_SYSTEM_TABLE* ModuleSystemTable;
extern EFI_BOOT_SERVICES* ModuleBootServices;
extern EFI_RUNTIME_SERVICES* ModuleRuntimeServices;
extern EFI_DEVICE_PATH_UTILITIES_PROTOCOL* DevicePathUtilApi;
extern EFI_HII_STRING_PROTOCOL* HiiStringApi;
extern EFI_HII_DATABASE_PROTOCOL* HiiDatabaseApi;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL* ConfigRoutingApi;
extern EFI_FORM_BROWSER2_PROTOCOL* FormBrowserApi;
// Whether the start-up found every protocol of the module's row of the start-up table.
extern BOOLEAN ModuleProtocolsLocated;
// The HOB list once CachedHobList() has found it (the routine and the cache cannot share a name).
extern VOID* HobListCache;

// The image entry point of every driver-phase module.
extern "C" EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
