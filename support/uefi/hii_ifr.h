// The internal forms representation (IFR): opcode numbers and the layouts of the opcodes that
// the modules' forms and the browser core use. Every layout is byte-packed, as stored.
#pragma once

#include "hii_config_access.h"

#define EFI_IFR_FORM_OP 0x01
#define EFI_IFR_SUBTITLE_OP 0x02
#define EFI_IFR_TEXT_OP 0x03
#define EFI_IFR_IMAGE_OP 0x04
#define EFI_IFR_ONE_OF_OP 0x05
#define EFI_IFR_CHECKBOX_OP 0x06
#define EFI_IFR_NUMERIC_OP 0x07
#define EFI_IFR_PASSWORD_OP 0x08
#define EFI_IFR_ONE_OF_OPTION_OP 0x09
#define EFI_IFR_SUPPRESS_IF_OP 0x0A
#define EFI_IFR_LOCKED_OP 0x0B
#define EFI_IFR_ACTION_OP 0x0C
#define EFI_IFR_RESET_BUTTON_OP 0x0D
#define EFI_IFR_FORM_SET_OP 0x0E
#define EFI_IFR_REF_OP 0x0F
#define EFI_IFR_NO_SUBMIT_IF_OP 0x10
#define EFI_IFR_INCONSISTENT_IF_OP 0x11
#define EFI_IFR_EQ_ID_VAL_OP 0x12
#define EFI_IFR_EQ_ID_ID_OP 0x13
#define EFI_IFR_EQ_ID_VAL_LIST_OP 0x14
#define EFI_IFR_AND_OP 0x15
#define EFI_IFR_OR_OP 0x16
#define EFI_IFR_NOT_OP 0x17
#define EFI_IFR_RULE_OP 0x18
#define EFI_IFR_GRAY_OUT_IF_OP 0x19
#define EFI_IFR_DATE_OP 0x1A
#define EFI_IFR_TIME_OP 0x1B
#define EFI_IFR_STRING_OP 0x1C
#define EFI_IFR_REFRESH_OP 0x1D
#define EFI_IFR_DISABLE_IF_OP 0x1E
#define EFI_IFR_ORDERED_LIST_OP 0x23
#define EFI_IFR_VARSTORE_OP 0x24
#define EFI_IFR_VARSTORE_NAME_VALUE_OP 0x25
#define EFI_IFR_VARSTORE_EFI_OP 0x26
#define EFI_IFR_VARSTORE_DEVICE_OP 0x27
#define EFI_IFR_VERSION_OP 0x28
#define EFI_IFR_END_OP 0x29
#define EFI_IFR_EQUAL_OP 0x2F
#define EFI_IFR_NOT_EQUAL_OP 0x30
#define EFI_IFR_QUESTION_REF1_OP 0x40
#define EFI_IFR_UINT8_OP 0x42
#define EFI_IFR_UINT16_OP 0x43
#define EFI_IFR_UINT32_OP 0x44
#define EFI_IFR_UINT64_OP 0x45
#define EFI_IFR_TRUE_OP 0x46
#define EFI_IFR_FALSE_OP 0x47
#define EFI_IFR_ZERO_OP 0x52
#define EFI_IFR_ONE_OP 0x53
#define EFI_IFR_DEFAULT_OP 0x5B
#define EFI_IFR_DEFAULTSTORE_OP 0x5C
#define EFI_IFR_FORM_MAP_OP 0x5D
#define EFI_IFR_GUID_OP 0x5F

// Question flags.
#define EFI_IFR_FLAG_READ_ONLY 0x01
#define EFI_IFR_FLAG_CALLBACK 0x04
#define EFI_IFR_FLAG_RESET_REQUIRED 0x10
#define EFI_IFR_FLAG_RECONNECT_REQUIRED 0x40
#define EFI_IFR_FLAG_OPTIONS_ONLY 0x80

#define EFI_IFR_CHECKBOX_DEFAULT 0x01
#define EFI_IFR_CHECKBOX_DEFAULT_MFG 0x02

