// The checks of one driver's package list on the core: the whole list (hii:), its strings in
// the core's store (strings:), GetString of the formset title (title:) and GetLanguages
// (languages:) through the core's HII string protocol, compared with the package's own bytes.
#pragma once

#include "hii_recorder.h"

// Registration is the list the driver registered, or null when it registered none.
VOID CheckPackageList(EFI_SYSTEM_TABLE* SystemTable, CONST CHAR8* Name, CONST HII_REGISTRATION* Registration,
                      CONST HII_PROBES& Probes);
// The text of StringId under the registration's handle in its list's first language, through the
// core, into Text (HII_TEXT_CHARS, cut to fit).
EFI_STATUS CoreString(EFI_SYSTEM_TABLE* SystemTable, CONST HII_REGISTRATION* Registration, EFI_STRING_ID StringId,
                      CHAR16* Text);

BOOLEAN SameText(CONST CHAR16* A, CONST CHAR16* B);
