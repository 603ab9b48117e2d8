// EFI_HII_STRING_PROTOCOL.
#pragma once

#include "hii.h"

struct EFI_HII_STRING_PROTOCOL {
  EFI_STATUS(EFIAPI* NewString)
  (CONST EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList, EFI_STRING_ID* StringId, CONST CHAR8* Language,
   CONST CHAR16* LanguageName, CONST CHAR16* String, CONST EFI_FONT_INFO* StringFontInfo);
  EFI_STATUS(EFIAPI* GetString)
  (CONST EFI_HII_STRING_PROTOCOL* This, CONST CHAR8* Language, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
   EFI_STRING String, UINTN* StringSize, EFI_FONT_INFO** StringFontInfo);
  EFI_STATUS(EFIAPI* SetString)
  (CONST EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, CONST CHAR8* Language,
   CONST CHAR16* String, CONST EFI_FONT_INFO* StringFontInfo);
  EFI_STATUS(EFIAPI* GetLanguages)
  (CONST EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList, CHAR8* Languages, UINTN* LanguagesSize);
  EFI_STATUS(EFIAPI* GetSecondaryLanguages)
  (CONST EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList, CONST CHAR8* PrimaryLanguage,
   CHAR8* SecondaryLanguages, UINTN* SecondaryLanguagesSize);
};
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, SetString) == 16);
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, GetLanguages) == 24);
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40);
