// The VLAN formset's packages, laid out byte by byte at compile time: every opcode is written at
// the offset its layout names, and a write at any other offset stops the build.
#include "vlan/vlan_form.h"

namespace {

// Not constexpr: reaching it during constant evaluation is a build error.
void LayoutMismatch() {}

template <UINTN SIZE>
struct PACKAGE_WRITER {
  UINT8 Bytes[SIZE] = {};
  UINTN Used = 0;

  constexpr void U8(UINT8 Value) {
    if (Used >= SIZE) {
      LayoutMismatch();
    }
    Bytes[Used++] = Value;
  }
  constexpr void U16(UINT16 Value) {
    U8((UINT8)Value);
    U8((UINT8)(Value >> 8));
  }
  constexpr void U32(UINT32 Value) {
    U16((UINT16)Value);
    U16((UINT16)(Value >> 16));
  }
  constexpr void Guid(const EFI_GUID& Value) {
    U32(Value.Data1);
    U16(Value.Data2);
    U16(Value.Data3);
    for (UINT8 Byte : Value.Data4) {
      U8(Byte);
    }
  }
  // Offsets are counted from the package header, which follows the 4-byte length prefix.
  constexpr void At(UINTN Offset) {
    if (Used != Offset + sizeof(UINT32)) {
      LayoutMismatch();
    }
  }
  constexpr void Op(UINTN Offset, UINT8 OpCode, UINT8 Length, bool Scope) {
    At(Offset);
    U8(OpCode);
    U8((UINT8)(Length | (Scope ? 0x80 : 0)));
  }
  constexpr void PackageHeader(UINT32 Length, UINT8 Type) {
    U32(Length + sizeof(UINT32));
    U16((UINT16)Length);
    U8((UINT8)(Length >> 16));
    U8(Type);
  }
  constexpr void QuestionHeader(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id, EFI_VARSTORE_ID Store,
                                UINT16 StoreInfo, UINT8 Flags) {
    U16(Prompt);
    U16(Help);
    U16(Id);
    U16(Store);
    U16(StoreInfo);
    U8(Flags);
  }
  constexpr void End(UINTN Offset) { Op(Offset, EFI_IFR_END_OP, 2, false); }
  constexpr void Subtitle(UINTN Offset, EFI_STRING_ID Prompt) {
    Op(Offset, EFI_IFR_SUBTITLE_OP, 7, true);
    U16(Prompt);
    U16(0);
    U8(0);
  }
  constexpr void Label(UINTN Offset, UINT16 Number) {
    Op(Offset, EFI_IFR_GUID_OP, 21, false);
    Guid(FORM_LABEL_GUID);
    U8(EFI_IFR_EXTEND_OP_LABEL);
    U16(Number);
  }
  constexpr void Action(UINTN Offset, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id) {
    Op(Offset, EFI_IFR_ACTION_OP, 15, true);
    QuestionHeader(Prompt, Help, Id, 0, 0xFFFF, EFI_IFR_FLAG_CALLBACK);
    U16(0);
  }
  constexpr void Finish() {
    if (Used != SIZE) {
      LayoutMismatch();
    }
  }
};

constexpr VLAN_FORMS_IMAGE BuildForms() {
  PACKAGE_WRITER<sizeof(VLAN_FORMS_IMAGE)> W;
  W.PackageHeader(265, EFI_HII_PACKAGE_FORMS);
  W.Op(0x0004, EFI_IFR_FORM_SET_OP, 39, true);
  W.Guid(VLAN_FORMSET_GUID);
  W.U16(VLAN_STR_FORMSET_TITLE);
  W.U16(VLAN_STR_FORMSET_HELP);
  W.U8(0x01);  // one class GUID follows
  W.Guid(EFI_HII_PLATFORM_SETUP_FORMSET_GUID);
  W.Op(0x002B, EFI_IFR_DEFAULTSTORE_OP, 6, false);
  W.U16(0);
  W.U16(EFI_HII_DEFAULT_CLASS_STANDARD);
  W.Op(0x0031, EFI_IFR_DEFAULTSTORE_OP, 6, false);
  W.U16(0);
  W.U16(EFI_HII_DEFAULT_CLASS_MANUFACTURING);
  W.Op(0x0037, EFI_IFR_VARSTORE_OP, 33, false);
  W.Guid(VLAN_FORMSET_GUID);
  W.U16(VLAN_VARSTORE_ID);
  W.U16(sizeof(VLAN_NV_DATA));
  for (CHAR16 Unit : VLAN_STORE_NAME) {
    W.U8((UINT8)Unit);  // the terminator included
  }
  W.Op(0x0058, EFI_IFR_FORM_OP, 6, true);
  W.U16(FORM_ENTRY);
  W.U16(VLAN_STR_FORM_TITLE);
  W.Op(0x005E, EFI_IFR_REF_OP, 15, false);
  W.QuestionHeader(VLAN_STR_ENTER, VLAN_STR_ENTER_HELP, QID_ENTER, 0, 0xFFFF, EFI_IFR_FLAG_CALLBACK);
  W.U16(FORM_VLAN);
  W.End(0x006D);
  W.Op(0x006F, EFI_IFR_FORM_OP, 6, true);
  W.U16(FORM_VLAN);
  W.U16(VLAN_STR_FORM_TITLE);
  W.Subtitle(0x0075, VLAN_STR_NEW_VLAN);
  W.End(0x007C);
  W.Op(0x007E, EFI_IFR_NUMERIC_OP, 20, true);
  W.QuestionHeader(VLAN_STR_VLAN_ID, VLAN_STR_VLAN_ID_HELP, QID_VLAN_ID, VLAN_VARSTORE_ID, offsetof(VLAN_NV_DATA, VlanId), 0);
  W.U8(EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC);
  W.U16(0);
  W.U16(MAX_VLAN_ID);
  W.U16(0);
  W.End(0x0092);
  W.Op(0x0094, EFI_IFR_NUMERIC_OP, 17, true);
  W.QuestionHeader(VLAN_STR_PRIORITY, VLAN_STR_PRIORITY_HELP, QID_PRIORITY, VLAN_VARSTORE_ID, offsetof(VLAN_NV_DATA, Priority),
                   0);
  W.U8(EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC);
  W.U8(0);
  W.U8(MAX_VLAN_PRIORITY);
  W.U8(0);
  W.End(0x00A5);
  W.Action(0x00A7, VLAN_STR_ADD, VLAN_STR_ADD_HELP, QID_ADD);
  W.End(0x00B6);
  W.Subtitle(0x00B8, VLAN_STR_BLANK);
  W.End(0x00BF);
  W.Subtitle(0x00C1, VLAN_STR_LIST);
  W.End(0x00C8);
  W.Label(0x00CA, LABEL_LIST_START);
  W.Label(0x00DF, LABEL_LIST_END);
  W.Action(0x00F4, VLAN_STR_REMOVE, VLAN_STR_REMOVE_HELP, QID_REMOVE);
  W.End(0x0103);
  W.End(0x0105);
  W.End(0x0107);
  W.Finish();
  VLAN_FORMS_IMAGE Image = {};
  for (UINTN Index = 0; Index < sizeof(Image.Bytes); Index++) {
    Image.Bytes[Index] = W.Bytes[Index];
  }
  return Image;
}

// The texts of string ids 1 to 19, in id order.
constexpr const CHAR16* VLAN_STRINGS[] = {
    u"English",
    u"VLAN Configuration",
    u"VLAN configuration for this network device",
    u"VLAN Configuration",
    u"VLAN Configuration Help",
    u"Create new VLAN",
    u"  VLAN ID",
    u"VLAN ID of new VLAN or existing VLAN, valid value is 0~4094",
    u"  Priority",
    u"802.1Q Priority, valid value is 0~7",
    u"Add VLAN",
    u"Create a new VLAN or update existing VLAN",
    u"Configured VLAN List",
    u"Select for remove",
    u"Remove VLAN",
    u"Remove selected VLANs",
    u"",
    u"Enter Configuration Menu",
    u"Press ENTER to enter configuration menu for VLAN configuration.",
};
static_assert(sizeof(VLAN_STRINGS) / sizeof(VLAN_STRINGS[0]) == VLAN_STR_ENTER_HELP);

constexpr VLAN_STRINGS_IMAGE BuildStrings() {
  PACKAGE_WRITER<sizeof(VLAN_STRINGS_IMAGE)> W;
  constexpr UINT32 HEADER_SIZE = 52;
  W.PackageHeader(992, EFI_HII_PACKAGE_STRINGS);
  W.U32(HEADER_SIZE);  // HdrSize
  W.U32(HEADER_SIZE);  // StringInfoOffset
  for (UINTN Index = 0; Index < 16; Index++) {
    W.U16(0);  // LanguageWindow
  }
  W.U16(VLAN_STR_LANGUAGE);
  for (CHAR8 Character : "en-US") {
    W.U8((UINT8)Character);  // the terminator included
  }
  W.At(HEADER_SIZE);
  for (const CHAR16* Text : VLAN_STRINGS) {
    W.U8(EFI_HII_SIBT_STRING_UCS2);
    for (UINTN Index = 0; Text[Index] != 0; Index++) {
      W.U16(Text[Index]);
    }
    W.U16(0);
  }
  W.U8(EFI_HII_SIBT_END);
  W.Finish();
  VLAN_STRINGS_IMAGE Image = {};
  for (UINTN Index = 0; Index < sizeof(Image.Bytes); Index++) {
    Image.Bytes[Index] = W.Bytes[Index];
  }
  return Image;
}

}  // namespace

constinit const VLAN_FORMS_IMAGE VlanFormsPackage = BuildForms();
constinit const VLAN_STRINGS_IMAGE VlanStringsPackage = BuildStrings();
