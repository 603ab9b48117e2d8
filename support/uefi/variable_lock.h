// The platform variable driver's write-lock service: a variable locked through it refuses every
// later write until the next boot.
#pragma once

#include "base.h"

inline constexpr EFI_GUID VARIABLE_WRITE_LOCK_PROTOCOL_GUID =
    EFI_GUID_INIT(0xCD3D0A05, 0x9E24, 0x437C, 0xA8, 0x91, 0x1E, 0xE0, 0x53, 0xDB, 0x76, 0x38);

struct VARIABLE_WRITE_LOCK_PROTOCOL;

struct VARIABLE_WRITE_LOCK_PROTOCOL {
  EFI_STATUS(EFIAPI* LockVariable)
  (CONST VARIABLE_WRITE_LOCK_PROTOCOL* This, CONST CHAR16* VariableName, CONST EFI_GUID* VendorGuid);
};
static_assert(sizeof(VARIABLE_WRITE_LOCK_PROTOCOL) == 8);
