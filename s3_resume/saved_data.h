// The restore side of the saved-data table that the previous boot left at a fixed address.
#pragma once

#include "support/uefi/base.h"

// Sets the table bounds and writes the signature when it is missing.
VOID InitSavedDataTable();
// Finds the entry named Guid; copies it into Buffer, or back to its home without one.
EFI_STATUS RestoreSavedData(CONST EFI_GUID* Guid, VOID* Buffer, UINT32* Size);
// Copies every entry marked for restoring in place back to its home.
VOID RestoreAllInPlace();
