// The constant HII packages of the form set "ZEMA Platform Configuration", each behind a 32-bit
// length prefix that counts itself.
#pragma once

#include "support/hii_package_writer.h"

inline constexpr EFI_GUID PLATFORM_SETTINGS_DEVICE_GUID =
    EFI_GUID_INIT(0xD9DCC5DF, 0x4007, 0x435E, 0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2);

// The strings package and the forms package, each behind its prefix.
extern const HII_PACKAGE_IMAGE<999> PlatformSettingsStrings;
extern const HII_PACKAGE_IMAGE<178> PlatformSettingsForms;

// Ids of the form's strings, questions, form and label.
enum PLATFORM_SETTINGS_STRING_ID : EFI_STRING_ID {
  SETTINGS_STR_LANGUAGE_NAME = 1,
  SETTINGS_STR_FORMSET_TITLE = 2,
  SETTINGS_STR_FORMSET_HELP = 3,
  SETTINGS_STR_FORM_TITLE = 4,
  SETTINGS_STR_CURRENT_PROMPT = 5,
  SETTINGS_STR_CURRENT_HELP = 6,
  SETTINGS_STR_NEXT_PROMPT = 7,
  SETTINGS_STR_NEXT_HELP = 8,
  SETTINGS_STR_COMMIT = 9,
  SETTINGS_STR_DISCARD = 10,
};
inline constexpr EFI_QUESTION_ID QUESTION_CURRENT_RESOLUTION = 1;
inline constexpr EFI_QUESTION_ID QUESTION_NEXT_RESOLUTION = 2;
inline constexpr EFI_QUESTION_ID QUESTION_COMMIT = 3;
inline constexpr EFI_QUESTION_ID QUESTION_DISCARD = 4;
inline constexpr EFI_FORM_ID PLATFORM_SETTINGS_FORM_ID = 1;
inline constexpr UINT16 PLATFORM_SETTINGS_LABEL = 1;
inline constexpr EFI_VARSTORE_ID MAIN_FORM_STATE_VARSTORE_ID = 1;
inline constexpr CHAR16 MAIN_FORM_STATE_NAME[] = u"MainFormState";
