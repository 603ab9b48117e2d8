// The frame of every EFIAPI service entry: find the machine, log the call, check the level the
// standard allows the service at, run the ordinary C++ member, log the status; and, while the
// call trace is on, trace the call with the arguments its describer decodes.
#pragma once

#include "emulator/machine.h"
#include "emulator/text_format.h"
#include "emulator/trace.h"

namespace zema {

inline void CheckServiceTpl(Machine& machine, const char* service, EFI_TPL maxTpl) {
  const EFI_TPL tpl = machine.Events().Tpl();
  if (tpl > maxTpl) {
    machine.RecordFault(Format("%s called at TPL %llu; it is allowed up to TPL %llu", service,
                               static_cast<unsigned long long>(tpl), static_cast<unsigned long long>(maxTpl)));
  }
}

// The traced path, out of line so that the untraced one stays a flag test. Its frame holds no
// object with a destructor: Exit and ResetSystem jump out of body.
template <typename Describe, typename Body>
[[gnu::noinline]] EFI_STATUS TracedServe(Machine& machine, std::size_t call, const char* service, const void* caller,
                                         Describe& describe, Body& body) {
  const std::size_t frame = Trace::Begin(service, caller, __builtin_frame_address(0));
  if (frame != Trace::kNotTraced) {
    TraceArgs in(frame, false, EFI_SUCCESS);
    describe(in);
  }
  const EFI_STATUS status = body(machine);
  machine.EndCall(call, status);
  if (frame != Trace::kNotTraced) {
    TraceArgs out(frame, true, status);
    describe(out);
    Trace::End(frame, status);
  }
  return status;
}

// describe(TraceArgs&) names the arguments (see trace.h); body(Machine&) -> EFI_STATUS.
// Inlined into the EFIAPI entry, so the return address is the caller's (the image's).
template <typename Describe, typename Body>
[[gnu::always_inline]] inline EFI_STATUS Serve(const char* service, EFI_TPL maxTpl, Describe&& describe, Body&& body) {
  Machine& machine = Machine::Current();
  const std::size_t call = machine.BeginCall(service);
  CheckServiceTpl(machine, service, maxTpl);
  if (Trace::On()) [[unlikely]] {
    return TracedServe(machine, call, service, __builtin_return_address(0), describe, body);
  }
  const EFI_STATUS status = body(machine);
  machine.EndCall(call, status);
  return status;
}

// A service whose arguments are not decoded: traced by name, caller and result.
template <typename Body>
[[gnu::always_inline]] inline EFI_STATUS Serve(const char* service, EFI_TPL maxTpl, Body&& body) {
  Machine& machine = Machine::Current();
  const std::size_t call = machine.BeginCall(service);
  CheckServiceTpl(machine, service, maxTpl);
  if (Trace::On()) [[unlikely]] {
    NoTraceArgs none;
    return TracedServe(machine, call, service, __builtin_return_address(0), none, body);
  }
  const EFI_STATUS status = body(machine);
  machine.EndCall(call, status);
  return status;
}

// The trace line of a service that leaves by a jump when it succeeds (Exit, ResetSystem), written
// before it runs; caller is the entry's return address.
template <typename Describe>
void TraceLeavingCall(const char* service, const void* caller, Describe&& describe) {
  if (!Trace::On()) {
    return;
  }
  const std::size_t frame = Trace::Begin(service, caller, __builtin_frame_address(0));
  if (frame != Trace::kNotTraced) {
    TraceArgs in(frame, false, EFI_SUCCESS);
    describe(in);
    Trace::EndNoReturn(frame);
  }
}

}  // namespace zema
