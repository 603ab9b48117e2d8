// Byte-level memory primitives on which the rest of the support library is built.
#pragma once

#include "uefi/base.h"

// Copies Length bytes; overlapping ranges end up holding the source's former bytes.
VOID* MemCopy(VOID* Target, CONST VOID* Source, UINTN Length);
// Sets Length bytes to 0.
VOID* MemZero(VOID* Buffer, UINTN Length);
// Stores Value into Count consecutive bytes.
VOID* MemFill8(VOID* Buffer, UINTN Count, UINT8 Value);
// Stores Value into Count consecutive 16-bit units.
VOID* MemFill16(VOID* Buffer, UINTN Count, UINT16 Value);
// Difference of the first differing byte pair (unsigned bytes), 0 when equal.
INTN MemCompare(CONST VOID* First, CONST VOID* Second, UINTN Length);
