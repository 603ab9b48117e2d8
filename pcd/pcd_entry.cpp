// pcd_driver: entry routine and its row of the start-up table.
// The service itself is not built yet: the entry runs the common start-up and answers success.
#include "support/startup.h"

static EFI_STATUS PcdServiceEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }

const MODULE_STARTUP ModuleStartup = {
    .Services = MODULE_KEEPS_IMAGE | MODULE_USES_RUNTIME | MODULE_USES_HOB_LIST,
    .Entry = PcdServiceEntry,
};
