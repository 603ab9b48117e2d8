// HII base types, the package-list and package formats, string packages and their string
// blocks, and the GUIDs of the HII protocols (each protocol has its own header).
#pragma once

#include "base.h"

typedef VOID* EFI_HII_HANDLE;
typedef CHAR16* EFI_STRING;
typedef UINT16 EFI_STRING_ID;
typedef UINT16 EFI_QUESTION_ID;
typedef UINT16 EFI_FORM_ID;
typedef UINT16 EFI_VARSTORE_ID;
typedef UINT16 EFI_DEFAULT_ID;
typedef UINT8 EFI_HII_FONT_STYLE_BYTE;
typedef UINT32 EFI_HII_FONT_STYLE;

inline constexpr EFI_GUID EFI_HII_DATABASE_PROTOCOL_GUID =
    EFI_GUID_INIT(0xEF9FC172, 0xA1B2, 0x4693, 0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42);
inline constexpr EFI_GUID EFI_HII_STRING_PROTOCOL_GUID =
    EFI_GUID_INIT(0x0FD96974, 0x23AA, 0x4CDC, 0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A);
inline constexpr EFI_GUID EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID =
    EFI_GUID_INIT(0x587E72D7, 0xCC50, 0x4F79, 0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F);
inline constexpr EFI_GUID EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID =
    EFI_GUID_INIT(0x330D4706, 0xF2A0, 0x4E4F, 0xA3, 0x69, 0xB6, 0x6F, 0xA8, 0xD5, 0x43, 0x85);
inline constexpr EFI_GUID EFI_FORM_BROWSER2_PROTOCOL_GUID =
    EFI_GUID_INIT(0xB9D4C360, 0xBCFB, 0x4F9B, 0x92, 0x98, 0x53, 0xC1, 0x36, 0x98, 0x22, 0x58);

// ---- Package lists and packages -------------------------------------------------------------

struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;  // the whole list, this header and the end package included
};
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);
static_assert(offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength) == 16);

struct EFI_HII_PACKAGE_HEADER {
  UINT32 Length : 24;  // the whole package, this header included
  UINT32 Type : 8;
};
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);

#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
#define EFI_HII_PACKAGE_END 0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN 0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END 0xFF

// ---- String packages ------------------------------------------------------------------------

#pragma pack(push, 1)
struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;           // this header with its language text and terminator
  UINT32 StringInfoOffset;  // the first string block, from the package start
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  CHAR8 Language[1];  // RFC 4646 tag, zero-terminated
};
#pragma pack(pop)
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset) == 8);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46);
static_assert(sizeof(EFI_HII_STRING_PACKAGE_HDR) == 47);

// String block types. Every block starts with its one-byte type; string ids count from 1.
#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
#define EFI_HII_SIBT_DUPLICATE 0x20
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32
#define EFI_HII_SIBT_FONT 0x40  // the BlockType2 of an EXT2 block

#pragma pack(push, 1)
struct EFI_HII_STRING_BLOCK {
  UINT8 BlockType;
};
struct EFI_HII_SIBT_STRING_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  CHAR16 StringText[1];
};
struct EFI_HII_SIBT_STRINGS_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  CHAR16 StringText[1];
};
struct EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  CHAR16 StringText[1];
};
struct EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  CHAR16 StringText[1];
};
struct EFI_HII_SIBT_DUPLICATE_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  EFI_STRING_ID StringId;
};
struct EFI_HII_SIBT_SKIP1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 SkipCount;
};
struct EFI_HII_SIBT_SKIP2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 SkipCount;
};
struct EFI_HII_SIBT_EXT1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT8 Length;  // the whole block
};
struct EFI_HII_SIBT_EXT2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT16 Length;
};
struct EFI_HII_SIBT_EXT4_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT32 Length;
};
#pragma pack(pop)
static_assert(sizeof(EFI_HII_SIBT_STRING_UCS2_BLOCK) == 3);
static_assert(offsetof(EFI_HII_SIBT_STRINGS_UCS2_BLOCK, StringText) == 3);
static_assert(offsetof(EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK, StringText) == 2);
static_assert(offsetof(EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK, StringText) == 4);
static_assert(sizeof(EFI_HII_SIBT_DUPLICATE_BLOCK) == 3);
static_assert(sizeof(EFI_HII_SIBT_SKIP1_BLOCK) == 2 && sizeof(EFI_HII_SIBT_SKIP2_BLOCK) == 3);
static_assert(sizeof(EFI_HII_SIBT_EXT1_BLOCK) == 3 && sizeof(EFI_HII_SIBT_EXT2_BLOCK) == 4);
static_assert(sizeof(EFI_HII_SIBT_EXT4_BLOCK) == 6 && offsetof(EFI_HII_SIBT_EXT4_BLOCK, Length) == 2);

// Font information of the string services (the modules pass none).
struct EFI_FONT_INFO {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  CHAR16 FontName[1];
};
static_assert(offsetof(EFI_FONT_INFO, FontSize) == 4 && offsetof(EFI_FONT_INFO, FontName) == 6);
