// The VLAN formset: identifiers, the VlanNvData store and the two packages every controller's
// form is registered with.
#pragma once

#include "support/hii_package_writer.h"

inline constexpr EFI_GUID VLAN_FORMSET_GUID =
    EFI_GUID_INIT(0xD79DF6B0, 0xEF44, 0x43BD, 0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8);

constexpr EFI_FORM_ID FORM_VLAN = 1;
constexpr EFI_FORM_ID FORM_ENTRY = 2;
constexpr EFI_VARSTORE_ID VLAN_VARSTORE_ID = 1;
constexpr EFI_QUESTION_ID QID_VLAN_ID = 0x0001;
constexpr EFI_QUESTION_ID QID_PRIORITY = 0x0002;
constexpr EFI_QUESTION_ID QID_ADD = 0x1000;
constexpr EFI_QUESTION_ID QID_REMOVE = 0x2000;
constexpr EFI_QUESTION_ID QID_ENTER = 0x3000;
constexpr EFI_QUESTION_ID QID_LIST_BASE = 3;
constexpr UINT16 LABEL_LIST_START = 0x0001;
constexpr UINT16 LABEL_LIST_END = 0xFFFF;
constexpr UINTN MAX_LISTED_VLANS = 100;

// String ids of the strings package.
enum VLAN_STRING_ID : EFI_STRING_ID {
  VLAN_STR_LANGUAGE = 1,
  VLAN_STR_FORMSET_TITLE,
  VLAN_STR_FORMSET_HELP,  // replaced by the MAC title
  VLAN_STR_FORM_TITLE,
  VLAN_STR_TITLE_HELP,  // replaced by the MAC title
  VLAN_STR_NEW_VLAN,
  VLAN_STR_VLAN_ID,
  VLAN_STR_VLAN_ID_HELP,
  VLAN_STR_PRIORITY,
  VLAN_STR_PRIORITY_HELP,
  VLAN_STR_ADD,
  VLAN_STR_ADD_HELP,
  VLAN_STR_LIST,
  VLAN_STR_LIST_ENTRY_HELP,
  VLAN_STR_REMOVE,
  VLAN_STR_REMOVE_HELP,
  VLAN_STR_BLANK,
  VLAN_STR_ENTER,
  VLAN_STR_ENTER_HELP,
};

#pragma pack(push, 1)
struct VLAN_NV_DATA {
  UINT16 VlanId;
  UINT8 Priority;
  UINT8 RemoveMarks[MAX_LISTED_VLANS];
  UINT8 Padding;
};
#pragma pack(pop)
static_assert(sizeof(VLAN_NV_DATA) == 104);
static_assert(offsetof(VLAN_NV_DATA, Priority) == 2 && offsetof(VLAN_NV_DATA, RemoveMarks) == 3);

inline constexpr CHAR16 VLAN_STORE_NAME[] = u"VlanNvData";

// The packages, each behind its 32-bit length (which counts itself), as RegisterPackageList
// takes them.
extern const HII_PACKAGE_IMAGE<269> VlanFormsPackage;
extern const HII_PACKAGE_IMAGE<996> VlanStringsPackage;
