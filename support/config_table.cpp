// Lookups in the configuration table and on handles.
#include "config_table.h"

#include "memory.h"
#include "startup.h"

EFI_STATUS FindConfigurationTable(CONST EFI_GUID* Guid, VOID** Table) {
  *Table = nullptr;
  const EFI_CONFIGURATION_TABLE* Entries = ModuleSystemTable->ConfigurationTable;
  for (UINTN Index = 0; Index < ModuleSystemTable->NumberOfTableEntries; Index++) {
    if (MemCompare(&Entries[Index].VendorGuid, Guid, sizeof(EFI_GUID)) == 0) {
      *Table = Entries[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID* CachedHobList() {
  // A failed scan leaves the cache empty, so the next call scans again.
  if (HobListCache == nullptr) {
    FindConfigurationTable(&EFI_HOB_LIST_GUID, &HobListCache);
  }
  return HobListCache;
}

EFI_DEVICE_PATH_PROTOCOL* HandleDevicePath(EFI_HANDLE Handle) {
  VOID* Path = nullptr;
  if (EFI_ERROR(ModuleBootServices->HandleProtocol(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path))) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
}
