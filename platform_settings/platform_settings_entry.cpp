// platform_settings_driver: the start-up that applies the stored preference and publishes the
// form, the configuration-access handlers of the form, and the unload routine.
#include "platform_settings/platform_config.h"
#include "platform_settings/platform_settings_packages.h"
#include "platform_settings/resolution_form.h"
#include "support/config_string.h"
#include "support/pool.h"
#include "support/startup.h"
#include "support/strings.h"
#include "support/uefi/graphics_output.h"
#include "support/uefi/pcd.h"

namespace {

constexpr UINTN VIDEO_HORIZONTAL_TOKEN = 40;
constexpr UINTN VIDEO_VERTICAL_TOKEN = 41;
constexpr UINTN PREFERENCE_APPLIED_TOKEN = 49;

#pragma pack(push, 1)
struct PLATFORM_SETTINGS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(PLATFORM_SETTINGS_DEVICE_PATH) == 24 && offsetof(PLATFORM_SETTINGS_DEVICE_PATH, End) == 20);

extern const PLATFORM_SETTINGS_DEVICE_PATH PlatformSettingsDevicePath;
EFI_HII_CONFIG_ACCESS_PROTOCOL PlatformSettingsConfigAccess;
EFI_HANDLE DriverHandle;
PCD_SERVICE_PROTOCOL* PcdApi;

// The PCD service, located on first use and kept; null while it is not there (the next use
// tries again).
PCD_SERVICE_PROTOCOL* LocatePcd() {
  if (PcdApi == nullptr && EFI_ERROR(ModuleBootServices->LocateProtocol(&PCD_SERVICE_PROTOCOL_GUID, nullptr,
                                                                        reinterpret_cast<VOID**>(&PcdApi)))) {
    PcdApi = nullptr;
  }
  return PcdApi;
}

// Hands a stored preference to the PCD service for this boot; every failure is ignored.
VOID ApplyPreference() {
  PLATFORM_CONFIG Config = {};
  UINT64 Flags = 0;
  if (EFI_ERROR(LoadPlatformConfig(&Config, &Flags)) || (Flags & PLATFORM_CONFIG_HAS_RESOLUTION) == 0) {
    return;
  }
  PCD_SERVICE_PROTOCOL* Pcd = LocatePcd();
  if (Pcd == nullptr) {
    return;
  }
  Pcd->Set32(VIDEO_HORIZONTAL_TOKEN, Config.HorizontalResolution);
  Pcd->Set32(VIDEO_VERTICAL_TOKEN, Config.VerticalResolution);
  Pcd->Set8(PREFERENCE_APPLIED_TOKEN, 1);
}

VOID UninstallProtocols(EFI_HANDLE ImageHandle) {
  ModuleBootServices->UninstallMultipleProtocolInterfaces(
      ImageHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &PlatformSettingsDevicePath, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
      &PlatformSettingsConfigAccess, nullptr);
}