#define EFI_IFR_NUMERIC_SIZE 0x03
#define EFI_IFR_NUMERIC_SIZE_1 0x00
#define EFI_IFR_NUMERIC_SIZE_2 0x01
#define EFI_IFR_NUMERIC_SIZE_4 0x02
#define EFI_IFR_NUMERIC_SIZE_8 0x03
#define EFI_IFR_DISPLAY 0x30
#define EFI_IFR_DISPLAY_INT_DEC 0x00
#define EFI_IFR_DISPLAY_UINT_DEC 0x10
#define EFI_IFR_DISPLAY_UINT_HEX 0x20

#define EFI_IFR_OPTION_DEFAULT 0x10
#define EFI_IFR_OPTION_DEFAULT_MFG 0x20

#define EFI_IFR_FLAGS_HORIZONTAL 0x01

#define EFI_IFR_STRING_MULTI_LINE 0x01

// Extension codes of GUID opcodes under FORM_LABEL_GUID.
#define EFI_IFR_EXTEND_OP_LABEL 0x00

#define EFI_HII_DEFAULT_CLASS_STANDARD 0x0000
#define EFI_HII_DEFAULT_CLASS_MANUFACTURING 0x0001

// The class GUID of formsets shown by the platform's setup.
inline constexpr EFI_GUID EFI_HII_PLATFORM_SETUP_FORMSET_GUID =
    EFI_GUID_INIT(0x93039971, 0x8545, 0x4B04, 0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E);

// The GUID of the label opcodes that mark a form's run-time sections.
inline constexpr EFI_GUID FORM_LABEL_GUID =
    EFI_GUID_INIT(0x0F0B1735, 0x87A0, 0x4193, 0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE);

#pragma pack(push, 1)
struct EFI_IFR_OP_HEADER {
  UINT8 OpCode;
  UINT8 Length : 7;  // the whole opcode
  UINT8 Scope : 1;   // opens a scope closed by an EFI_IFR_END_OP
};

struct EFI_IFR_STATEMENT_HEADER {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
};

struct EFI_IFR_QUESTION_HEADER {
  EFI_IFR_STATEMENT_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;
  union {
    EFI_STRING_ID VarName;
    UINT16 VarOffset;
  } VarStoreInfo;
  UINT8 Flags;
};

// Followed by (Flags & 3) class GUIDs.
struct EFI_IFR_FORM_SET {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;
};

struct EFI_IFR_FORM {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
};

struct EFI_IFR_FORM_MAP {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
};

struct EFI_IFR_SUBTITLE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
};

struct EFI_IFR_TEXT {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  EFI_STRING_ID TextTwo;
};

struct EFI_IFR_REF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
};

struct EFI_IFR_REF3 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
};

struct EFI_IFR_REF4 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
  EFI_STRING_ID DevicePath;
};

struct EFI_IFR_ACTION {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_STRING_ID QuestionConfig;
};

struct EFI_IFR_ACTION_1 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
};

struct EFI_IFR_CHECKBOX {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};

struct MINMAXSTEP_8 {
  UINT8 MinValue, MaxValue, Step;
};
struct MINMAXSTEP_16 {
  UINT16 MinValue, MaxValue, Step;
};
struct MINMAXSTEP_32 {
  UINT32 MinValue, MaxValue, Step;
};
struct MINMAXSTEP_64 {
  UINT64 MinValue, MaxValue, Step;
};
union MINMAXSTEP_DATA {
  MINMAXSTEP_8 u8;
  MINMAXSTEP_16 u16;
  MINMAXSTEP_32 u32;
  MINMAXSTEP_64 u64;
};

// The stored length of a numeric or one-of opcode depends on the size in Flags.
struct EFI_IFR_NUMERIC {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;
};

struct EFI_IFR_ONE_OF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;
};

// The stored length depends on Type: the header fields and the value's own size.
struct EFI_IFR_ONE_OF_OPTION {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE Value;
};

struct EFI_IFR_STRING {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 MinSize;
  UINT8 MaxSize;
  UINT8 Flags;
};

// Name is ASCII, zero-terminated, and runs to the end of the opcode.
struct EFI_IFR_VARSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Size;
  UINT8 Name[1];
};

struct EFI_IFR_VARSTORE_EFI {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
  UINT32 Attributes;
  UINT16 Size;
  UINT8 Name[1];
};

struct EFI_IFR_VARSTORE_NAME_VALUE {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
};

struct EFI_IFR_GUID {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
};

struct EFI_IFR_GUID_LABEL {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 Number;
};

