// The strings and forms packages of the platform settings form.
#include "platform_settings/platform_settings_packages.h"

#include "platform_settings/platform_config.h"
#include "platform_settings/resolution_form.h"

namespace {

// The texts of string ids 1 to 10, in id order.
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
static_assert(sizeof(STRING_TEXTS) / sizeof(STRING_TEXTS[0]) == SETTINGS_STR_DISCARD);

// The opcodes whose place is easiest to get wrong are checked at their offsets.
constexpr auto BuildForms() {
  HII_PACKAGE_WRITER<sizeof(PlatformSettingsForms)> W;
  W.LengthPrefix();
  W.BeginPackage(EFI_HII_PACKAGE_FORMS);
  W.FormSet(PLATFORM_SETTINGS_FORMSET_GUID, SETTINGS_STR_FORMSET_TITLE, SETTINGS_STR_FORMSET_HELP,
            EFI_HII_PLATFORM_SETUP_FORMSET_GUID);
  W.At(43).DefaultStore(EFI_HII_DEFAULT_CLASS_STANDARD);
  W.DefaultStore(EFI_HII_DEFAULT_CLASS_MANUFACTURING);
  W.At(55).VarStore(PLATFORM_SETTINGS_FORMSET_GUID, MAIN_FORM_STATE_VARSTORE_ID, sizeof(MAIN_FORM_STATE),
                    MAIN_FORM_STATE_NAME);
  W.At(91).Form(PLATFORM_SETTINGS_FORM_ID, SETTINGS_STR_FORM_TITLE);
  W.String(StoredQuestion(SETTINGS_STR_CURRENT_PROMPT, SETTINGS_STR_CURRENT_HELP, QUESTION_CURRENT_RESOLUTION,
                          MAIN_FORM_STATE_VARSTORE_ID, offsetof(MAIN_FORM_STATE, CurrentResolutionText)),
           1, sizeof(MAIN_FORM_STATE::CurrentResolutionText) / sizeof(CHAR16));
  W.End();
  W.At(115).Label(PLATFORM_SETTINGS_LABEL);
  // The two actions: prompt and help share one string.
  constexpr struct {
    EFI_STRING_ID Text;
    EFI_QUESTION_ID QuestionId;
  } ACTIONS[] = {{SETTINGS_STR_COMMIT, QUESTION_COMMIT}, {SETTINGS_STR_DISCARD, QUESTION_DISCARD}};
  W.At(136);
  for (const auto& Action : ACTIONS) {
    W.Action(CallbackQuestion(Action.Text, Action.Text, Action.QuestionId));
    W.End();
  }
  W.End();          // the form
  W.At(172).End();  // the form set
  W.EndPackage();
  return W.Finish();
}

}  // namespace

constinit const HII_PACKAGE_IMAGE<999> PlatformSettingsStrings =
    StringsImage<sizeof(PlatformSettingsStrings)>("en-US", SETTINGS_STR_LANGUAGE_NAME, STRING_TEXTS);
constinit const HII_PACKAGE_IMAGE<178> PlatformSettingsForms = BuildForms();
