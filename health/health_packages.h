// The manager's identities and its shipped packages: two forms packages and the string blob,
// each stored behind a 32-bit length that counts itself.
#pragma once

#include "support/uefi/uefi.h"

inline constexpr EFI_GUID HEALTH_PACKAGE_LIST_GUID =
    EFI_GUID_INIT(0xEBF8ED7C, 0x0DD1, 0x4787, 0x84, 0xF1, 0xF4, 0x8D, 0x53, 0x7D, 0xCA, 0xCF);
inline constexpr EFI_GUID HEALTH_LIST_FORMSET_GUID =
    EFI_GUID_INIT(0xCFB3B000, 0x0B63, 0x444B, 0xB1, 0xD1, 0x12, 0xD5, 0xD9, 0x5D, 0xC4, 0xFC);
inline constexpr EFI_GUID HEALTH_CONFIG_FORMSET_GUID =
    EFI_GUID_INIT(0x4296D9F4, 0xF6FC, 0x4DDE, 0x86, 0x85, 0x8C, 0xE2, 0xD7, 0x9D, 0x90, 0xF0);

constexpr EFI_FORM_ID HEALTH_FORM_ID = 0x1001;
constexpr UINT16 HEALTH_LIST_START_LABEL = 0x2000;
constexpr UINT16 HEALTH_LIST_END_LABEL = 0x2001;
// The hidden questions through which the browser reports the opening and closing of each form.
constexpr EFI_QUESTION_ID HEALTH_LIST_QUESTION = 1;
constexpr EFI_QUESTION_ID HEALTH_CONFIG_QUESTION = 2;
// Record i of the health table is question i + ACTION_QUESTION_BASE.
constexpr EFI_QUESTION_ID ACTION_QUESTION_BASE = 3;

// String ids of the manager's string packages.
enum HEALTH_STRING_ID : EFI_STRING_ID {
  STR_LANGUAGE_NAME = 1,
  STR_FORM_TITLE = 2,
  STR_FORM_HELP = 3,
  STR_EMPTY = 4,
  STR_REPAIR_REQUIRED = 5,
  STR_CONFIGURATION_REQUIRED = 6,
  STR_FAILED = 7,
  STR_RECONNECT_REQUIRED = 8,
  STR_REBOOT_REQUIRED = 9,
  STR_HEALTHY = 10,
};

#pragma pack(push, 1)
struct HEALTH_DEVICE_PATH_NODES {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};

struct HEALTH_FORMS_PACKAGE {
  UINT32 Prefix;
  EFI_HII_PACKAGE_HEADER Header;
  EFI_IFR_FORM_SET FormSet;
  EFI_GUID ClassGuid;
  EFI_IFR_DEFAULTSTORE StandardDefaults;
  EFI_IFR_DEFAULTSTORE ManufacturingDefaults;
  EFI_IFR_FORM Form;
  EFI_IFR_GUID_LABEL StartLabel;
  EFI_IFR_GUID_LABEL EndLabel;
  EFI_IFR_OP_HEADER SuppressIf;
  EFI_IFR_OP_HEADER True;
  EFI_IFR_ACTION HiddenAction;
  EFI_IFR_END EndAction;
  EFI_IFR_END EndSuppressIf;
  EFI_IFR_END EndForm;
  EFI_IFR_END EndFormSet;
};

// A string block of one zero-terminated UCS-2 text of N characters with its terminator.
template <UINTN N>
struct HEALTH_UCS2_BLOCK {
  UINT8 BlockType;
  CHAR16 Text[N];
};
#define HEALTH_UCS2(text) HEALTH_UCS2_BLOCK<sizeof(text) / sizeof(CHAR16)>

struct HEALTH_STRING_HEADER {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  CHAR8 Language[6];
};

// The status texts, ids 5 to 10, the same in both languages.
struct HEALTH_STATUS_TEXTS {
  HEALTH_UCS2(u"Repair Required.") RepairRequired;
  HEALTH_UCS2(u"Configuration Required.") ConfigurationRequired;
  HEALTH_UCS2(u"Failed.") Failed;
  HEALTH_UCS2(u"Reconnect Required.") ReconnectRequired;
  HEALTH_UCS2(u"Reboot Required.") RebootRequired;
  HEALTH_UCS2(u"Healthy.") Healthy;
};

struct HEALTH_STRINGS_EN {
  HEALTH_STRING_HEADER Header;
  HEALTH_UCS2(u"English") LanguageName;
  HEALTH_UCS2(u"Driver Health Manager") Title;
  HEALTH_UCS2(u"List all the Driver Health instances to manage") Help;
  HEALTH_UCS2(u"") Empty;
  HEALTH_STATUS_TEXTS Status;
  UINT8 End;
};

struct HEALTH_STRINGS_FR {
  HEALTH_STRING_HEADER Header;
  HEALTH_UCS2(u"Français") LanguageName;
  HEALTH_UCS2(u"Driver Health Manager") Title;
  HEALTH_UCS2(u"List all the Driver Health instances to manage") Help;
  EFI_HII_SIBT_SKIP1_BLOCK Skip;  // id 4 has no French text
  HEALTH_STATUS_TEXTS Status;
  UINT8 End;
};

struct HEALTH_STRING_BLOB {
  UINT32 Length;  // the whole blob, this field included
  HEALTH_STRINGS_EN English;
  HEALTH_STRINGS_FR French;
};
#pragma pack(pop)

static_assert(sizeof(HEALTH_DEVICE_PATH_NODES) == 24 && offsetof(HEALTH_DEVICE_PATH_NODES, End) == 20);
static_assert(sizeof(EFI_IFR_FORM_SET) == 23);
static_assert(sizeof(HEALTH_FORMS_PACKAGE) == 134);
static_assert(offsetof(HEALTH_FORMS_PACKAGE, FormSet) == 8 && offsetof(HEALTH_FORMS_PACKAGE, Form) == 4 + 4 + 39 + 12);
static_assert(offsetof(HEALTH_FORMS_PACKAGE, HiddenAction) == 4 + 4 + 39 + 12 + 6 + 42 + 4);
static_assert(sizeof(HEALTH_STRING_HEADER) == 52);
static_assert(sizeof(HEALTH_STRINGS_EN) == 409 && sizeof(HEALTH_STRINGS_FR) == 410);
static_assert(offsetof(HEALTH_STRING_BLOB, French) == 4 + 409);
static_assert(sizeof(HEALTH_STRING_BLOB) == 823);
// The list registered at start-up: header, two forms packages, both string packages, end.
static_assert(20 + 2 * (sizeof(HEALTH_FORMS_PACKAGE) - 4) + sizeof(HEALTH_STRING_BLOB) - 4 + 4 == 1103);

extern const HEALTH_DEVICE_PATH_NODES HealthDevicePath;
extern const HEALTH_FORMS_PACKAGE HealthConfigFormsPackage;
extern const HEALTH_FORMS_PACKAGE HealthListFormsPackage;
extern const HEALTH_STRING_BLOB HealthStrings;
