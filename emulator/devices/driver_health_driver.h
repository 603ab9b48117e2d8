// An emulated driver with EFI_DRIVER_HEALTH_PROTOCOL and component names: the test sets its
// health for the driver as a whole and for each controller and child it manages; Repair makes
// a repair-required answer healthy. Message lists are handed over in pool memory, as the
// protocol says, so the caller owns and frees them. The driver may register configuration
// forms of its own (a formset of the driver-health class) and name them in its answers; the
// "Save" action of such a form makes its configuration-required answers healthy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "emulator/core/machine.h"

namespace zema {

class DriverHealthDriver {
 public:
  // Which component-name protocols the driver installs: version 2 (RFC 4646 tags "en-US;fr-FR"),
  // version 1 (ISO 639-2 codes "engfra"), both, or none.
  enum class Names { Version2, Version1, Both, None };

  // Installs the protocols on a new driver handle named `name` (in every language until
  // SetDriverName gives a language its own).
  DriverHealthDriver(Machine& machine, std::u16string name, Names names = Names::Version2);
  ~DriverHealthDriver();
  DriverHealthDriver(const DriverHealthDriver&) = delete;
  DriverHealthDriver& operator=(const DriverHealthDriver&) = delete;

  // A new controller handle with a vendor device path numbered `tag`, managed by this driver.
  EFI_HANDLE AddController(std::uint8_t tag);
  // ... with this device path as it is given (another driver's, which may be malformed).
  EFI_HANDLE AddController(std::vector<std::uint8_t> path);
  // Uninstalls the controller's device path, so that its handle is gone (answers stay set).
  void RemoveController(EFI_HANDLE controller);
  void SetDriverStatus(EFI_DRIVER_HEALTH_STATUS status) { driverStatus_ = status; }
  // Makes the query about the driver as a whole fail with `status` (EFI_SUCCESS: answer again).
  void FailDriverQuery(EFI_STATUS status) { driverQueryStatus_ = status; }
  // Makes every Repair fail with `status`, the health left as it was, each noted in the trace
  // (EFI_SUCCESS: repair again).
  void FailRepair(EFI_STATUS status) { repairStatus_ = status; }
  // The answer for (controller, child); child null: the controller itself. Messages are
  // (HII handle, string id) pairs handed over in every answer; `form` is the package list
  // with the configuration forms the answer names.
  void SetStatus(EFI_HANDLE controller, EFI_HANDLE child, EFI_DRIVER_HEALTH_STATUS status,
                 std::vector<std::pair<EFI_HII_HANDLE, EFI_STRING_ID>> messages = {}, EFI_HII_HANDLE form = nullptr);
  // Names by RFC 4646 tag ("en-US", "fr-FR"); the version-1 protocol asks by the ISO code.
  void SetDriverName(const std::string& language, std::u16string name) { driverNames_[language] = std::move(name); }
  // Names of a controller (in every language, or in one), and of a child of it. Each
  // (controller, child) pair has its own names: a child the test has not named has none, even
  // when its controller has, as a driver that names only its controllers answers.
  void SetControllerName(EFI_HANDLE controller, std::u16string name) {
    SetChildName(controller, nullptr, "", std::move(name));
  }
  void SetControllerName(EFI_HANDLE controller, const std::string& language, std::u16string name) {
    SetChildName(controller, nullptr, language, std::move(name));
  }
  void SetChildName(EFI_HANDLE controller, EFI_HANDLE child, const std::string& language, std::u16string name) {
    controllerNames_[{controller, child}][language] = std::move(name);
  }

  // Registers a package list of the driver's own (packages in the stored format, each with
  // its header) under FormHandle(); null when the HII database refuses it or is absent.
  EFI_HII_HANDLE RegisterForms(const EFI_GUID& listGuid, const std::vector<std::vector<std::uint8_t>>& packages);
  // The packages of a configuration formset `formSet` of the driver-health class: one form
  // titled `title` with a "Save" action (question kSaveQuestion), strings in en-US and fr-FR.
  static std::vector<std::vector<std::uint8_t>> ConfigFormPackages(const EFI_GUID& formSet,
                                                                   const std::u16string& title);
  static constexpr EFI_QUESTION_ID kSaveQuestion = 0x10;
  // A package list of message texts only, for the messages of the driver's answers: string id
  // i + 1 holds texts[i], in en-US.
  static std::vector<std::vector<std::uint8_t>> MessagePackages(const std::vector<std::u16string>& texts);
  // The tag of the device path on the handle of the driver's forms: each driver with forms needs
  // its own, as no two handles have one path. Set before RegisterForms.
  static constexpr std::uint8_t kFormPathTag = 0xF0;
  void SetFormPathTag(std::uint8_t tag) { formPathTag_ = tag; }
  // The handle carrying the driver's forms: its own device path and configuration access.
  EFI_HANDLE FormHandle() const { return formHandle_; }

  EFI_HANDLE Handle() const { return handle_; }
  // (controller, child) pairs Repair was asked for, in order.
  const std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>>& Repairs() const { return repairs_; }
  std::size_t StatusQueries() const { return queries_; }
  // Times the Save action of the driver's own form ran.
  std::size_t Saves() const { return saves_; }

  // What the driver's calls change, for a snapshot of the booted platform (its controllers,
  // paths and form lists are set up before the boot and stay).
  struct Saved;
  Saved Save() const;
  void Restore(const Saved& saved);

