#include "marker.h"

#include "text_output.h"

namespace {

constexpr UINTN LineCapacity = sizeof(MARKER_LINE::Text) / sizeof(CHAR16) - 3;  // room for CR LF NUL

VOID MarkerChar(MARKER_LINE* Line, CHAR16 Char) {
  if (Line->Length < LineCapacity) {
    Line->Text[Line->Length++] = Char;
  }
}

}  // namespace

VOID MarkerBegin(MARKER_LINE* Line, CONST CHAR8* Word) {
  Line->Length = 0;
  MarkerAscii(Line, "@zema ");
  MarkerAscii(Line, Word);
}

VOID MarkerAscii(MARKER_LINE* Line, CONST CHAR8* Text) {
  for (; *Text != 0; Text++) {
    MarkerChar(Line, static_cast<CHAR16>(static_cast<UINT8>(*Text)));
  }
}

VOID MarkerUtf16(MARKER_LINE* Line, CONST CHAR16* Text, UINTN Limit) {
  for (UINTN Index = 0; Index < Limit && Text[Index] != 0; Index++) {
    // Control characters would break the one-line format the runner reads.
    MarkerChar(Line, Text[Index] < 0x20 ? u'?' : Text[Index]);
  }
}

VOID MarkerHex(MARKER_LINE* Line, UINT64 Value) {
  MarkerAscii(Line, "0x");
  for (INT32 Shift = 60; Shift >= 0; Shift -= 4) {
    MarkerChar(Line, static_cast<CHAR16>("0123456789ABCDEF"[(Value >> Shift) & 0xF]));
  }
}

VOID MarkerDecimal(MARKER_LINE* Line, UINT64 Value) {
  CHAR16 Digits[20];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR16>(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0) {
    MarkerChar(Line, Digits[--Count]);
  }
}

VOID MarkerWrite(MARKER_LINE* Line, EFI_SYSTEM_TABLE* SystemTable) {
  Line->Text[Line->Length] = u'\r';
  Line->Text[Line->Length + 1] = u'\n';
  Line->Text[Line->Length + 2] = 0;
  SystemTable->ConOut->OutputString(SystemTable->ConOut, Line->Text);
}

namespace {

VOID MarkerName(MARKER_LINE* Line, CONST CHAR8* Word, CONST CHAR8* Check, CONST CHAR8* Subject) {
  MarkerBegin(Line, Word);
  MarkerAscii(Line, Check);
  if (Subject != nullptr) {
    MarkerAscii(Line, ":");
    MarkerAscii(Line, Subject);
  }
}

}  // namespace

BOOLEAN MarkerCheck(EFI_SYSTEM_TABLE* SystemTable, CONST CHAR8* Check, CONST CHAR8* Subject, EFI_STATUS Status) {
  MARKER_LINE Line;
  const BOOLEAN Passed = Status == EFI_SUCCESS;
  MarkerName(&Line, Passed ? "pass " : "fail ", Check, Subject);
  if (!Passed) {
    MarkerAscii(&Line, " status=");
    MarkerHex(&Line, Status);
  }
  MarkerWrite(&Line, SystemTable);
  return Passed;
}

VOID MarkerPending(EFI_SYSTEM_TABLE* SystemTable, CONST CHAR8* Check, CONST CHAR8* Subject, EFI_STATUS Status,
                   CONST CHAR8* Why) {
  MARKER_LINE Line;
  MarkerName(&Line, "pending ", Check, Subject);
  MarkerAscii(&Line, " status=");
  MarkerHex(&Line, Status);
  MarkerAscii(&Line, " ");
  MarkerAscii(&Line, Why);
  MarkerWrite(&Line, SystemTable);
}
