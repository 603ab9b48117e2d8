// The manager's EFI_HII_CONFIG_ACCESS_PROTOCOL: form open and close, and the action of each line.
#include "health/health.h"
#include "health/health_packages.h"

#include "support/memory.h"
#include "support/pool.h"
#include "support/startup.h"

namespace {

// Handed to Repair as its progress callback: both numbers are dropped, since the manager shows no
// progress.
EFI_STATUS EFIAPI IgnoreRepairProgress(UINTN, UINTN) { return EFI_SUCCESS; }

// Offers both string packages as shipped: the update replaces every string package, so the
// end header goes behind the French package, or French would be lost.
VOID ResetStringPackages() {
  // HealthStrings.Length counts its own field along with the packages. That field is not copied
  // into the list, so the bytes it accounts for are the room left for the end header.
  const UINTN Size = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + HealthStrings.Length;
  UINT8* List = static_cast<UINT8*>(PoolAllocZeroed(Size));
  if (List == nullptr) {
    return;
  }
  EFI_HII_PACKAGE_LIST_HEADER Header = {.PackageListGuid = HEALTH_PACKAGE_LIST_GUID,
                                        .PackageLength = static_cast<UINT32>(Size)};
  MemCopy(List, &Header, sizeof(Header));
  const UINTN Packages = HealthStrings.Length - sizeof(HealthStrings.Length);
  MemCopy(List + sizeof(Header), &HealthStrings.English, Packages);
  const EFI_HII_PACKAGE_HEADER EndPackage = {.Length = sizeof(EFI_HII_PACKAGE_HEADER), .Type = EFI_HII_PACKAGE_END};
  MemCopy(List + sizeof(Header) + Packages, &EndPackage, sizeof(EndPackage));
  // The line texts that AppendRecordLine stored under ManagerHiiHandle sit in the string packages
  // replaced here, so they do not pile up from one opening to the next.
  HiiDatabaseApi->UpdatePackageList(HiiDatabaseApi, ManagerHiiHandle,
                                    reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(List));
  PoolFree(List);
}

// Acts on the record's status alone. Healthy, failed and configuration-required records do nothing
// here: their lines are plain text or a reference, not an action.
VOID RunRecordAction(CONST HEALTH_RECORD& Record) {
  switch (Record.HealthStatus) {
    case EfiDriverHealthStatusReconnectRequired:
      // Reconnecting needs the controller released first. When a driver will not let go, a warm
      // reset takes the place of the reconnect.
      if (EFI_ERROR(ModuleBootServices->DisconnectController(Record.ControllerHandle, nullptr, nullptr))) {
        ModuleRuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
      } else {
        ModuleBootServices->ConnectController(Record.ControllerHandle, nullptr, nullptr, TRUE);
      }
      break;
    case EfiDriverHealthStatusRebootRequired:
      ModuleRuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
      break;
    case EfiDriverHealthStatusRepairRequired:
      Record.DriverHealth->Repair(Record.DriverHealth, Record.ControllerHandle, Record.ChildHandle,
                                  IgnoreRepairProgress);
      break;
    default:
      break;
  }
}

// The form keeps no settings to read, so every well-formed request is answered with not found, and
// Progress points back at its start because nothing was consumed.
EFI_STATUS EFIAPI ExtractConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, CONST CHAR16* Request, EFI_STRING* Progress,
                                EFI_STRING* Results) {
  if (Progress == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = const_cast<EFI_STRING>(Request);
  return EFI_NOT_FOUND;
}

// Counterpart of ExtractConfig: no setting is stored, and Progress at the start of Configuration
// tells the caller that none of it was taken.
EFI_STATUS EFIAPI RouteConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, CONST CHAR16* Configuration,
                              EFI_STRING* Progress) {
  if (Configuration == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = const_cast<EFI_STRING>(Configuration);
  return EFI_NOT_FOUND;
}

// The two form-wide questions come first, because they build and discard the table on open and
// close and need neither Value nor ActionRequest. Any other id must be an action line of the
// table.
EFI_STATUS EFIAPI Callback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId,
                           UINT8, EFI_IFR_TYPE_VALUE* Value, EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  if (QuestionId == HEALTH_LIST_QUESTION || QuestionId == HEALTH_CONFIG_QUESTION) {
    if (Action == EFI_BROWSER_ACTION_FORM_OPEN) {
      BuildHealthForm(QuestionId == HEALTH_CONFIG_QUESTION);
    } else if (Action == EFI_BROWSER_ACTION_FORM_CLOSE) {
      // A closed form has no lines to act on: its records and message lists go with it.
      DiscardHealthRecords();
      ResetStringPackages();
    }
    return EFI_SUCCESS;
  }
  if (Action != EFI_BROWSER_ACTION_CHANGED) {
    return EFI_UNSUPPORTED;
  }
  if (Value == nullptr || ActionRequest == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the lines of the current table have actions.
  if (QuestionId < ACTION_QUESTION_BASE || QuestionId - ACTION_QUESTION_BASE >= HealthRecordCount) {
    return EFI_INVALID_PARAMETER;
  }
  // The id is the table index plus ACTION_QUESTION_BASE, as AppendRecordLine set it:
  // ACTION_QUESTION_BASE + 2 picks HealthRecords[2].
  RunRecordAction(HealthRecords[QuestionId - ACTION_QUESTION_BASE]);
  // The action may have changed any driver's health, so the drivers are asked again. It is the
  // full list that is rebuilt, as the configuration-only form has no action lines. Record
  // references into the old table end here.
  BuildHealthForm(FALSE);
  return EFI_SUCCESS;
}

}  // namespace

const EFI_HII_CONFIG_ACCESS_PROTOCOL ManagerConfigAccess = {
    .ExtractConfig = ExtractConfig,
    .RouteConfig = RouteConfig,
    .Callback = Callback,
};
