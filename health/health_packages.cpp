// The manager's shipped device path and packages, as stored.
#include "health/health_packages.h"

namespace {

constexpr EFI_IFR_OP_HEADER Op(UINT8 OpCode, UINT8 Length, bool Scope) {
  return EFI_IFR_OP_HEADER{.OpCode = OpCode, .Length = Length, .Scope = static_cast<UINT8>(Scope ? 1 : 0)};
}

constexpr EFI_IFR_GUID_LABEL Label(UINT16 Number) {
  return EFI_IFR_GUID_LABEL{.Header = Op(EFI_IFR_GUID_OP, sizeof(EFI_IFR_GUID_LABEL), false),
                            .Guid = FORM_LABEL_GUID,
                            .ExtendOpCode = EFI_IFR_EXTEND_OP_LABEL,
                            .Number = Number};
}

// The two formsets differ only in their GUID, class GUID and hidden question.
constexpr HEALTH_FORMS_PACKAGE FormsPackage(EFI_GUID FormSetGuid, EFI_GUID ClassGuid, EFI_QUESTION_ID HiddenQuestion) {
  constexpr EFI_IFR_END End = {.Header = Op(EFI_IFR_END_OP, sizeof(EFI_IFR_END), false)};
  return HEALTH_FORMS_PACKAGE{
      .Prefix = sizeof(HEALTH_FORMS_PACKAGE),
      .Header = {.Length = sizeof(HEALTH_FORMS_PACKAGE) - 4, .Type = EFI_HII_PACKAGE_FORMS},
      .FormSet = {.Header = Op(EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET) + sizeof(EFI_GUID), true),
                  .Guid = FormSetGuid,
                  .FormSetTitle = STR_FORM_TITLE,
                  .Help = STR_FORM_HELP,
                  .Flags = 1},
      .ClassGuid = ClassGuid,
      .StandardDefaults = {.Header = Op(EFI_IFR_DEFAULTSTORE_OP, sizeof(EFI_IFR_DEFAULTSTORE), false),
                           .DefaultName = 0,
                           .DefaultId = EFI_HII_DEFAULT_CLASS_STANDARD},
      .ManufacturingDefaults = {.Header = Op(EFI_IFR_DEFAULTSTORE_OP, sizeof(EFI_IFR_DEFAULTSTORE), false),
                                .DefaultName = 0,
                                .DefaultId = EFI_HII_DEFAULT_CLASS_MANUFACTURING},
      .Form = {.Header = Op(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), true), .FormId = HEALTH_FORM_ID,
               .FormTitle = STR_FORM_TITLE},
      .StartLabel = Label(HEALTH_LIST_START_LABEL),
      .EndLabel = Label(HEALTH_LIST_END_LABEL),
      .SuppressIf = Op(EFI_IFR_SUPPRESS_IF_OP, 2, true),
      .True = Op(EFI_IFR_TRUE_OP, 2, false),
      .HiddenAction = {.Header = Op(EFI_IFR_ACTION_OP, sizeof(EFI_IFR_ACTION), true),
                       .Question = {.Header = {.Prompt = STR_EMPTY, .Help = STR_EMPTY},
                                    .QuestionId = HiddenQuestion,
                                    .VarStoreId = 0,
                                    .VarStoreInfo = {.VarOffset = 0xFFFF},
                                    .Flags = EFI_IFR_FLAG_CALLBACK},
                       .QuestionConfig = 0},
      .EndAction = End,
      .EndSuppressIf = End,
      .EndForm = End,
      .EndFormSet = End,
  };
}

template <UINTN N>
constexpr HEALTH_STRING_HEADER StringHeader(const CHAR8 (&Language)[N]) {
  static_assert(N == 6);
  return HEALTH_STRING_HEADER{
      .Header = {.Length = 0, .Type = EFI_HII_PACKAGE_STRINGS},
      .HdrSize = sizeof(HEALTH_STRING_HEADER),
      .StringInfoOffset = sizeof(HEALTH_STRING_HEADER),
      .LanguageWindow = {},
      .LanguageName = STR_LANGUAGE_NAME,
      .Language = {Language[0], Language[1], Language[2], Language[3], Language[4], 0},
  };
}

template <typename PACKAGE>
constexpr PACKAGE WithLength(PACKAGE Package) {
  Package.Header.Header.Length = sizeof(PACKAGE);
  return Package;
}

constexpr HEALTH_STATUS_TEXTS StatusTexts = {
    .RepairRequired = {EFI_HII_SIBT_STRING_UCS2, u"Repair Required."},
    .ConfigurationRequired = {EFI_HII_SIBT_STRING_UCS2, u"Configuration Required."},
    .Failed = {EFI_HII_SIBT_STRING_UCS2, u"Failed."},
    .ReconnectRequired = {EFI_HII_SIBT_STRING_UCS2, u"Reconnect Required."},
    .RebootRequired = {EFI_HII_SIBT_STRING_UCS2, u"Reboot Required."},
    .Healthy = {EFI_HII_SIBT_STRING_UCS2, u"Healthy."},
};

}  // namespace

constinit const HEALTH_DEVICE_PATH_NODES HealthDevicePath = {
    .Vendor = {.Type = HARDWARE_DEVICE_PATH, .SubType = HW_VENDOR_DP, .Length = {20, 0}},
    .Guid = HEALTH_PACKAGE_LIST_GUID,
    .End = {.Type = END_DEVICE_PATH_TYPE, .SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE, .Length = {4, 0}},
};

constinit const HEALTH_FORMS_PACKAGE HealthConfigFormsPackage =
    FormsPackage(HEALTH_CONFIG_FORMSET_GUID, HEALTH_CONFIG_FORMSET_GUID, HEALTH_CONFIG_QUESTION);
constinit const HEALTH_FORMS_PACKAGE HealthListFormsPackage =
    FormsPackage(HEALTH_LIST_FORMSET_GUID, EFI_HII_PLATFORM_SETUP_FORMSET_GUID, HEALTH_LIST_QUESTION);

constinit const HEALTH_STRING_BLOB HealthStrings = {
    .Length = sizeof(HEALTH_STRING_BLOB),
    .English = WithLength(HEALTH_STRINGS_EN{
        .Header = StringHeader("en-US"),
        .LanguageName = {EFI_HII_SIBT_STRING_UCS2, u"English"},
        .Title = {EFI_HII_SIBT_STRING_UCS2, u"Driver Health Manager"},
        .Help = {EFI_HII_SIBT_STRING_UCS2, u"List all the Driver Health instances to manage"},
        .Empty = {EFI_HII_SIBT_STRING_UCS2, u""},
        .Status = StatusTexts,
        .End = EFI_HII_SIBT_END,
    }),
    .French = WithLength(HEALTH_STRINGS_FR{
        .Header = StringHeader("fr-FR"),
        .LanguageName = {EFI_HII_SIBT_STRING_UCS2, u"Français"},
        .Title = {EFI_HII_SIBT_STRING_UCS2, u"Driver Health Manager"},
        .Help = {EFI_HII_SIBT_STRING_UCS2, u"List all the Driver Health instances to manage"},
        .Skip = {.Header = {EFI_HII_SIBT_SKIP1}, .SkipCount = 1},
        .Status = StatusTexts,
        .End = EFI_HII_SIBT_END,
    }),
};
