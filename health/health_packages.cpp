// The manager's shipped device path and packages, as stored.
#include "health/health_packages.h"

namespace {

// The two formsets differ only in their GUID, class GUID and hidden question.
constexpr HEALTH_FORMS_PACKAGE FormsPackage(CONST EFI_GUID& FormSetGuid, CONST EFI_GUID& ClassGuid,
                                            EFI_QUESTION_ID HiddenQuestion) {
  HII_PACKAGE_WRITER<sizeof(HEALTH_FORMS_PACKAGE)> W;
  W.LengthPrefix();
  W.BeginPackage(EFI_HII_PACKAGE_FORMS);
  W.FormSet(FormSetGuid, STR_FORM_TITLE, STR_FORM_HELP, ClassGuid);
  W.DefaultStore(EFI_HII_DEFAULT_CLASS_STANDARD);
  W.DefaultStore(EFI_HII_DEFAULT_CLASS_MANUFACTURING);
  // The sum is this opcode's offset from the start of the package, without the 32-bit length
  // before it: 4 bytes of package header, 39 of formset and two default stores of 6, so 55. An
  // opcode added above must enter both sums.
  W.At(4 + 39 + 6 + 6).Form(HEALTH_FORM_ID, STR_FORM_TITLE);
  W.Label(HEALTH_LIST_START_LABEL);
  // The labels stand next to each other, so the stored form has nothing between them.
  W.Label(HEALTH_LIST_END_LABEL);
  // The browser reports the form's opening and closing through this question.
  W.SuppressIf();
  W.True();
  // From 55 on come the form (6), two labels (21 each), the suppress-if (2) and its condition (2),
  // which puts the action at 107.
  W.At(55 + 6 + 21 + 21 + 2 + 2).Action(CallbackQuestion(STR_EMPTY, STR_EMPTY, HiddenQuestion));
  W.End();  // the action
  W.End();  // suppress-if
  W.End();  // the form
  W.End();  // the formset
  W.EndPackage();
  return W.Finish();
}

// The texts of string ids 1 to 10, en-US then fr-FR; id 4 has no French text.
constexpr const CHAR16* HEALTH_TEXTS[][2] = {
    {u"English", u"Français"},
    {u"Driver Health Manager", u"Driver Health Manager"},
    {u"List all the Driver Health instances to manage", u"List all the Driver Health instances to manage"},
    {u"", nullptr},
    {u"Repair Required.", u"Repair Required."},
    {u"Configuration Required.", u"Configuration Required."},
    {u"Failed.", u"Failed."},
    {u"Reconnect Required.", u"Reconnect Required."},
    {u"Reboot Required.", u"Reboot Required."},
    {u"Healthy.", u"Healthy."},
};
constexpr UINTN HEALTH_TEXT_COUNT = sizeof(HEALTH_TEXTS) / sizeof(HEALTH_TEXTS[0]);
// Row i holds string id i + 1, so ten rows must end at STR_HEALTHY, which is 10. A row added
// without its id stops the build here.
static_assert(HEALTH_TEXT_COUNT == STR_HEALTHY);

template <UINTN SIZE>
constexpr HII_PACKAGE_IMAGE<SIZE> StringsPackage(CONST CHAR8* Language, UINTN Column) {
  const CHAR16* Texts[HEALTH_TEXT_COUNT] = {};
  for (UINTN Index = 0; Index < HEALTH_TEXT_COUNT; Index++) {
    // The null of French id 4 is passed on as it is, which keeps the later ids in their places.
    Texts[Index] = HEALTH_TEXTS[Index][Column];
  }
  HII_PACKAGE_WRITER<SIZE> W;
  W.StringsPackage(Language, STR_LANGUAGE_NAME, Texts);
  return W.Finish();
}

}  // namespace

// Length is stored low byte first and covers the 4-byte header and the 16-byte GUID: 20, which is
// also where End starts.
constinit const HEALTH_DEVICE_PATH_NODES HealthDevicePath = {
    .Vendor = {.Type = HARDWARE_DEVICE_PATH, .SubType = HW_VENDOR_DP, .Length = {20, 0}},
    .Guid = HEALTH_PACKAGE_LIST_GUID,
    .End = {.Type = END_DEVICE_PATH_TYPE, .SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE, .Length = {4, 0}},
};

constinit const HEALTH_FORMS_PACKAGE HealthConfigFormsPackage =
    FormsPackage(HEALTH_CONFIG_FORMSET_GUID, HEALTH_CONFIG_FORMSET_GUID, HEALTH_CONFIG_QUESTION);
constinit const HEALTH_FORMS_PACKAGE HealthListFormsPackage =
    FormsPackage(HEALTH_LIST_FORMSET_GUID, EFI_HII_PLATFORM_SETUP_FORMSET_GUID, HEALTH_LIST_QUESTION);

// Length counts itself: 4 + 409 + 410 = 823.
constinit const HEALTH_STRING_BLOB HealthStrings = {
    .Length = sizeof(HEALTH_STRING_BLOB),
    .English = StringsPackage<sizeof(HEALTH_STRING_BLOB::English)>("en-US", 0),
    .French = StringsPackage<sizeof(HEALTH_STRING_BLOB::French)>("fr-FR", 1),
};
