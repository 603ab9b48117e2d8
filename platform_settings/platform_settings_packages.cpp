// The strings and forms packages of the platform settings form, built at compile time from
// their tables so that every length is counted, not typed.
#include "platform_settings/platform_settings_packages.h"

#include "platform_settings/platform_config.h"

namespace {

// Writes little-endian fields into a fixed array at compile time.
template <UINTN N>
struct PACKAGE_WRITER {
  UINT8 Bytes[N] = {};
  UINTN Used = 0;

  constexpr void Put8(UINT32 Value) { Bytes[Used++] = static_cast<UINT8>(Value); }
  constexpr void Put16(UINT32 Value) {
    Put8(Value);
    Put8(Value >> 8);
  }
  constexpr void Put32(UINT32 Value) {
    Put16(Value);
    Put16(Value >> 16);
  }
  constexpr void PutGuid(CONST EFI_GUID& Guid) {
    Put32(Guid.Data1);
    Put16(Guid.Data2);
    Put16(Guid.Data3);
    for (UINT8 Byte : Guid.Data4) {
      Put8(Byte);
    }
  }
  // An opcode header; Length counts the whole opcode.
  constexpr void PutOpcode(UINT8 OpCode, UINT8 Length, bool Scope) {
    Put8(OpCode);
    Put8(Length | (Scope ? 0x80U : 0U));
  }
  constexpr void PutPackageHeader(UINT32 Length, UINT8 Type) { Put32(Length | (static_cast<UINT32>(Type) << 24)); }
};

constexpr const CHAR16* STRING_TEXTS[] = {
    u"English",
    u"ZEMA Platform Configuration",
    u"Change various ZEMA platform settings.",
    u"ZEMA Settings",
    u"Preferred Resolution at Next Boot",
    u"The preferred resolution of the Graphics Console at next boot. It might be unset, or even invalid (hence "
    u"ignored) wrt. the video RAM size.",
    u"Change Preferred Resolution for Next Boot",
    u"You can specify a new preference for the Graphics Console here. The list is filtered against the video RAM "
    u"size.",
    u"Commit Changes and Exit",
    u"Discard Changes and Exit",
};

constexpr UINTN TextUnits(const CHAR16* Text) {
  UINTN Units = 0;
  while (Text[Units] != 0) {
    Units++;
  }
  return Units;
}

constexpr UINTN StringBlocksSize() {
  UINTN Size = 0;
  for (const CHAR16* Text : STRING_TEXTS) {
    Size += 1 + (TextUnits(Text) + 1) * sizeof(CHAR16);
  }
  return Size;
}

constexpr char LANGUAGE[] = "en-US";
constexpr UINTN STRINGS_HEADER_SIZE = 46 + sizeof(LANGUAGE);
static_assert(STRINGS_HEADER_SIZE == 52);
static_assert(STRINGS_HEADER_SIZE + StringBlocksSize() + 1 == PLATFORM_SETTINGS_STRINGS_SIZE);

constexpr auto BuildStrings() {
  PACKAGE_WRITER<PLATFORM_SETTINGS_STRINGS_SIZE + 4> W;
  W.Put32(PLATFORM_SETTINGS_STRINGS_SIZE + 4);
  W.PutPackageHeader(PLATFORM_SETTINGS_STRINGS_SIZE, EFI_HII_PACKAGE_STRINGS);
  W.Put32(STRINGS_HEADER_SIZE);
  W.Put32(STRINGS_HEADER_SIZE);
  W.Used += 32;  // LanguageWindow, all zero
  W.Put16(SETTINGS_STR_LANGUAGE_NAME);
  for (char Letter : LANGUAGE) {
    W.Put8(static_cast<UINT8>(Letter));
  }
  for (const CHAR16* Text : STRING_TEXTS) {
    W.Put8(EFI_HII_SIBT_STRING_UCS2);
    for (UINTN I = 0; I <= TextUnits(Text); I++) {
      W.Put16(Text[I]);
    }
  }
  W.Put8(EFI_HII_SIBT_END);
  return W;
}

// Prompt, help, question id, varstore id, varstore info and question flags of a question.
template <UINTN N>
constexpr void PutQuestion(PACKAGE_WRITER<N>& W, UINT16 Prompt, UINT16 Help, UINT16 QuestionId, UINT16 VarStoreId,
                           UINT16 VarStoreInfo, UINT8 Flags) {
  W.Put16(Prompt);
  W.Put16(Help);
  W.Put16(QuestionId);
  W.Put16(VarStoreId);
  W.Put16(VarStoreInfo);
  W.Put8(Flags);
}

constexpr char VARSTORE_NAME[] = "MainFormState";
constexpr UINT16 MAIN_FORM_STATE_SIZE = 36;

constexpr auto BuildForms() {
  PACKAGE_WRITER<PLATFORM_SETTINGS_FORMS_SIZE + 4> W;
  W.Put32(PLATFORM_SETTINGS_FORMS_SIZE + 4);
  W.PutPackageHeader(PLATFORM_SETTINGS_FORMS_SIZE, EFI_HII_PACKAGE_FORMS);

  W.PutOpcode(EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET) + sizeof(EFI_GUID), true);
  W.PutGuid(PLATFORM_SETTINGS_FORMSET_GUID);
  W.Put16(SETTINGS_STR_FORMSET_TITLE);
  W.Put16(SETTINGS_STR_FORMSET_HELP);
  W.Put8(1);  // one class GUID follows
  W.PutGuid(EFI_HII_PLATFORM_SETUP_FORMSET_GUID);

