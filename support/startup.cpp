// Start-up of a driver-phase module: store the service tables, locate the protocols of the
// module's row of the start-up table, then run the module's own entry routine.
#include "startup.h"

#include "config_table.h"

EFI_HANDLE ModuleImage = nullptr;
EFI_SYSTEM_TABLE* ModuleSystemTable = nullptr;
EFI_BOOT_SERVICES* ModuleBootServices = nullptr;
EFI_RUNTIME_SERVICES* ModuleRuntimeServices = nullptr;
EFI_DEVICE_PATH_UTILITIES_PROTOCOL* DevicePathUtilApi = nullptr;
EFI_HII_STRING_PROTOCOL* HiiStringApi = nullptr;
EFI_HII_DATABASE_PROTOCOL* HiiDatabaseApi = nullptr;
EFI_HII_CONFIG_ROUTING_PROTOCOL* ConfigRoutingApi = nullptr;
EFI_FORM_BROWSER2_PROTOCOL* FormBrowserApi = nullptr;
BOOLEAN ModuleProtocolsLocated = FALSE;
VOID* HobListCache = nullptr;

namespace {

struct LOCATED_PROTOCOL {
  UINT32 Service;
  CONST EFI_GUID* Guid;
  VOID** Pointer;
};

// Lookup order: device-path utilities, HII string, HII database, configuration routing.
const LOCATED_PROTOCOL LocatedProtocols[] = {
    {MODULE_USES_DEVICE_PATH_UTIL, &EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, (VOID**)&DevicePathUtilApi},
    {MODULE_USES_HII, &EFI_HII_STRING_PROTOCOL_GUID, (VOID**)&HiiStringApi},
    {MODULE_USES_HII, &EFI_HII_DATABASE_PROTOCOL_GUID, (VOID**)&HiiDatabaseApi},
    {MODULE_USES_CONFIG_ROUTING, &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, (VOID**)&ConfigRoutingApi},
};

}  // namespace

extern "C" EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  const UINT32 Services = ModuleStartup.Services;

  ModuleSystemTable = SystemTable;
  ModuleBootServices = SystemTable->BootServices;
  if (Services & MODULE_KEEPS_IMAGE) {
    ModuleImage = ImageHandle;
  }
  if (Services & MODULE_USES_RUNTIME) {
    ModuleRuntimeServices = SystemTable->RuntimeServices;
  }

  // The lookup statuses are not examined: a missing protocol leaves its pointer empty.
  ModuleProtocolsLocated = TRUE;
  for (const LOCATED_PROTOCOL& Entry : LocatedProtocols) {
    if ((Services & Entry.Service) == 0) {
      continue;
    }
    *Entry.Pointer = nullptr;
    ModuleBootServices->LocateProtocol(Entry.Guid, nullptr, Entry.Pointer);
    if (*Entry.Pointer == nullptr) {
      ModuleProtocolsLocated = FALSE;
    }
  }

  if (Services & MODULE_USES_HOB_LIST) {
    CachedHobList();
  }

  // A module that calls through every located protocol must not start without them.
  if ((Services & MODULE_NEEDS_LOCATED) && !ModuleProtocolsLocated) {
    return EFI_NOT_FOUND;
  }
  return ModuleStartup.Entry(ImageHandle, SystemTable);
}