EFI_STATUS EFIAPI ExtractConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, CONST CHAR16* Request, EFI_STRING* Progress,
                                EFI_STRING* Results) {
  if (Progress == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = const_cast<EFI_STRING>(Request);
  if (Request != nullptr && !ConfigHeaderMatches(Request, &PLATFORM_SETTINGS_FORMSET_GUID, MAIN_FORM_STATE_NAME)) {
    return EFI_NOT_FOUND;
  }
  MAIN_FORM_STATE State;
  EFI_STATUS Status = LoadMainFormState(&State);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const bool WholeStore = Request == nullptr || Utf16Find(Request, u"OFFSET") == nullptr;
  CHAR16* Built = nullptr;
  if (WholeStore) {
    Built = BuildStoreRequest(&PLATFORM_SETTINGS_FORMSET_GUID, MAIN_FORM_STATE_NAME, DriverHandle, sizeof(State));
    if (Built == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  Status = ConfigRoutingApi->BlockToConfig(ConfigRoutingApi, WholeStore ? Built : Request,
                                           reinterpret_cast<CONST UINT8*>(&State), sizeof(State), Results, Progress);
  if (Request == nullptr) {
    *Progress = nullptr;
  } else if (WholeStore) {
    *Progress = const_cast<EFI_STRING>(EFI_ERROR(Status) ? Request : Request + Utf16Length(Request));
  }
  if (Built != nullptr) {
    PoolFree(Built);
  }
  return Status;
}

EFI_STATUS EFIAPI RouteConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, CONST CHAR16* Configuration,
                              EFI_STRING* Progress) {
  if (Progress == nullptr || Configuration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STRING Whole = const_cast<EFI_STRING>(Configuration);
  *Progress = Whole;
  if (!ConfigHeaderMatches(Configuration, &PLATFORM_SETTINGS_FORMSET_GUID, MAIN_FORM_STATE_NAME)) {
    return EFI_NOT_FOUND;
  }
  MAIN_FORM_STATE State;
  EFI_STATUS Status = LoadMainFormState(&State);
  if (EFI_ERROR(Status)) {
    *Progress = Whole;
    return Status;
  }
  UINTN Size = sizeof(State);
  Status = ConfigRoutingApi->ConfigToBlock(ConfigRoutingApi, Configuration, reinterpret_cast<UINT8*>(&State), &Size,
                                           Progress);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Only a mode the list offers can be stored.
  if (State.NextResolutionIndex >= ModeCount) {
    *Progress = Whole;
    return EFI_INVALID_PARAMETER;
  }
  const MODE_ENTRY& Mode = ModeList[State.NextResolutionIndex];
  const PLATFORM_CONFIG Config = {Mode.HorizontalResolution, Mode.VerticalResolution};
  Status = SavePlatformConfig(&Config);
  if (EFI_ERROR(Status)) {
    *Progress = Whole;
  }
  return Status;
}

EFI_STATUS EFIAPI Callback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId,
                           UINT8, EFI_IFR_TYPE_VALUE*, EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  if (Action != EFI_BROWSER_ACTION_CHANGED) {
    return EFI_UNSUPPORTED;
  }
  if (QuestionId != QUESTION_COMMIT && QuestionId != QUESTION_DISCARD) {
    return EFI_SUCCESS;
  }
  // Only the two buttons answer through ActionRequest: only they need it.
  if (ActionRequest == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *ActionRequest = QuestionId == QUESTION_COMMIT ? EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT
                                                 : EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformSettingsUnload(EFI_HANDLE ImageHandle) {
  // The list exists exactly when the notification succeeded and closed its event.
  if (GopNotifyEvent != nullptr) {
    ModuleBootServices->CloseEvent(GopNotifyEvent);
    GopNotifyEvent = nullptr;
    GopNotifyRegistration = nullptr;
  } else if (ModeList != nullptr) {
    PoolFree(ModeList);
    ModeList = nullptr;
    ModeCount = 0;
  }
  EarlierOutputsOffered = FALSE;
  HiiDatabaseApi->RemovePackageList(HiiDatabaseApi, PlatformSettingsHiiHandle);
  PlatformSettingsHiiHandle = nullptr;
  UninstallProtocols(ImageHandle);
  return EFI_SUCCESS;
}

EFI_STATUS PlatformSettingsEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = nullptr;
  if (!EFI_ERROR(ModuleBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                    reinterpret_cast<VOID**>(&LoadedImage)))) {
    LoadedImage->Unload = PlatformSettingsUnload;
  }
  // Applied before anything is installed, so the values hold even when the rest fails, and
  // before the check of the start-up protocols, which the preference does not need.
  ApplyPreference();
  if (!ModuleProtocolsLocated) {
    return EFI_NOT_FOUND;
  }

  PlatformSettingsConfigAccess = {.ExtractConfig = ExtractConfig, .RouteConfig = RouteConfig, .Callback = Callback};
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status = ModuleBootServices->InstallMultipleProtocolInterfaces(
      &Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &PlatformSettingsDevicePath, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
      &PlatformSettingsConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DriverHandle = ImageHandle;

  PlatformSettingsHiiHandle = RegisterPackageList(&PLATFORM_SETTINGS_DEVICE_GUID, ImageHandle, &PlatformSettingsStrings,
                                                  &PlatformSettingsForms, nullptr);
  if (PlatformSettingsHiiHandle == nullptr) {
    UninstallProtocols(ImageHandle);
    return EFI_OUT_OF_RESOURCES;
  }
  Status =
      ModuleBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GopInstalledNotify, nullptr, &GopNotifyEvent);
  if (!EFI_ERROR(Status)) {
    Status = ModuleBootServices->RegisterProtocolNotify(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, GopNotifyEvent,
                                                        &GopNotifyRegistration);
    if (!EFI_ERROR(Status)) {
      // The entry runs below TPL_CALLBACK: the notification runs once right here.
      ModuleBootServices->SignalEvent(GopNotifyEvent);
      return EFI_SUCCESS;
    }
    ModuleBootServices->CloseEvent(GopNotifyEvent);
    GopNotifyEvent = nullptr;
  }
  HiiDatabaseApi->RemovePackageList(HiiDatabaseApi, PlatformSettingsHiiHandle);
  PlatformSettingsHiiHandle = nullptr;
  UninstallProtocols(ImageHandle);
  return Status;
}

constexpr PLATFORM_SETTINGS_DEVICE_PATH PlatformSettingsDevicePath = {
    .Vendor = {.Type = HARDWARE_DEVICE_PATH, .SubType = HW_VENDOR_DP, .Length = {20, 0}},
    .Guid = PLATFORM_SETTINGS_DEVICE_GUID,
    .End = {.Type = END_DEVICE_PATH_TYPE, .SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE, .Length = {4, 0}},
};

}  // namespace

const MODULE_STARTUP ModuleStartup = {
    .Services = MODULE_USES_RUNTIME | MODULE_USES_DEVICE_PATH_UTIL | MODULE_USES_HII | MODULE_USES_CONFIG_ROUTING,
    .Entry = PlatformSettingsEntry,
};
