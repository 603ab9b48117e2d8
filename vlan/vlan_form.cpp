// The VLAN formset's packages. Each opcode stands at the offset the form's layout gives it: a
// write at any other offset stops the build.
#include "vlan/vlan_form.h"

namespace {

constexpr auto BuildForms() {
  HII_PACKAGE_WRITER<sizeof(VlanFormsPackage)> W;
  W.LengthPrefix();
  W.BeginPackage(EFI_HII_PACKAGE_FORMS);
  W.At(0x0004).FormSet(VLAN_FORMSET_GUID, VLAN_STR_FORMSET_TITLE, VLAN_STR_FORMSET_HELP,
                       EFI_HII_PLATFORM_SETUP_FORMSET_GUID);
  W.At(0x002B).DefaultStore(EFI_HII_DEFAULT_CLASS_STANDARD);
  W.At(0x0031).DefaultStore(EFI_HII_DEFAULT_CLASS_MANUFACTURING);
  W.At(0x0037).VarStore(VLAN_FORMSET_GUID, VLAN_VARSTORE_ID, sizeof(VLAN_NV_DATA), VLAN_STORE_NAME);
  W.At(0x0058).Form(FORM_ENTRY, VLAN_STR_FORM_TITLE);
  W.At(0x005E).Ref(CallbackQuestion(VLAN_STR_ENTER, VLAN_STR_ENTER_HELP, QID_ENTER), FORM_VLAN);
  W.At(0x006D).End();
  W.At(0x006F).Form(FORM_VLAN, VLAN_STR_FORM_TITLE);
  W.At(0x0075).Subtitle(VLAN_STR_NEW_VLAN);
  W.At(0x007C).End();
  W.At(0x007E).Numeric(StoredQuestion(VLAN_STR_VLAN_ID, VLAN_STR_VLAN_ID_HELP, QID_VLAN_ID, VLAN_VARSTORE_ID,
                                      offsetof(VLAN_NV_DATA, VlanId)),
                       EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC, 0, MAX_VLAN_ID, 0);
  W.At(0x0092).End();
  W.At(0x0094).Numeric(StoredQuestion(VLAN_STR_PRIORITY, VLAN_STR_PRIORITY_HELP, QID_PRIORITY, VLAN_VARSTORE_ID,
                                      offsetof(VLAN_NV_DATA, Priority)),
                       EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC, 0, MAX_VLAN_PRIORITY, 0);
  W.At(0x00A5).End();
  W.At(0x00A7).Action(CallbackQuestion(VLAN_STR_ADD, VLAN_STR_ADD_HELP, QID_ADD));
  W.At(0x00B6).End();
  W.At(0x00B8).Subtitle(VLAN_STR_BLANK);
  W.At(0x00BF).End();
  W.At(0x00C1).Subtitle(VLAN_STR_LIST);
  W.At(0x00C8).End();
  W.At(0x00CA).Label(LABEL_LIST_START);
  W.At(0x00DF).Label(LABEL_LIST_END);
  W.At(0x00F4).Action(CallbackQuestion(VLAN_STR_REMOVE, VLAN_STR_REMOVE_HELP, QID_REMOVE));
  W.At(0x0103).End();
  W.At(0x0105).End();  // form 1
  W.At(0x0107).End();  // the formset
  W.EndPackage();
  return W.Finish();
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

}  // namespace

constinit const HII_PACKAGE_IMAGE<269> VlanFormsPackage = BuildForms();
constinit const HII_PACKAGE_IMAGE<996> VlanStringsPackage =
    StringsImage<sizeof(VlanStringsPackage)>("en-US", VLAN_STR_LANGUAGE, VLAN_STRINGS);
