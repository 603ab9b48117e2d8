// The VLAN driver's names: one English driver name through both component-name protocols.
#include "support/hii_strings.h"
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

// The request must be one of the instance's codes itself: an RFC 4646 tag in full, or an ISO
// 639-2 request's first three characters. The support matching alone also takes a shorter
// ISO request and drops RFC subtags, which a name lookup does not.
BOOLEAN SupportsLanguage(CONST CHAR8* Supported, BOOLEAN Iso639, CONST CHAR8* Language) {
  UINTN Length = 0;
  CONST CHAR8* Code = MatchLanguage(Supported, Iso639, Language, &Length);
  return Code != nullptr && AsciiCompareN(Code, Language, Length) == 0 && (Iso639 || Language[Length] == 0);
}

EFI_STATUS EFIAPI VlanGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL* This, CONST CHAR8* Language, CHAR16** DriverName) {
  if (Language == nullptr || DriverName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (This == nullptr || This->SupportedLanguages == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (!SupportsLanguage(This->SupportedLanguages, This == &VlanComponentName, Language)) {
    return EFI_UNSUPPORTED;
  }
  for (CONST VLAN_NAME_ENTRY* Entry = VLAN_DRIVER_NAME_TABLE; Entry->Languages != nullptr; Entry++) {
    for (CONST CHAR8* Code = Entry->Languages; *Code != 0;) {
      const UINTN Length = LanguageEntryLength(Code);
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

EFI_STATUS EFIAPI VlanGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL*, EFI_HANDLE, EFI_HANDLE, CONST CHAR8*, CHAR16**) {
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
