// The emulated driver-health driver.
#include "emulator/driver_health_driver.h"

#include <cstdlib>
#include <cstring>

namespace zema {

namespace {
constexpr std::uint32_t kSignature = 0x48545244;  // "DRTH"
constexpr EFI_GUID kControllerVendor =
    EFI_GUID_INIT(0x5A1E0D41, 0x3C52, 0x4B77, 0x9E, 0x21, 0x6B, 0x0C, 0x44, 0x8D, 0x21, 0x7E);
}  // namespace

DriverHealthDriver::DriverHealthDriver(Machine& machine, std::u16string name)
    : machine_(machine), name_(std::move(name)) {
  record_ = Record{.health = {.GetHealthStatus = GetHealthStatus, .Repair = Repair},
                   .names = {.GetDriverName = GetDriverName,
                             .GetControllerName = GetControllerName,
                             .SupportedLanguages = "en-US;fr-FR"},
                   .signature = kSignature,
                   .owner = this};
  machine_.BootServices()->InstallMultipleProtocolInterfaces(&handle_, &EFI_DRIVER_HEALTH_PROTOCOL_GUID,
                                                             &record_.health, &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
                                                             &record_.names, nullptr);
}

DriverHealthDriver::~DriverHealthDriver() {
  EFI_BOOT_SERVICES* bs = machine_.BootServices();
  for (auto& [controller, path] : controllers_) {
    bs->UninstallMultipleProtocolInterfaces(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.data(), nullptr);
  }
  bs->UninstallMultipleProtocolInterfaces(handle_, &EFI_DRIVER_HEALTH_PROTOCOL_GUID, &record_.health,
                                          &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &record_.names, nullptr);
}

EFI_HANDLE DriverHealthDriver::AddController(std::uint8_t tag) {
  // Vendor node: header, GUID, one tag byte; then the end node.
  std::vector<std::uint8_t> path(4 + 16 + 1 + 4);
  path[0] = HARDWARE_DEVICE_PATH;
  path[1] = HW_VENDOR_DP;
  path[2] = 21;
  std::memcpy(path.data() + 4, &kControllerVendor, 16);
  path[20] = tag;
  path[21] = END_DEVICE_PATH_TYPE;
  path[22] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  path[23] = END_DEVICE_PATH_LENGTH;
  controllers_.emplace_back(nullptr, std::move(path));
  auto& [handle, bytes] = controllers_.back();
  machine_.BootServices()->InstallMultipleProtocolInterfaces(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, bytes.data(),
                                                             nullptr);
  return handle;
}

void DriverHealthDriver::RemoveController(EFI_HANDLE controller) {
  for (auto at = controllers_.begin(); at != controllers_.end(); ++at) {
    if (at->first == controller) {
      machine_.BootServices()->UninstallMultipleProtocolInterfaces(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                                   at->second.data(), nullptr);
      controllers_.erase(at);
      return;
    }
  }
}

void DriverHealthDriver::SetStatus(EFI_HANDLE controller, EFI_HANDLE child, EFI_DRIVER_HEALTH_STATUS status,
                                   std::vector<std::pair<EFI_HII_HANDLE, EFI_STRING_ID>> messages) {
  answers_[{controller, child}] = Answer{status, std::move(messages)};
}

DriverHealthDriver& DriverHealthDriver::FromHealth(const EFI_DRIVER_HEALTH_PROTOCOL* api) {
  auto* record = reinterpret_cast<const Record*>(api);
  if (api == nullptr || record->signature != kSignature) {
    std::abort();
  }
  return *record->owner;
}

DriverHealthDriver& DriverHealthDriver::FromNames(const EFI_COMPONENT_NAME2_PROTOCOL* api) {
  return FromHealth(reinterpret_cast<const EFI_DRIVER_HEALTH_PROTOCOL*>(reinterpret_cast<const std::uint8_t*>(api) -
                                                                        offsetof(Record, names)));
}

EFI_STATUS EFIAPI DriverHealthDriver::GetHealthStatus(EFI_DRIVER_HEALTH_PROTOCOL* api, EFI_HANDLE controller,
                                                      EFI_HANDLE child, EFI_DRIVER_HEALTH_STATUS* status,
                                                      EFI_DRIVER_HEALTH_HII_MESSAGE** messages, EFI_HII_HANDLE* form) {
  DriverHealthDriver& self = FromHealth(api);
  self.queries_++;
  if (status == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (controller == nullptr) {
    *status = self.driverStatus_;
    return EFI_SUCCESS;
  }
  const auto found = self.answers_.find({controller, child});
  if (found == self.answers_.end()) {
    return EFI_UNSUPPORTED;  // not a pair this driver manages
  }
  *status = found->second.status;
  if (form != nullptr) {
    *form = nullptr;
  }
  if (messages != nullptr && !found->second.messages.empty()) {
    const std::size_t size = (found->second.messages.size() + 1) * sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE);
    void* buffer = nullptr;
    if (self.machine_.BootServices()->AllocatePool(EfiBootServicesData, size, &buffer) != EFI_SUCCESS) {
      return EFI_OUT_OF_RESOURCES;
    }
    auto* list = static_cast<EFI_DRIVER_HEALTH_HII_MESSAGE*>(buffer);
    std::memset(list, 0, size);
    for (std::size_t i = 0; i < found->second.messages.size(); ++i) {
      list[i].HiiHandle = found->second.messages[i].first;
      list[i].StringId = found->second.messages[i].second;
      list[i].MessageCode = i + 1;
    }
    *messages = list;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverHealthDriver::Repair(EFI_DRIVER_HEALTH_PROTOCOL* api, EFI_HANDLE controller, EFI_HANDLE child,
                                             EFI_DRIVER_HEALTH_REPAIR_NOTIFY notify) {
  DriverHealthDriver& self = FromHealth(api);
  self.repairs_.emplace_back(controller, child);
  const auto found = self.answers_.find({controller, child});
  if (found == self.answers_.end()) {
    return EFI_UNSUPPORTED;
  }
  if (notify != nullptr) {
    notify(0, 1);
    notify(1, 1);
  }
  if (found->second.status == EfiDriverHealthStatusRepairRequired) {
    found->second.status = EfiDriverHealthStatusHealthy;
    found->second.messages.clear();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverHealthDriver::GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL* api, const CHAR8*, CHAR16** name) {
  if (name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *name = FromNames(api).name_.data();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverHealthDriver::GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL* api, EFI_HANDLE controller,
                                                        EFI_HANDLE, const CHAR8*, CHAR16** name) {
  DriverHealthDriver& self = FromNames(api);
  const auto found = self.controllerNames_.find(controller);
  if (name == nullptr || found == self.controllerNames_.end()) {
    return EFI_UNSUPPORTED;
  }
  *name = found->second.data();
  return EFI_SUCCESS;
}

}  // namespace zema
