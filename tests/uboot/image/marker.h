// Marker lines on the console: the host runner judges a boot only by them.
//   @zema pass <check> [detail]
//   @zema fail <check> <detail>
//   @zema pending <check> <detail>   (a check whose platform piece is not built yet)
//   @zema start boot=<n>, @zema done boot=<n>
#pragma once

#include "support/uefi/uefi.h"

// One console line being assembled; text past its capacity is cut, never written beyond it.
struct MARKER_LINE {
  CHAR16 Text[240];
  UINTN Length;
};

VOID MarkerBegin(MARKER_LINE* Line, CONST CHAR8* Word);
VOID MarkerAscii(MARKER_LINE* Line, CONST CHAR8* Text);
VOID MarkerUtf16(MARKER_LINE* Line, CONST CHAR16* Text, UINTN Limit);
VOID MarkerHex(MARKER_LINE* Line, UINT64 Value);
VOID MarkerDecimal(MARKER_LINE* Line, UINT64 Value);
// Ends the line and writes it to the console out of SystemTable.
VOID MarkerWrite(MARKER_LINE* Line, EFI_SYSTEM_TABLE* SystemTable);

// One check's verdict: pass when Status is EFI_SUCCESS, otherwise fail with the status.
BOOLEAN MarkerCheck(EFI_SYSTEM_TABLE* SystemTable, CONST CHAR8* Check, CONST CHAR8* Subject, EFI_STATUS Status);
// A check that cannot pass yet, with its status and why.
VOID MarkerPending(EFI_SYSTEM_TABLE* SystemTable, CONST CHAR8* Check, CONST CHAR8* Subject, EFI_STATUS Status,
                   CONST CHAR8* Why);
