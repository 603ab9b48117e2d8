// The protocol of the debug probe driver: members that fault and leak where the tests can see.
#pragma once

#include "support/uefi/uefi.h"

inline constexpr EFI_GUID DEBUG_PROBE_PROTOCOL_GUID =
    EFI_GUID_INIT(0x6D1F3A52, 0x9B0C, 0x4E27, 0x81, 0x4A, 0x35, 0xC2, 0x7E, 0x90, 0xB1, 0x6F);

struct DEBUG_PROBE_PROTOCOL {
  // Allocates Size bytes of pool and hands the buffer back (the caller may keep it: a leak).
  EFI_STATUS(EFIAPI* Allocate)(UINTN Size, VOID** Buffer);
  // Reads the word at Address: a bad address faults inside the image.
  UINT32(EFIAPI* Read)(CONST volatile UINT32* Address);
};
static_assert(sizeof(DEBUG_PROBE_PROTOCOL) == 16);
static_assert(offsetof(DEBUG_PROBE_PROTOCOL, Read) == 8);
