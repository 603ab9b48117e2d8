// The pre-memory PCD service PPI: only the leading members the pre-memory modules call.
#pragma once

#include "pei.h"

inline constexpr EFI_GUID PCD_SERVICE_PPI_GUID =
    EFI_GUID_INIT(0x06E81C58, 0x4AD7, 0x44BC, 0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80);

struct PCD_SERVICE_PPI {
  VOID(EFIAPI* SetSku)(UINTN SkuId);
  UINT8(EFIAPI* Get8)(UINTN TokenNumber);
  UINT16(EFIAPI* Get16)(UINTN TokenNumber);
  UINT32(EFIAPI* Get32)(UINTN TokenNumber);
  UINT64(EFIAPI* Get64)(UINTN TokenNumber);
  // Further members follow; the pre-memory modules reach none of them.
};
static_assert(offsetof(PCD_SERVICE_PPI, Get64) == 32);
