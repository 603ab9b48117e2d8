// HII texts in every language of a package list, the choice of the best language, and driver
// and controller names through the component-name protocols.
#pragma once

#include "uefi/uefi.h"

// A zeroed buffer for a text that a service answers as Size bytes of UnitSize-byte units, with
// a zero unit behind them: an answer that lacks its terminator is then not read past its
// buffer. Null when it cannot be allocated.
VOID* AllocServiceText(UINTN Size, UINTN UnitSize);

// Reads a variable of the global namespace into a new buffer with one zero byte behind the
// data (so a language text read is always terminated); *Value is null on failure.
EFI_STATUS ReadGlobalVariable(CONST CHAR16* Name, VOID** Value);
// The ';'-separated languages of a package list, new; null on failure.
CHAR8* ListPackageLanguages(EFI_HII_HANDLE HiiHandle);

// Length of the language entry at Text, up to its ';' or terminator.
UINTN LanguageEntryLength(CONST CHAR8* Text);

// The entry of Supported that Requested matches, with its length in *Length: ISO 639-2 codes
// (Iso639 TRUE) compared by up to three characters, or RFC 4646 tags compared by prefix with
// subtags dropped from the end. It points into Supported; null when nothing matches.
CONST CHAR8* MatchLanguage(CONST CHAR8* Supported, BOOLEAN Iso639, CONST CHAR8* Requested, UINTN* Length);

// A copy of the supported language that MatchLanguage finds for the first requested text that
// matches any. Requested is ended by a null entry. New; null when nothing matches.
CHAR8* PickLanguageArray(CONST CHAR8* Supported, BOOLEAN Iso639, CONST CHAR8* CONST* Requested);

template <typename... TEXTS>
CHAR8* PickLanguage(CONST CHAR8* Supported, BOOLEAN Iso639, TEXTS... Requested) {
  CONST CHAR8* CONST List[] = {static_cast<CONST CHAR8*>(Requested)..., nullptr};
  return PickLanguageArray(Supported, Iso639, List);
}

// The text of StringId in the platform's language, or the list's first; new, null on failure.
CHAR16* FetchHiiText(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId);
// Stores Text in every displayable language of the list: a new string when StringId is 0.
// Returns the string id, 0 on failure.
EFI_STRING_ID StoreHiiText(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, CONST CHAR16* Text);

// Opens a component-name protocol (EFI_COMPONENT_NAME2_PROTOCOL_GUID or
// EFI_COMPONENT_NAME_PROTOCOL_GUID) of DriverHandle and picks its best language (new, the
// caller frees it). EFI_UNSUPPORTED when no language fits.
EFI_STATUS OpenNameProtocol(CONST EFI_GUID* ProtocolGuid, EFI_HANDLE DriverHandle,
                            EFI_COMPONENT_NAME2_PROTOCOL** NameApi, CHAR8** Language);
// The driver's own name; it belongs to the driver (copy it to keep it).
EFI_STATUS QueryDriverName(CONST EFI_GUID* ProtocolGuid, EFI_HANDLE DriverHandle, CHAR16** Name);
// The name the driver gives a controller (or its child); it belongs to the driver.
EFI_STATUS QueryControllerName(CONST EFI_GUID* ProtocolGuid, EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle,
                               EFI_HANDLE ChildHandle, CHAR16** Name);