 private:
  struct Answer {
    EFI_DRIVER_HEALTH_STATUS status;
    std::vector<std::pair<EFI_HII_HANDLE, EFI_STRING_ID>> messages;
    EFI_HII_HANDLE form;
  };
  struct Record {
    EFI_DRIVER_HEALTH_PROTOCOL health;
    EFI_COMPONENT_NAME2_PROTOCOL names2;
    EFI_COMPONENT_NAME_PROTOCOL names1;
    EFI_HII_CONFIG_ACCESS_PROTOCOL access;
    std::uint32_t signature;
    DriverHealthDriver* owner;
  };
  static DriverHealthDriver& FromMember(const void* api, std::size_t offset);
  static EFI_STATUS EFIAPI GetHealthStatus(EFI_DRIVER_HEALTH_PROTOCOL* api, EFI_HANDLE controller, EFI_HANDLE child,
                                           EFI_DRIVER_HEALTH_STATUS* status, EFI_DRIVER_HEALTH_HII_MESSAGE** messages,
                                           EFI_HII_HANDLE* form);
  static EFI_STATUS EFIAPI Repair(EFI_DRIVER_HEALTH_PROTOCOL* api, EFI_HANDLE controller, EFI_HANDLE child,
                                  EFI_DRIVER_HEALTH_REPAIR_NOTIFY notify);
  static EFI_STATUS EFIAPI GetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL* api, const CHAR8* language, CHAR16** name);
  static EFI_STATUS EFIAPI GetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL* api, EFI_HANDLE controller,
                                              EFI_HANDLE child, const CHAR8* language, CHAR16** name);
  static EFI_STATUS EFIAPI GetDriverName1(EFI_COMPONENT_NAME_PROTOCOL* api, const CHAR8* language, CHAR16** name);
  static EFI_STATUS EFIAPI GetControllerName1(EFI_COMPONENT_NAME_PROTOCOL* api, EFI_HANDLE controller, EFI_HANDLE child,
                                              const CHAR8* language, CHAR16** name);
  static EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* api, const CHAR16* request,
                                         EFI_STRING* progress, EFI_STRING* results);
  static EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* api, const CHAR16* configuration,
                                       EFI_STRING* progress);
  static EFI_STATUS EFIAPI FormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* api, EFI_BROWSER_ACTION action,
                                        EFI_QUESTION_ID question, UINT8 type, EFI_IFR_TYPE_VALUE* value,
                                        EFI_BROWSER_ACTION_REQUEST* request);
  // The name in an RFC 4646 language; EFI_UNSUPPORTED for a language the driver lacks.
  EFI_STATUS DriverName(const std::string& language, CHAR16** name);
  EFI_STATUS ControllerName(EFI_HANDLE controller, EFI_HANDLE child, const std::string& language, CHAR16** name);
  EFI_HII_DATABASE_PROTOCOL* Database() const;

  Machine& machine_;
  Names nameProtocols_;
  std::u16string name_;
  Record record_;
  EFI_HANDLE handle_ = nullptr;
  EFI_HANDLE formHandle_ = nullptr;
  std::vector<std::uint8_t> formPath_;
  std::uint8_t formPathTag_ = kFormPathTag;
  std::vector<EFI_HII_HANDLE> formLists_;
  EFI_DRIVER_HEALTH_STATUS driverStatus_ = EfiDriverHealthStatusHealthy;
  EFI_STATUS driverQueryStatus_ = EFI_SUCCESS;
  EFI_STATUS repairStatus_ = EFI_SUCCESS;
  std::map<std::pair<EFI_HANDLE, EFI_HANDLE>, Answer> answers_;
  std::map<std::string, std::u16string> driverNames_;
  // Per (controller, child), child null for the controller itself: names by language; ""
  // stands for every language.
  std::map<std::pair<EFI_HANDLE, EFI_HANDLE>, std::map<std::string, std::u16string>> controllerNames_;
  std::vector<std::pair<EFI_HANDLE, std::vector<std::uint8_t>>> controllers_;
  std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> repairs_;
  std::size_t queries_ = 0;
  std::size_t saves_ = 0;
};

struct DriverHealthDriver::Saved {
  Record record;
  EFI_DRIVER_HEALTH_STATUS driverStatus;
  EFI_STATUS driverQueryStatus;
  EFI_STATUS repairStatus;
  std::map<std::pair<EFI_HANDLE, EFI_HANDLE>, Answer> answers;
  std::map<std::string, std::u16string> driverNames;
  std::map<std::pair<EFI_HANDLE, EFI_HANDLE>, std::map<std::string, std::u16string>> controllerNames;
  std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> repairs;
  std::size_t queries;
  std::size_t saves;
};

inline DriverHealthDriver::Saved DriverHealthDriver::Save() const {
  return {record_,      driverStatus_,    driverQueryStatus_, repairStatus_, answers_,
          driverNames_, controllerNames_, repairs_,           queries_,      saves_};
}

inline void DriverHealthDriver::Restore(const Saved& saved) {
  record_ = saved.record;
  driverStatus_ = saved.driverStatus;
  driverQueryStatus_ = saved.driverQueryStatus;
  repairStatus_ = saved.repairStatus;
  answers_ = saved.answers;
  driverNames_ = saved.driverNames;
  controllerNames_ = saved.controllerNames;
  repairs_ = saved.repairs;
  queries_ = saved.queries;
  saves_ = saved.saves;
}

}  // namespace zema
