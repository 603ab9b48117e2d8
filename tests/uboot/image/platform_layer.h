// The platform pieces the drivers need and this UEFI core does not have, installed by the test
// application before it starts the drivers.
#pragma once

#include "support/uefi/uefi.h"

// Installs every piece on a new handle; EFI_SUCCESS when all are installed.
EFI_STATUS InstallPlatformLayer(EFI_BOOT_SERVICES* BootServices);
