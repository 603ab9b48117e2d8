// The emulated variable-lock service over the variable store's locks.
#include "emulator/devices/variable_lock.h"

#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"

namespace zema {

VariableLockService* LockServiceOf(const VARIABLE_WRITE_LOCK_PROTOCOL* protocol) {
  return VariableLockService::Record::OwnerOf(protocol, VariableLockService::kSignature);
}

namespace {

EFI_STATUS EFIAPI LockVariableShim(CONST VARIABLE_WRITE_LOCK_PROTOCOL* This, CONST CHAR16* VariableName,
                                   CONST EFI_GUID* VendorGuid) {
  return Serve(
      "VariableLock.LockVariable", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("VariableName", TraceKind::Text16, VariableName).In("VendorGuid", TraceKind::Guid, VendorGuid);
      },
      [&](Machine&) {
        VariableLockService* service = LockServiceOf(This);
        return service == nullptr ? EFI_INVALID_PARAMETER : service->LockVariable(VariableName, VendorGuid);
      });
}

}  // namespace

VariableLockService::VariableLockService(Machine& machine)
    : machine_(machine), record_{{.LockVariable = LockVariableShim}, kSignature, this} {}

VariableLockService::~VariableLockService() {
  if (handle_ != nullptr && machine_.Protocols().Valid(handle_)) {
    machine_.Protocols().Uninstall(handle_, &VARIABLE_WRITE_LOCK_PROTOCOL_GUID, &record_.api);
  }
  record_.signature = 0;
}

EFI_STATUS VariableLockService::Install() {
  return machine_.Protocols().Install(&handle_, &VARIABLE_WRITE_LOCK_PROTOCOL_GUID, &record_.api);
}

EFI_STATUS VariableLockService::LockVariable(const CHAR16* name, const EFI_GUID* guid) {
  if (name == nullptr || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string text;
  for (std::size_t i = 0; name[i] != 0; i++) {
    if (i == VariableStore::kMaxNameLength) {
      return EFI_INVALID_PARAMETER;
    }
    text.push_back(name[i]);
  }
  if (text.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  machine_.Variables().Lock(text, *guid);
  requests_.emplace_back(text, *guid);
  return EFI_SUCCESS;
}

}  // namespace zema
