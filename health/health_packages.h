// The manager's identities and its shipped packages: two forms packages and the string blob,
// each stored behind a 32-bit length that counts itself.
#pragma once

#include "support/hii_package_writer.h"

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

// The en-US and the fr-FR strings packages behind their common length.
struct HEALTH_STRING_BLOB {
  UINT32 Length;  // the whole blob, this field included
  HII_PACKAGE_IMAGE<409> English;
  HII_PACKAGE_IMAGE<410> French;
};
#pragma pack(pop)

static_assert(sizeof(HEALTH_DEVICE_PATH_NODES) == 24 && offsetof(HEALTH_DEVICE_PATH_NODES, End) == 20);
static_assert(offsetof(HEALTH_STRING_BLOB, French) == 4 + 409 && sizeof(HEALTH_STRING_BLOB) == 823);

// Each forms package behind its prefix.
using HEALTH_FORMS_PACKAGE = HII_PACKAGE_IMAGE<134>;
// The list registered at start-up: header, two forms packages, both string packages, end.
static_assert(20 + 2 * (sizeof(HEALTH_FORMS_PACKAGE) - 4) + sizeof(HEALTH_STRING_BLOB) - 4 + 4 == 1103);

extern const HEALTH_DEVICE_PATH_NODES HealthDevicePath;
extern const HEALTH_FORMS_PACKAGE HealthConfigFormsPackage;
extern const HEALTH_FORMS_PACKAGE HealthListFormsPackage;
extern const HEALTH_STRING_BLOB HealthStrings;
