// The VLAN driver's names: one English driver name through both component-name protocols.
#include "support/strings.h"
#include "vlan/vlan_driver.h"

namespace {

struct VLAN_NAME_ENTRY {
  CONST CHAR8* Languages;  // ';'-separated; null ends the table
  CONST CHAR16* Name;
};

constexpr VLAN_NAME_ENTRY VLAN_DRIVER_NAME_TABLE[] = {
    {"eng;en", u"VLAN Configuration Driver"},
    {nullptr, nullptr},
};

UINTN CodeLength(CONST CHAR8* Code) {
  UINTN Length = 0;
  while (Code[Length] != 0 && Code[Length] != ';') {
    Length++;
  }
  return Length;
}

// ISO 639-2: back-to-back three-letter codes, matched by the request's first three characters.
BOOLEAN SupportsIso639(CONST CHAR8* Supported, CONST CHAR8* Language) {
  if (AsciiLengthBounded(Language, 3) < 3) {
    return FALSE;
  }
  for (UINTN Length = AsciiLengthBounded(Supported, MAX_STRING_CHARS); Length >= 3; Length -= 3, Supported += 3) {
    if (AsciiCompareN(Supported, Language, 3) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// RFC 4646: ';'-separated codes, matched exactly.
BOOLEAN SupportsRfc4646(CONST CHAR8* Supported, CONST CHAR8* Language) {
  while (*Supported != 0) {
    while (*Supported == ';') {
      Supported++;
    }
    const UINTN Length = CodeLength(Supported);
    if (Length != 0 && AsciiCompareN(Supported, Language, Length) == 0 && Language[Length] == 0) {
      return TRUE;
    }
    Supported += Length;
  }
  return FALSE;
}

EFI_STATUS EFIAPI VlanGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL* This, CONST CHAR8* Language, CHAR16** DriverName) {
  if (Language == nullptr || DriverName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (This == nullptr || This->SupportedLanguages == nullptr) {
    return EFI_UNSUPPORTED;
  }
  const BOOLEAN Supported = This == &VlanComponentName ? SupportsIso639(This->SupportedLanguages, Language)
                                                       : SupportsRfc4646(This->SupportedLanguages, Language);
  if (!Supported) {
    return EFI_UNSUPPORTED;
  }
  for (CONST VLAN_NAME_ENTRY* Entry = VLAN_DRIVER_NAME_TABLE; Entry->Languages != nullptr; Entry++) {
    for (CONST CHAR8* Code = Entry->Languages; *Code != 0;) {
      const UINTN Length = CodeLength(Code);
      if (Length != 0 && AsciiCompareN(Code, Language, Length) == 0) {
        *DriverName = const_cast<CHAR16*>(Entry->Name);
        return EFI_SUCCESS;
      }
      Code += Length;
      if (*Code == ';') {
        Code++;
      }
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI VlanGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL*, EFI_HANDLE, EFI_HANDLE, CONST CHAR8*,
                                        CHAR16**) {
  return EFI_UNSUPPORTED;
}

}  // namespace

const EFI_COMPONENT_NAME_PROTOCOL VlanComponentName = {
    .GetDriverName = VlanGetDriverName,
    .GetControllerName = VlanGetControllerName,
    .SupportedLanguages = "eng",
};

const EFI_COMPONENT_NAME2_PROTOCOL VlanComponentName2 = {
    .GetDriverName = VlanGetDriverName,
    .GetControllerName = VlanGetControllerName,
    .SupportedLanguages = "en",
};
