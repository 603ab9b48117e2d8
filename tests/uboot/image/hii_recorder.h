// Watches the package lists the drivers register with the core's HII database: the core's
// NewPackageList is wrapped, so each registration's status and handle are known to the checks
// even when a driver turns a refusal into a status of its own.
//
// A core that refuses every forms package (measured by HiiRecorderProbe) still parses string
// packages: a list it refuses for its forms is registered again with its string packages only,
// and that handle is what the driver gets, so the driver starts and its texts live in the
// core's string store. The forms themselves are then nowhere: no check may rely on them.
#pragma once

#include "support/uefi/uefi.h"

inline constexpr UINTN HII_TEXT_CHARS = 64;

struct HII_REGISTRATION {
  EFI_GUID ListGuid;
  UINT32 Length;
  EFI_STATUS Status;         // what the core answered to the whole list
  EFI_STATUS StringsStatus;  // ... to its string packages alone; EFI_NOT_STARTED when not tried
  EFI_HII_HANDLE Handle;     // the handle the driver got (of the whole list or of its strings), or null
  BOOLEAN Removed;           // the core removed Handle's list again (RemovePackageList answered success)
  BOOLEAN HasSkip1;          // a string package holds an EFI_HII_SIBT_SKIP1 block
  EFI_STRING_ID TitleId;     // of the first formset, 0 when there is none
  EFI_STRING_ID HelpId;
  CHAR8 Languages[HII_TEXT_CHARS];  // of the string packages, ';'-separated, in list order
  CHAR16 Title[HII_TEXT_CHARS];     // TitleId in the first language, read from the package itself
};

// What the core answers to lists that hold one empty formset, one string package with a SKIP1
// block, and the same string package without it.
struct HII_PROBES {
  EFI_STATUS Forms;
  EFI_STATUS Skip1;
  EFI_STATUS PlainStrings;
};

// Wraps NewPackageList and RemovePackageList of the located HII database; every later call
// prints one log line (a removal before it reaches the core: a core that never returns from it
// still leaves the line on the console).
EFI_STATUS HiiRecorderInstall(EFI_SYSTEM_TABLE* SystemTable);
// Registers the probe lists (each removed again when accepted); the wrapper falls back to the
// string packages only when the core refused the forms probe with the status a driver got.
HII_PROBES HiiRecorderProbe();
// The registrations so far, the oldest first: those made while an image ran are the ones
// between the counts before and after it.
UINTN HiiRecorderCount();
CONST HII_REGISTRATION* HiiRecorderAt(UINTN Index);

// The ';'-separated language lists A and B hold the same languages (in any order).
BOOLEAN SameLanguages(CONST CHAR8* A, CONST CHAR8* B);
