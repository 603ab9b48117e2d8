// Bounded UCS-2 and ASCII string routines. None allocates; none reads past a limit it is given.
#pragma once

#include "uefi/base.h"

// The largest destination size, in characters, that the bounded copy and append accept.
#define MAX_STRING_CHARS 1000000ULL

UINTN Utf16LengthBounded(CONST CHAR16* Text, UINTN Limit);
EFI_STATUS Utf16CopyBounded(CHAR16* Target, UINTN TargetSize, CONST CHAR16* Source);
EFI_STATUS Utf16AppendBounded(CHAR16* Target, UINTN TargetSize, CONST CHAR16* Source);
UINTN Utf16Length(CONST CHAR16* Text);
CONST CHAR16* Utf16Find(CONST CHAR16* Text, CONST CHAR16* Pattern);

UINTN AsciiLengthBounded(CONST CHAR8* Text, UINTN Limit);
EFI_STATUS AsciiAppendBounded(CHAR8* Target, UINTN TargetSize, CONST CHAR8* Source);
UINTN AsciiSizeWithNul(CONST CHAR8* Text);
INTN AsciiCompareN(CONST CHAR8* First, CONST CHAR8* Second, UINTN Length);
