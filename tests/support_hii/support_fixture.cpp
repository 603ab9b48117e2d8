// This test program stands for a form driver: its start-up row is never run, the fixture
// fills the globals itself.
#include "support/startup.h"

namespace {
EFI_STATUS UnusedEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
}  // namespace

const MODULE_STARTUP ModuleStartup = {
    .Services = MODULE_USES_RUNTIME | MODULE_USES_DEVICE_PATH_UTIL | MODULE_USES_HII | MODULE_USES_CONFIG_ROUTING,
    .Entry = UnusedEntry,
};
