// An emulated driver with EFI_DRIVER_HEALTH_PROTOCOL and EFI_COMPONENT_NAME2_PROTOCOL: the test
// sets its health for the driver as a whole and for each controller and child it manages;
// Repair makes a repair-required answer healthy. Message lists are handed over in pool memory,
// as the protocol says, so the caller owns and frees them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "emulator/machine.h"

namespace zema {

class DriverHealthDriver {
 public:
  // Installs the protocols on a new driver handle named `name` (en-US and fr-FR).
  DriverHealthDriver(Machine& machine, std::u16string name);
  ~DriverHealthDriver();
  DriverHealthDriver(const DriverHealthDriver&) = delete;
  DriverHealthDriver& operator=(const DriverHealthDriver&) = delete;

  // A new controller handle with a vendor device path numbered `tag`, managed by this driver.
  EFI_HANDLE AddController(std::uint8_t tag);
  // Uninstalls the controller's device path, so that its handle is gone (answers stay set).
  void RemoveController(EFI_HANDLE controller);
  void SetDriverStatus(EFI_DRIVER_HEALTH_STATUS status) { driverStatus_ = status; }
  // The answer for (controller, child); child null: the controller itself. Messages are
  // (HII handle, string id) pairs handed over in every answer.
  void SetStatus(EFI_HANDLE controller, EFI_HANDLE child, EFI_DRIVER_HEALTH_STATUS status,
                 std::vector<std::pair<EFI_HII_HANDLE, EFI_STRING_ID>> messages = {});
  void SetControllerName(EFI_HANDLE controller, std::u16string name) { controllerNames_[controller] = std::move(name); }

  EFI_HANDLE Handle() const { return handle_; }
  // (controller, child) pairs Repair was asked for, in order.
  const std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>>& Repairs() const { return repairs_; }
  std::size_t StatusQueries() const { return queries_; }

 private:
  struct Answer {
    EFI_DRIVER_HEALTH_STATUS status;
    std::vector<std::pair<EFI_HII_HANDLE, EFI_STRING_ID>> messages;
  };
  struct Record {
    EFI_DRIVER_HEALTH_PROTOCOL health;
    EFI_COMPONENT_NAME2_PROTOCOL names;
    std::uint32_t signature;
    DriverHealthDriver* owner;
  };
  static DriverHealthDriver& FromHealth(const EFI_DRIVER_HEALTH_PROTOCOL* api);
  static DriverHealthDriver& FromNames(const EFI_COMPONENT_NAME2_PROTOCOL* api);
  static EFI_STATUS EFIAPI GetHealthStatus(EFI_DRIVER_HEALTH_PROTOCOL* api, EFI_HANDLE controller, EFI_HANDLE child,
                                           EFI_DRIVER_HEALTH_STATUS* status, EFI_DRIVER_HEALTH_HII_MESSAGE** messages,
                                           EFI_HII_HANDLE* form);
  static EFI_STATUS EFIAPI Repair(EFI_DRIVER_HEALTH_PROTOCOL* api, EFI_HANDLE controller, EFI_HANDLE child,
                                  EFI_DRIVER_HEALTH_REPAIR_NOTIFY notify);
  static EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL* api, const CHAR8* language, CHAR16** name);
  static EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL* api, EFI_HANDLE controller,
                                             EFI_HANDLE child, const CHAR8* language, CHAR16** name);

  Machine& machine_;
  std::u16string name_;
  Record record_;
  EFI_HANDLE handle_ = nullptr;
  EFI_DRIVER_HEALTH_STATUS driverStatus_ = EfiDriverHealthStatusHealthy;
  std::map<std::pair<EFI_HANDLE, EFI_HANDLE>, Answer> answers_;
  std::map<EFI_HANDLE, std::u16string> controllerNames_;
  std::vector<std::pair<EFI_HANDLE, std::vector<std::uint8_t>>> controllers_;
  std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> repairs_;
  std::size_t queries_ = 0;
};

}  // namespace zema
