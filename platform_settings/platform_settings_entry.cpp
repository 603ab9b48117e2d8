// platform_settings_driver: entry routine and its row of the start-up table.
// The service itself is not built yet: the entry runs the common start-up and answers success.
#include "support/startup.h"

static EFI_STATUS PlatformSettingsEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }

const MODULE_STARTUP ModuleStartup = {
    .Services = MODULE_USES_RUNTIME | MODULE_USES_DEVICE_PATH_UTIL | MODULE_USES_HII | MODULE_USES_CONFIG_ROUTING | MODULE_NEEDS_LOCATED,
    .Entry = PlatformSettingsEntry,
};