// END, SUPPRESS_IF, GRAY_OUT_IF, DISABLE_IF, AND, OR, NOT, TRUE, FALSE: the header alone.
struct EFI_IFR_END {
  EFI_IFR_OP_HEADER Header;
};

struct EFI_IFR_EQ_ID_VAL {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  UINT16 Value;
};

struct EFI_IFR_EQ_ID_ID {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId1;
  EFI_QUESTION_ID QuestionId2;
};

struct EFI_IFR_EQ_ID_VAL_LIST {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  UINT16 ListLength;
  UINT16 ValueList[1];
};

struct EFI_IFR_QUESTION_REF1 {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
};

struct EFI_IFR_UINT8 {
  EFI_IFR_OP_HEADER Header;
  UINT8 Value;
};

struct EFI_IFR_UINT16 {
  EFI_IFR_OP_HEADER Header;
  UINT16 Value;
};

struct EFI_IFR_DEFAULTSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  UINT16 DefaultId;
};

struct EFI_IFR_DEFAULT {
  EFI_IFR_OP_HEADER Header;
  UINT16 DefaultId;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE Value;
};

struct EFI_IFR_REFRESH {
  EFI_IFR_OP_HEADER Header;
  UINT8 RefreshInterval;
};
#pragma pack(pop)

static_assert(sizeof(EFI_IFR_OP_HEADER) == 2);
static_assert(sizeof(EFI_IFR_STATEMENT_HEADER) == 4);
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11 && offsetof(EFI_IFR_QUESTION_HEADER, Flags) == 10);
static_assert(sizeof(EFI_IFR_FORM_SET) == 23 && offsetof(EFI_IFR_FORM_SET, FormSetTitle) == 18);
static_assert(sizeof(EFI_IFR_FORM) == 6 && sizeof(EFI_IFR_FORM_MAP) == 4);
static_assert(sizeof(EFI_IFR_SUBTITLE) == 7 && sizeof(EFI_IFR_TEXT) == 8);
static_assert(sizeof(EFI_IFR_REF) == 15 && sizeof(EFI_IFR_ACTION) == 15 && sizeof(EFI_IFR_ACTION_1) == 13);
static_assert(sizeof(EFI_IFR_CHECKBOX) == 14);
static_assert(sizeof(MINMAXSTEP_DATA) == 24);
static_assert(sizeof(EFI_IFR_NUMERIC) == 38 && offsetof(EFI_IFR_NUMERIC, data) == 14);
static_assert(sizeof(EFI_IFR_ONE_OF) == 38);
static_assert(sizeof(EFI_IFR_ONE_OF_OPTION) == 28 && offsetof(EFI_IFR_ONE_OF_OPTION, Value) == 6);
static_assert(sizeof(EFI_IFR_STRING) == 16);
static_assert(sizeof(EFI_IFR_VARSTORE) == 23 && offsetof(EFI_IFR_VARSTORE, Name) == 22);
static_assert(sizeof(EFI_IFR_VARSTORE_EFI) == 27 && offsetof(EFI_IFR_VARSTORE_EFI, Name) == 26);
static_assert(sizeof(EFI_IFR_VARSTORE_NAME_VALUE) == 20);
static_assert(sizeof(EFI_IFR_GUID) == 18);
static_assert(sizeof(EFI_IFR_REF3) == 33 && offsetof(EFI_IFR_REF3, FormSetId) == 17);
static_assert(sizeof(EFI_IFR_REF4) == 35 && offsetof(EFI_IFR_REF4, DevicePath) == 33);
static_assert(sizeof(EFI_IFR_GUID_LABEL) == 21 && offsetof(EFI_IFR_GUID_LABEL, Number) == 19);
static_assert(sizeof(EFI_IFR_END) == 2 && sizeof(EFI_IFR_EQ_ID_VAL) == 6 && sizeof(EFI_IFR_EQ_ID_ID) == 6);
static_assert(sizeof(EFI_IFR_EQ_ID_VAL_LIST) == 8 && sizeof(EFI_IFR_QUESTION_REF1) == 4);
static_assert(sizeof(EFI_IFR_DEFAULTSTORE) == 6 && sizeof(EFI_IFR_DEFAULT) == 27);
static_assert(sizeof(EFI_IFR_REFRESH) == 3);
