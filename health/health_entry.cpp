// health_manager_driver: entry routine and its row of the start-up table.
#include "health/health.h"
#include "health/health_packages.h"

#include "support/config_string.h"
#include "support/startup.h"

EFI_HII_HANDLE ManagerHiiHandle = nullptr;

namespace {

// Failures are not reported: the forms are then simply not offered, and without its forms the
// handle is taken away again, so that no configuration access is left without a package list.
EFI_STATUS HealthManagerEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_HANDLE Handle = nullptr;
  auto* Path = const_cast<HEALTH_DEVICE_PATH_NODES*>(&HealthDevicePath);
  auto* Access = const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(&ManagerConfigAccess);
  if (EFI_ERROR(ModuleBootServices->InstallMultipleProtocolInterfaces(
          &Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Path, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, Access, nullptr))) {
    return EFI_SUCCESS;
  }
  ManagerHiiHandle = RegisterPackageList(&HEALTH_PACKAGE_LIST_GUID, Handle, &HealthConfigFormsPackage,
                                         &HealthListFormsPackage, &HealthStrings, nullptr);
  if (ManagerHiiHandle == nullptr) {
    ModuleBootServices->UninstallMultipleProtocolInterfaces(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Path,
                                                            &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, Access, nullptr);
  }
  return EFI_SUCCESS;
}

}  // namespace

const MODULE_STARTUP ModuleStartup = {
    .Services = MODULE_USES_RUNTIME | MODULE_USES_HII | MODULE_NEEDS_LOCATED,
    .Entry = HealthManagerEntry,
};
