// The emulated driver-health driver.
#include "emulator/devices/driver_health_driver.h"

#include <cstdlib>
#include <cstring>

#include "emulator/base/status_names.h"
#include "emulator/base/utf.h"
#include "emulator/core/service_shim.h"

namespace zema {

namespace {
constexpr std::uint32_t kSignature = 0x48545244;  // "DRTH"
constexpr EFI_GUID kControllerVendor =
    EFI_GUID_INIT(0x5A1E0D41, 0x3C52, 0x4B77, 0x9E, 0x21, 0x6B, 0x0C, 0x44, 0x8D, 0x21, 0x7E);

// The version-1 protocol names its languages by ISO 639-2 code.
struct LanguageForms {
  const char* rfc;
  const char* iso;
};
constexpr LanguageForms kLanguages[] = {{"en-US", "eng"}, {"fr-FR", "fra"}};

using Bytes = std::vector<std::uint8_t>;

// Vendor node: header, GUID, one tag byte; then the end node.
Bytes VendorPath(std::uint8_t tag) {
  Bytes path(4 + 16 + 1 + 4);
  path[0] = HARDWARE_DEVICE_PATH;
  path[1] = HW_VENDOR_DP;
  path[2] = 21;
  std::memcpy(path.data() + 4, &kControllerVendor, 16);
  path[20] = tag;
  path[21] = END_DEVICE_PATH_TYPE;
  path[22] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  path[23] = END_DEVICE_PATH_LENGTH;
  return path;
}

void Put(Bytes& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}
void Put16(Bytes& out, std::uint16_t value) { Put(out, &value, sizeof value); }

// Package header (24-bit length, type) in front of body.
Bytes Package(std::uint8_t type, const Bytes& body) {
  const std::uint32_t word = static_cast<std::uint32_t>(body.size() + 4) | (std::uint32_t{type} << 24);
  Bytes out;
  Put(out, &word, sizeof word);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Strings 1..n of one language as UCS-2 blocks.
Bytes StringPackage(const std::string& language, const std::vector<std::u16string>& texts) {
  Bytes body(4 + 4 + 32, 0);  // HdrSize, StringInfoOffset, LanguageWindow
  Put16(body, 1);             // LanguageName: string 1
  Put(body, language.c_str(), language.size() + 1);
  const auto headerSize = static_cast<std::uint32_t>(body.size() + 4);
  std::memcpy(body.data(), &headerSize, 4);
  std::memcpy(body.data() + 4, &headerSize, 4);
  for (const std::u16string& text : texts) {
    body.push_back(EFI_HII_SIBT_STRING_UCS2);
    Put(body, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  }
  body.push_back(EFI_HII_SIBT_END);
  return Package(EFI_HII_PACKAGE_STRINGS, body);
}

void Opcode(Bytes& out, std::uint8_t code, const Bytes& body, bool scope) {
  out.push_back(code);
  out.push_back(static_cast<std::uint8_t>((body.size() + 2) | (scope ? 0x80 : 0)));
  out.insert(out.end(), body.begin(), body.end());
}
}  // namespace

DriverHealthDriver::DriverHealthDriver(Machine& machine, std::u16string name, Names names)
    : machine_(machine), nameProtocols_(names), name_(std::move(name)) {
  record_ = Record{.health = {.GetHealthStatus = GetHealthStatus, .Repair = Repair},
                   .names2 = {.GetDriverName = GetDriverName2,
                              .GetControllerName = GetControllerName2,
                              .SupportedLanguages = "en-US;fr-FR"},
                   .names1 = {.GetDriverName = GetDriverName1,
                              .GetControllerName = GetControllerName1,
                              .SupportedLanguages = "engfra"},
                   .access = {.ExtractConfig = ExtractConfig, .RouteConfig = RouteConfig, .Callback = FormCallback},
                   .signature = kSignature,
                   .owner = this};
  EFI_BOOT_SERVICES* bs = machine_.BootServices();
  bs->InstallMultipleProtocolInterfaces(&handle_, &EFI_DRIVER_HEALTH_PROTOCOL_GUID, &record_.health, nullptr);
  if (names == Names::Version2 || names == Names::Both) {
    bs->InstallMultipleProtocolInterfaces(&handle_, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &record_.names2, nullptr);
  }
  if (names == Names::Version1 || names == Names::Both) {
    bs->InstallMultipleProtocolInterfaces(&handle_, &EFI_COMPONENT_NAME_PROTOCOL_GUID, &record_.names1, nullptr);
  }
}

DriverHealthDriver::~DriverHealthDriver() {
  EFI_BOOT_SERVICES* bs = machine_.BootServices();
  if (EFI_HII_DATABASE_PROTOCOL* database = Database()) {
    for (EFI_HII_HANDLE list : formLists_) {
      database->RemovePackageList(database, list);
    }
  }
  if (formHandle_ != nullptr) {
    bs->UninstallMultipleProtocolInterfaces(formHandle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, formPath_.data(),
                                            &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &record_.access, nullptr);
  }
  for (auto& [controller, path] : controllers_) {
    bs->UninstallMultipleProtocolInterfaces(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.data(), nullptr);
  }
  if (nameProtocols_ == Names::Version2 || nameProtocols_ == Names::Both) {
    bs->UninstallMultipleProtocolInterfaces(handle_, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &record_.names2, nullptr);
  }
  if (nameProtocols_ == Names::Version1 || nameProtocols_ == Names::Both) {
    bs->UninstallMultipleProtocolInterfaces(handle_, &EFI_COMPONENT_NAME_PROTOCOL_GUID, &record_.names1, nullptr);
  }
  bs->UninstallMultipleProtocolInterfaces(handle_, &EFI_DRIVER_HEALTH_PROTOCOL_GUID, &record_.health, nullptr);
}

EFI_HANDLE DriverHealthDriver::AddController(std::uint8_t tag) { return AddController(VendorPath(tag)); }

EFI_HANDLE DriverHealthDriver::AddController(std::vector<std::uint8_t> path) {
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
                                   std::vector<std::pair<EFI_HII_HANDLE, EFI_STRING_ID>> messages,
                                   EFI_HII_HANDLE form) {
  answers_[{controller, child}] = Answer{status, std::move(messages), form};
}

EFI_HII_DATABASE_PROTOCOL* DriverHealthDriver::Database() const {
  void* database = nullptr;
  if (machine_.BootServices()->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &database) != EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<EFI_HII_DATABASE_PROTOCOL*>(database);
}

EFI_HII_HANDLE DriverHealthDriver::RegisterForms(const EFI_GUID& listGuid, const std::vector<Bytes>& packages) {
  EFI_HII_DATABASE_PROTOCOL* database = Database();
  if (database == nullptr) {
    return nullptr;
  }
  if (formHandle_ == nullptr) {
    formPath_ = VendorPath(formPathTag_);
    if (machine_.BootServices()->InstallMultipleProtocolInterfaces(
            &formHandle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, formPath_.data(), &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
            &record_.access, nullptr) != EFI_SUCCESS) {
      formHandle_ = nullptr;
      return nullptr;
    }
  }
  Bytes list(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  std::memcpy(list.data(), &listGuid, sizeof listGuid);
  for (const Bytes& package : packages) {
    list.insert(list.end(), package.begin(), package.end());
  }
  const Bytes end = Package(EFI_HII_PACKAGE_END, {});
  list.insert(list.end(), end.begin(), end.end());
  const auto length = static_cast<std::uint32_t>(list.size());
  std::memcpy(list.data() + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), &length, sizeof length);
  EFI_HII_HANDLE handle = nullptr;
  if (database->NewPackageList(database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), formHandle_,
                               &handle) != EFI_SUCCESS) {
    return nullptr;
  }
  formLists_.push_back(handle);
  return handle;
}

std::vector<Bytes> DriverHealthDriver::ConfigFormPackages(const EFI_GUID& formSet, const std::u16string& title) {
  Bytes ifr;
  Bytes formSetBody;
  Put(formSetBody, &formSet, sizeof formSet);
  Put16(formSetBody, 1);     // title
  Put16(formSetBody, 1);     // help
  formSetBody.push_back(1);  // one class GUID
  Put(formSetBody, &EFI_HII_DRIVER_HEALTH_FORMSET_GUID, sizeof(EFI_GUID));
  Opcode(ifr, EFI_IFR_FORM_SET_OP, formSetBody, true);
  Bytes formBody;
  Put16(formBody, 1);  // form id
  Put16(formBody, 1);  // title
  Opcode(ifr, EFI_IFR_FORM_OP, formBody, true);
  Bytes save;
  Put16(save, 2);  // prompt
  Put16(save, 2);  // help
  Put16(save, kSaveQuestion);
  Put16(save, 0);       // no store
  Put16(save, 0xFFFF);  // no store field
  save.push_back(EFI_IFR_FLAG_CALLBACK);
  Put16(save, 0);  // no configuration string
  Opcode(ifr, EFI_IFR_ACTION_OP, save, true);
  for (int scope = 0; scope < 3; ++scope) {
    Opcode(ifr, EFI_IFR_END_OP, {}, false);
  }
  return {Package(EFI_HII_PACKAGE_FORMS, ifr), StringPackage("en-US", {title, u"Save"}),
          StringPackage("fr-FR", {title, u"Enregistrer"})};
}

std::vector<Bytes> DriverHealthDriver::MessagePackages(const std::vector<std::u16string>& texts) {
  return {StringPackage("en-US", texts)};
}

DriverHealthDriver& DriverHealthDriver::FromMember(const void* api, std::size_t offset) {
  if (api == nullptr) {
    std::abort();
  }
  auto* record = reinterpret_cast<const Record*>(static_cast<const std::uint8_t*>(api) - offset);
  if (record->signature != kSignature) {
    std::abort();
  }
  return *record->owner;
}

EFI_STATUS EFIAPI DriverHealthDriver::GetHealthStatus(EFI_DRIVER_HEALTH_PROTOCOL* api, EFI_HANDLE controller,
                                                      EFI_HANDLE child, EFI_DRIVER_HEALTH_STATUS* status,
                                                      EFI_DRIVER_HEALTH_HII_MESSAGE** messages, EFI_HII_HANDLE* form) {
  return TraceService(
      "DriverHealth.GetHealthStatus",
      [&](TraceArgs& a) {
        a.In("ControllerHandle", TraceKind::Handle, controller).In("ChildHandle", TraceKind::Handle, child);
        a.Out("HealthStatus", TraceKind::HealthStatus, status).Out("MessageList", TraceKind::Pointer, messages);
        a.Out("FormHiiHandle", TraceKind::HiiHandle, form);
      },
      [&]() -> EFI_STATUS {
        DriverHealthDriver& self = FromMember(api, offsetof(Record, health));
        self.queries_++;
        if (status == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        if (controller == nullptr) {
          if (self.driverQueryStatus_ != EFI_SUCCESS) return self.driverQueryStatus_;
          *status = self.driverStatus_;
          return EFI_SUCCESS;
        }
        const auto found = self.answers_.find({controller, child});
        if (found == self.answers_.end()) {
          return EFI_UNSUPPORTED;  // not a pair this driver manages
        }
        *status = found->second.status;
        if (form != nullptr) {
          *form = found->second.form;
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
      });
}

EFI_STATUS EFIAPI DriverHealthDriver::Repair(EFI_DRIVER_HEALTH_PROTOCOL* api, EFI_HANDLE controller, EFI_HANDLE child,
                                             EFI_DRIVER_HEALTH_REPAIR_NOTIFY notify) {
  return TraceService(
      "DriverHealth.Repair",
      [&](TraceArgs& a) {
        a.In("ControllerHandle", TraceKind::Handle, controller).In("ChildHandle", TraceKind::Handle, child);
        a.In("RepairNotify", TraceKind::Code, notify);
      },
      [&]() -> EFI_STATUS {
        DriverHealthDriver& self = FromMember(api, offsetof(Record, health));
        self.repairs_.emplace_back(controller, child);
        const auto found = self.answers_.find({controller, child});
        if (found == self.answers_.end()) {
          return EFI_UNSUPPORTED;
        }
        if (EFI_ERROR(self.repairStatus_)) {
          TraceHook::Note("fault fired: the repair of " + Utf8(self.name_) + " answered " +
                          StatusName(self.repairStatus_) + " (injected)");
          return self.repairStatus_;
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
      });
}

EFI_STATUS DriverHealthDriver::DriverName(const std::string& language, CHAR16** name) {
  if (name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (const auto found = driverNames_.find(language); found != driverNames_.end()) {
    *name = found->second.data();
    return EFI_SUCCESS;
  }
  for (const LanguageForms& forms : kLanguages) {
    if (language == forms.rfc) {
      *name = name_.data();
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS DriverHealthDriver::ControllerName(EFI_HANDLE controller, EFI_HANDLE child, const std::string& language,
                                              CHAR16** name) {
  const auto found = controllerNames_.find({controller, child});
  if (name == nullptr || found == controllerNames_.end()) {
    return EFI_UNSUPPORTED;
  }
  for (const char* key : {language.c_str(), ""}) {
    if (const auto named = found->second.find(key); named != found->second.end()) {
      *name = named->second.data();
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

namespace {
// The RFC 4646 tag of an ISO 639-2 code; empty for one the driver does not support.
std::string RfcOf(const CHAR8* iso) {
  for (const LanguageForms& forms : kLanguages) {
    if (iso != nullptr && std::strcmp(iso, forms.iso) == 0) return forms.rfc;
  }
  return {};
}
std::string Tag(const CHAR8* language) { return language != nullptr ? language : ""; }
}  // namespace

EFI_STATUS EFIAPI DriverHealthDriver::GetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL* api, const CHAR8* language,
                                                     CHAR16** name) {
  return FromMember(api, offsetof(Record, names2)).DriverName(Tag(language), name);
}

EFI_STATUS EFIAPI DriverHealthDriver::GetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL* api, EFI_HANDLE controller,
                                                         EFI_HANDLE child, const CHAR8* language, CHAR16** name) {
  return FromMember(api, offsetof(Record, names2)).ControllerName(controller, child, Tag(language), name);
}

EFI_STATUS EFIAPI DriverHealthDriver::GetDriverName1(EFI_COMPONENT_NAME_PROTOCOL* api, const CHAR8* language,
                                                     CHAR16** name) {
  const std::string rfc = RfcOf(language);
  if (rfc.empty()) return EFI_UNSUPPORTED;
  return FromMember(api, offsetof(Record, names1)).DriverName(rfc, name);
}

EFI_STATUS EFIAPI DriverHealthDriver::GetControllerName1(EFI_COMPONENT_NAME_PROTOCOL* api, EFI_HANDLE controller,
                                                         EFI_HANDLE child, const CHAR8* language, CHAR16** name) {
  const std::string rfc = RfcOf(language);
  if (rfc.empty()) return EFI_UNSUPPORTED;
  return FromMember(api, offsetof(Record, names1)).ControllerName(controller, child, rfc, name);
}

// The driver's forms keep no stored values.
EFI_STATUS EFIAPI DriverHealthDriver::ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16* request,
                                                    EFI_STRING* progress, EFI_STRING* results) {
  if (progress == nullptr || results == nullptr) return EFI_INVALID_PARAMETER;
  *progress = const_cast<EFI_STRING>(request);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DriverHealthDriver::RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16* configuration,
                                                  EFI_STRING* progress) {
  if (configuration == nullptr || progress == nullptr) return EFI_INVALID_PARAMETER;
  *progress = const_cast<EFI_STRING>(configuration);
  return EFI_NOT_FOUND;
}

// Save: the configuration is complete, so every configuration-required answer becomes healthy
// and the browser is asked to leave the form.
EFI_STATUS EFIAPI DriverHealthDriver::FormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* api, EFI_BROWSER_ACTION action,
                                                   EFI_QUESTION_ID question, UINT8, EFI_IFR_TYPE_VALUE*,
                                                   EFI_BROWSER_ACTION_REQUEST* request) {
  DriverHealthDriver& self = FromMember(api, offsetof(Record, access));
  if (action != EFI_BROWSER_ACTION_CHANGED || question != kSaveQuestion) return EFI_UNSUPPORTED;
  if (request == nullptr) return EFI_INVALID_PARAMETER;
  self.saves_++;
  for (auto& [pair, answer] : self.answers_) {
    if (answer.status == EfiDriverHealthStatusConfigurationRequired) {
      answer.status = EfiDriverHealthStatusHealthy;
      answer.messages.clear();
    }
  }
  *request = EFI_BROWSER_ACTION_REQUEST_EXIT;
  return EFI_SUCCESS;
}

}  // namespace zema
