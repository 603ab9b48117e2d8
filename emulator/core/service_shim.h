// The frame of every EFIAPI service entry: find the machine, log the call, check the level the
// standard allows the service at, run the ordinary C++ member, log the status; and, while the
// call trace is on, trace the call with the arguments its describer decodes.
#pragma once

#include <type_traits>

#include "emulator/base/text_format.h"
#include "emulator/core/machine.h"
#include "emulator/core/trace_hook.h"

namespace zema {

inline void CheckServiceTpl(Machine& machine, const char* service, EFI_TPL maxTpl) {
  const EFI_TPL tpl = machine.Events().Tpl();
  if (tpl > maxTpl) {
    machine.RecordFault(Format("%s called at TPL %llu; it is allowed up to TPL %llu", service,
                               static_cast<unsigned long long>(tpl), static_cast<unsigned long long>(maxTpl)));
  }
}

// The traced path of a call, out of line so that the untraced one stays a flag test. begin
// opens the trace frame (TraceHook::Begin or TraceHook::BeginInto with this frame's address); body() runs
// the call; result(value) -> the bits of the result line, decoded as kind. Its frame holds no
// object with a destructor: Exit and ResetSystem jump out of body.
template <TraceKind Kind, typename Begin, typename Describe, typename Body>
[[gnu::noinline]] auto TracedCall(Begin&& begin, Describe& describe, Body& body) {
  const std::size_t frame = begin(__builtin_frame_address(0));
  if (frame != TraceHook::kNotTraced) {
    TraceArgs in(frame, false, EFI_SUCCESS);
    describe(in);
  }
  using Result = decltype(body());
  if constexpr (std::is_void_v<Result>) {
    body();
    if (frame != TraceHook::kNotTraced) {
      TraceArgs out(frame, true, EFI_SUCCESS);
      describe(out);
      TraceHook::EndAs(frame, TraceKind::Void, 0);
    }
  } else {
    const Result result = body();
    if (frame != TraceHook::kNotTraced) {
      // Outputs of a member that answers a value rather than a status are always shown.
      TraceArgs out(frame, true, Kind == TraceKind::Status ? static_cast<EFI_STATUS>(TraceBits(result)) : EFI_SUCCESS);
      describe(out);
      TraceHook::EndAs(frame, Kind, TraceBits(result));
    }
    return result;
  }
}

// describe(TraceArgs&) names the arguments (see trace.h); body(Machine&) -> EFI_STATUS.
// Inlined into the EFIAPI entry, so the return address is the caller's (the image's).
template <typename Describe, typename Body>
[[gnu::always_inline]] inline EFI_STATUS Serve(const char* service, EFI_TPL maxTpl, Describe&& describe, Body&& body) {
  Machine& machine = Machine::Current();
  const std::size_t call = machine.BeginCall(service);
  CheckServiceTpl(machine, service, maxTpl);
  if (TraceHook::On()) [[unlikely]] {
    const void* caller = __builtin_return_address(0);
    auto served = [&] {
      const EFI_STATUS status = body(machine);
      machine.EndCall(call, status);
      return status;
    };
    return TracedCall<TraceKind::Status>([&](const void* frame) { return TraceHook::Begin(service, caller, frame); },
                                         describe, served);
  }
  const EFI_STATUS status = body(machine);
  machine.EndCall(call, status);
  return status;
}

// A service whose arguments are not decoded: traced by name, caller and result.
template <typename Body>
[[gnu::always_inline]] inline EFI_STATUS Serve(const char* service, EFI_TPL maxTpl, Body&& body) {
  return Serve(service, maxTpl, NoTraceArgs{}, body);
}

// A service entry outside any machine (the pre-memory core's): traced only. body() -> EFI_STATUS.
// Inlined into the EFIAPI entry, as Serve is.
template <typename Describe, typename Body>
[[gnu::always_inline]] inline EFI_STATUS TraceService(const char* service, Describe&& describe, Body&& body) {
  if (TraceHook::On()) [[unlikely]] {
    const void* caller = __builtin_return_address(0);
    return TracedCall<TraceKind::Status>([&](const void* frame) { return TraceHook::Begin(service, caller, frame); },
                                         describe, body);
  }
  return body();
}

// A call the platform makes into an image's protocol member: member(args...) with its line
// "into IMAGE  member(decoded args) -> result", the result decoded as Kind (a status by default).
template <TraceKind Kind = TraceKind::Status, typename Describe, typename Member, typename... Args>
[[gnu::always_inline]] inline auto CallInto(const char* name, Describe&& describe, Member member, Args... args) {
  if (TraceHook::On()) [[unlikely]] {
    auto call = [&] { return member(args...); };
    return TracedCall<Kind>(
        [&](const void* frame) { return TraceHook::BeginInto(name, reinterpret_cast<const void*>(member), frame); },
        describe, call);
  }
  return member(args...);
}

// The trace line of a service that leaves by a jump when it succeeds (Exit, ResetSystem), written
// before it runs; caller is the entry's return address.
template <typename Describe>
void TraceLeavingCall(const char* service, const void* caller, Describe&& describe) {
  if (!TraceHook::On()) {
    return;
  }
  const std::size_t frame = TraceHook::Begin(service, caller, __builtin_frame_address(0));
  if (frame != TraceHook::kNotTraced) {
    TraceArgs in(frame, false, EFI_SUCCESS);
    describe(in);
    TraceHook::EndNoReturn(frame);
  }
}

}  // namespace zema
