// PI pre-memory MM access: opening, closing and locking the SMRAM regions, and their descriptors.
#pragma once

#include "pei.h"

inline constexpr EFI_GUID EFI_PEI_MM_ACCESS_PPI_GUID =
    EFI_GUID_INIT(0x268F33A9, 0xCCCD, 0x48BE, 0x88, 0x17, 0x86, 0x05, 0x3A, 0xC3, 0x2E, 0xD6);

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32 && offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8);

struct EFI_PEI_MM_ACCESS_PPI;
typedef EFI_STATUS(EFIAPI* EFI_PEI_MM_REGION_CALL)(EFI_PEI_SERVICES** PeiServices, EFI_PEI_MM_ACCESS_PPI* This,
                                                   UINTN DescriptorIndex);
typedef EFI_STATUS(EFIAPI* EFI_PEI_MM_CAPABILITIES)(EFI_PEI_SERVICES** PeiServices, EFI_PEI_MM_ACCESS_PPI* This,
                                                    UINTN* SmramMapSize, EFI_SMRAM_DESCRIPTOR* SmramMap);

struct EFI_PEI_MM_ACCESS_PPI {
  EFI_PEI_MM_REGION_CALL Open;
  EFI_PEI_MM_REGION_CALL Close;
  EFI_PEI_MM_REGION_CALL Lock;
  EFI_PEI_MM_CAPABILITIES GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(offsetof(EFI_PEI_MM_ACCESS_PPI, Lock) == 16 && offsetof(EFI_PEI_MM_ACCESS_PPI, LockState) == 32 &&
              offsetof(EFI_PEI_MM_ACCESS_PPI, OpenState) == 33 && sizeof(EFI_PEI_MM_ACCESS_PPI) == 40);
