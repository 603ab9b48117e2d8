// PI pre-memory S3 resume: the PPI the PEI core calls on the S3 boot path, and the end-of-PEI signal.
#pragma once

#include "pei.h"

inline constexpr EFI_GUID EFI_PEI_S3_RESUME2_PPI_GUID =
    EFI_GUID_INIT(0x6D582DBC, 0xDB85, 0x4514, 0x8F, 0xCC, 0x5A, 0xDF, 0x62, 0x27, 0xB1, 0x47);
inline constexpr EFI_GUID EFI_PEI_END_OF_PEI_PHASE_PPI_GUID =
    EFI_GUID_INIT(0x605EA650, 0xC65C, 0x42E1, 0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6);

struct EFI_PEI_S3_RESUME2_PPI;
struct EFI_PEI_S3_RESUME2_PPI {
  EFI_STATUS(EFIAPI* S3RestoreConfig2)(EFI_PEI_S3_RESUME2_PPI* This);
};
static_assert(sizeof(EFI_PEI_S3_RESUME2_PPI) == 8);
