/*
 * Turns one recorded registration into marker lines, with the same check names whether or not the
 * driver registered a list. CheckPackageList first weighs the recorded statuses against the probe
 * results: a refusal the probes met as well is written as pending with its reason, another failure
 * as a plain check. Only when the registration has a handle are the core's strings fetched,
 * through CoreString and GetLanguages, and compared with what the recorder read from the package
 * bytes.
 */
#include "hii_checks.h"

#include "marker.h"
#include "support/memory.h"
#include "support/strings.h"

namespace {

constexpr CONST CHAR8* FormsRefused =
    "this core's HII database refuses every forms package, also a minimal formset, with the status the driver's "
    "registration got";
constexpr CONST CHAR8* Skip1Refused =
    "this core's HII database refuses a string package holding a SKIP1 block (measured on a probe that it accepts "
    "without one), and the driver's strings hold one";

EFI_HII_STRING_PROTOCOL* CoreStrings(EFI_SYSTEM_TABLE* SystemTable) {
  EFI_HII_STRING_PROTOCOL* Strings = nullptr;
  SystemTable->BootServices->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&Strings));
  return Strings;
}

// The first language of the registration's list.
VOID FirstLanguage(CONST HII_REGISTRATION* Registration, CHAR8* Language) {
  UINTN Used = 0;
  // "en-US;fr-FR" gives "en-US"; the bound keeps one place for the terminator, so a longer item is
  // cut.
  for (; Used < HII_TEXT_CHARS - 1 && Registration->Languages[Used] != 0 && Registration->Languages[Used] != ';';
       Used++) {
    Language[Used] = Registration->Languages[Used];
  }
  Language[Used] = 0;
}

EFI_STATUS CheckTitle(EFI_SYSTEM_TABLE* SystemTable, CONST CHAR8* Name, CONST HII_REGISTRATION* Registration) {
  if (Registration->TitleId == 0 || Registration->Title[0] == 0) {
    return EFI_NOT_FOUND;  // the list has no formset title this application could read
  }
  CHAR16 Text[HII_TEXT_CHARS];
  const EFI_STATUS Status = CoreString(SystemTable, Registration, Registration->TitleId, Text);
  MARKER_LINE Line;
  MarkerBegin(&Line, "log title:");
  MarkerAscii(&Line, Name);
  MarkerAscii(&Line, " core=\"");
  // CoreString returns without touching Text when the protocol is not found, so Text is printed
  // only after success.
  MarkerUtf16(&Line, Status == EFI_SUCCESS ? Text : u"", HII_TEXT_CHARS);
  MarkerAscii(&Line, "\" package=\"");
  MarkerUtf16(&Line, Registration->Title, HII_TEXT_CHARS);
  MarkerAscii(&Line, "\"");
  MarkerWrite(&Line, SystemTable);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  return SameText(Text, Registration->Title) ? EFI_SUCCESS : EFI_COMPROMISED_DATA;
}

EFI_STATUS CheckLanguages(EFI_SYSTEM_TABLE* SystemTable, CONST HII_REGISTRATION* Registration) {
  EFI_HII_STRING_PROTOCOL* Strings = CoreStrings(SystemTable);
  if (Strings == nullptr) {
    return EFI_NOT_FOUND;
  }
  CHAR8 Languages[HII_TEXT_CHARS];
  UINTN Size = sizeof(Languages) - 1;
  const EFI_STATUS Status = Strings->GetLanguages(Strings, Registration->Handle, Languages, &Size);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // Size now holds what the core reported; the clamp keeps the terminator inside the array even if
  // that exceeds the buffer.
  Languages[Size < sizeof(Languages) ? Size : sizeof(Languages) - 1] = 0;
  return SameLanguages(Languages, Registration->Languages) ? EFI_SUCCESS : EFI_COMPROMISED_DATA;
}

}  // namespace

BOOLEAN SameText(CONST CHAR16* A, CONST CHAR16* B) {
  const UINTN Length = Utf16Length(A);
  return Length == Utf16Length(B) && MemCompare(A, B, Length * sizeof(CHAR16)) == 0;
}

EFI_STATUS CoreString(EFI_SYSTEM_TABLE* SystemTable, CONST HII_REGISTRATION* Registration, EFI_STRING_ID StringId,
                      CHAR16* Text) {
  EFI_HII_STRING_PROTOCOL* Strings = CoreStrings(SystemTable);
  if (Strings == nullptr) {
    return EFI_NOT_FOUND;
  }
  CHAR8 Language[HII_TEXT_CHARS];
  FirstLanguage(Registration, Language);
  // One character is held back and the whole buffer zeroed first, so Text ends in a NUL even when
  // the core fills all it was offered.
  UINTN Size = (HII_TEXT_CHARS - 1) * sizeof(CHAR16);
  MemZero(Text, HII_TEXT_CHARS * sizeof(CHAR16));
  return Strings->GetString(Strings, Language, Registration->Handle, StringId, Text, &Size, nullptr);
}

VOID CheckPackageList(EFI_SYSTEM_TABLE* SystemTable, CONST CHAR8* Name, CONST HII_REGISTRATION* Registration,
                      CONST HII_PROBES& Probes) {
  if (Registration == nullptr) {
    CONST CHAR8* const Checks[] = {"hii", "strings", "title", "languages"};
    for (CONST CHAR8* Check : Checks) {
      MarkerCheck(SystemTable, Check, Name, EFI_NOT_STARTED);
    }
    return;
  }
  // Both tests are needed: the forms probe must have failed, and with the very status this list
  // got; a different status remains a failure of the list.
  const BOOLEAN FormsRefusal = Probes.Forms != EFI_SUCCESS && Registration->Status == Probes.Forms;
  if (FormsRefusal) {
    MarkerPending(SystemTable, "hii", Name, Registration->Status, FormsRefused);
  } else {
    MarkerCheck(SystemTable, "hii", Name, Registration->Status);
  }
  // Without a handle nothing can be read back from the core, so the three checks that need it are
  // settled here.
  if (Registration->Handle == nullptr) {
    // Measured: the probe with the block refused alike, the same package without it accepted.
    const BOOLEAN Skip1Refusal = FormsRefusal && Registration->HasSkip1 && Probes.PlainStrings == EFI_SUCCESS &&
                                 Probes.Skip1 != EFI_SUCCESS && Registration->StringsStatus == Probes.Skip1;
    CONST CHAR8* const Checks[] = {"strings", "title", "languages"};
    for (CONST CHAR8* Check : Checks) {
      if (Skip1Refusal) {
        MarkerPending(SystemTable, Check, Name, Registration->StringsStatus, Skip1Refused);
      } else {
        // A success status without a handle is reported as EFI_NOT_FOUND, so it cannot pass as a
        // good result.
        MarkerCheck(SystemTable, Check, Name,
                    Registration->StringsStatus != EFI_SUCCESS ? Registration->StringsStatus : EFI_NOT_FOUND);
      }
    }
    return;
  }
  // The handle may come from the strings registered alone, so this can pass while hii is pending.
  MarkerCheck(SystemTable, "strings", Name, EFI_SUCCESS);
  MarkerCheck(SystemTable, "title", Name, CheckTitle(SystemTable, Name, Registration));
  MarkerCheck(SystemTable, "languages", Name, CheckLanguages(SystemTable, Registration));
}
