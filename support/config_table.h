// Lookups in the system table's configuration table and on handles.
#pragma once

#include "uefi/uefi.h"

EFI_STATUS FindConfigurationTable(CONST EFI_GUID* Guid, VOID** Table);
VOID* CachedHobList();
EFI_DEVICE_PATH_PROTOCOL* HandleDevicePath(EFI_HANDLE Handle);
