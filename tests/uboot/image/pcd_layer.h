// What the PCD driver's start-up reads from the platform, which this core does not have: its DXE
// database as the raw section of its firmware file (a firmware volume on the disk's handle,
// where the driver's image comes from) and the PEI databases in handoff HOBs of a HOB list.
// The databases are the files pcd_dxe.bin, pcd_pei.bin and pcd_pei_full.bin on the disk.
#pragma once

#include "support/uefi/uefi.h"

EFI_STATUS InstallPcdLayer(EFI_BOOT_SERVICES* BootServices, EFI_HANDLE DiskHandle);
