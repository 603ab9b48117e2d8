// The frame of every EFIAPI service entry: find the machine, log the call, check the level the
// standard allows the service at, run the ordinary C++ member, log the status.
#pragma once

#include "emulator/machine.h"
#include "emulator/text_format.h"

namespace zema {

inline void CheckServiceTpl(Machine& machine, const char* service, EFI_TPL maxTpl) {
  const EFI_TPL tpl = machine.Events().Tpl();
  if (tpl > maxTpl) {
    machine.RecordFault(Format("%s called at TPL %llu; it is allowed up to TPL %llu", service,
                               static_cast<unsigned long long>(tpl), static_cast<unsigned long long>(maxTpl)));
  }
}

// body(Machine&) -> EFI_STATUS. Nothing here has a destructor: Exit and ResetSystem jump out of body.
template <typename Body>
EFI_STATUS Serve(const char* service, EFI_TPL maxTpl, Body&& body) {
  Machine& machine = Machine::Current();
  const std::size_t call = machine.BeginCall(service);
  CheckServiceTpl(machine, service, maxTpl);
  const EFI_STATUS status = body(machine);
  machine.EndCall(call, status);
  return status;
}

}  // namespace zema