  constexpr UINT16 DEFAULT_IDS[] = {EFI_HII_DEFAULT_CLASS_STANDARD, EFI_HII_DEFAULT_CLASS_MANUFACTURING};
  for (UINT16 DefaultId : DEFAULT_IDS) {
    W.PutOpcode(EFI_IFR_DEFAULTSTORE_OP, sizeof(EFI_IFR_DEFAULTSTORE), false);
    W.Put16(0);
    W.Put16(DefaultId);
  }

  W.PutOpcode(EFI_IFR_VARSTORE_OP, offsetof(EFI_IFR_VARSTORE, Name) + sizeof(VARSTORE_NAME), false);
  W.PutGuid(PLATFORM_SETTINGS_FORMSET_GUID);
  W.Put16(MAIN_FORM_STATE_VARSTORE_ID);
  W.Put16(MAIN_FORM_STATE_SIZE);
  for (char Letter : VARSTORE_NAME) {
    W.Put8(static_cast<UINT8>(Letter));
  }

  W.PutOpcode(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), true);
  W.Put16(PLATFORM_SETTINGS_FORM_ID);
  W.Put16(SETTINGS_STR_FORM_TITLE);

  W.PutOpcode(EFI_IFR_STRING_OP, sizeof(EFI_IFR_STRING), true);
  PutQuestion(W, SETTINGS_STR_CURRENT_PROMPT, SETTINGS_STR_CURRENT_HELP, QUESTION_CURRENT_RESOLUTION, MAIN_FORM_STATE_VARSTORE_ID, 0, 0);
  W.Put8(1);   // MinSize
  W.Put8(16);  // MaxSize
  W.Put8(0);
  W.PutOpcode(EFI_IFR_END_OP, sizeof(EFI_IFR_END), false);

  W.PutOpcode(EFI_IFR_GUID_OP, sizeof(EFI_IFR_GUID_LABEL), false);
  W.PutGuid(FORM_LABEL_GUID);
  W.Put8(EFI_IFR_EXTEND_OP_LABEL);
  W.Put16(PLATFORM_SETTINGS_LABEL);

  // The two actions: prompt and help share one string.
  constexpr struct {
    UINT16 Text;
    EFI_QUESTION_ID QuestionId;
  } ACTIONS[] = {{SETTINGS_STR_COMMIT, QUESTION_COMMIT}, {SETTINGS_STR_DISCARD, QUESTION_DISCARD}};
  for (const auto& Action : ACTIONS) {
    W.PutOpcode(EFI_IFR_ACTION_OP, sizeof(EFI_IFR_ACTION), true);
    PutQuestion(W, Action.Text, Action.Text, Action.QuestionId, 0, 0xFFFF, EFI_IFR_FLAG_CALLBACK);
    W.Put16(0);  // QuestionConfig
    W.PutOpcode(EFI_IFR_END_OP, sizeof(EFI_IFR_END), false);
  }
  W.PutOpcode(EFI_IFR_END_OP, sizeof(EFI_IFR_END), false);  // the form
  W.PutOpcode(EFI_IFR_END_OP, sizeof(EFI_IFR_END), false);  // the form set
  return W;
}

constexpr auto STRINGS = BuildStrings();
constexpr auto FORMS = BuildForms();
static_assert(STRINGS.Used == PLATFORM_SETTINGS_STRINGS_SIZE + 4);
static_assert(FORMS.Used == PLATFORM_SETTINGS_FORMS_SIZE + 4);
// Offsets of the form's opcodes (prefix included) where the layout is easy to get wrong.
static_assert(FORMS.Bytes[4 + 43] == EFI_IFR_DEFAULTSTORE_OP && FORMS.Bytes[4 + 55] == EFI_IFR_VARSTORE_OP);
static_assert(FORMS.Bytes[4 + 91] == EFI_IFR_FORM_OP && FORMS.Bytes[4 + 115] == EFI_IFR_GUID_OP);
static_assert(FORMS.Bytes[4 + 136] == EFI_IFR_ACTION_OP && FORMS.Bytes[4 + 172] == EFI_IFR_END_OP);

}  // namespace

const UINT8* const PlatformSettingsStrings = STRINGS.Bytes;
const UINT8* const PlatformSettingsForms = FORMS.Bytes;
