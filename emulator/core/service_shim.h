// The frame of every EFIAPI service entry: find the machine, log the call, check the level the
// standard allows the service at, run the ordinary C++ member, log the status; and, while the
// call trace is on, trace the call with the arguments its describer decodes.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <vector>

#include "emulator/base/text_format.h"
#include "emulator/core/fault_landing.h"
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
  EnteredFromImage();
  Machine& machine = Machine::Current();
  const std::size_t call = machine.BeginCall(service);
  CheckServiceTpl(machine, service, maxTpl);
  const void* caller = __builtin_return_address(0);
  // A fault injected into the service answers for it, inside the traced call.
  auto served = [&] {
    EFI_STATUS status = EFI_SUCCESS;
    if (!machine.InjectedFault(service, caller, &status)) [[likely]]
      status = body(machine);
    machine.EndCall(call, status);
    return status;
  };
  if (TraceHook::On()) [[unlikely]] {
    return TracedCall<TraceKind::Status>([&](const void* frame) { return TraceHook::Begin(service, caller, frame); },
                                         describe, served);
  }
  return served();
}

// A service whose arguments are not decoded: traced by name, caller and result.
template <typename Body>
[[gnu::always_inline]] inline EFI_STATUS Serve(const char* service, EFI_TPL maxTpl, Body&& body) {
  return Serve(service, maxTpl, NoTraceArgs{}, body);
}

// The name of a service as a template argument, so that each not-emulated service is its own
// entry point with its own name.
template <std::size_t N>
struct ServiceName {
  char text[N];
  constexpr ServiceName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

// Every service answered by NotEmulated, in the order the program registered them.
const std::vector<std::string_view>& NotEmulatedServices();
bool ListNotEmulated(std::string_view service);

template <ServiceName Name>
inline const bool kNotEmulatedListed = ListNotEmulated(Name.text);

// A member of a table that this platform does not provide. It answers EFI_UNSUPPORTED through
// the same frame as every real service (logged, level-checked, traced by name), and being one
// named shim, listed by NotEmulatedServices, a stub never passes for an implementation.
template <ServiceName Name, EFI_TPL MaxTpl, typename... ARGS>
EFI_STATUS EFIAPI NotEmulated(ARGS...) {
  static_cast<void>(kNotEmulatedListed<Name>);
  return Serve(Name.text, MaxTpl, [](Machine&) { return EFI_UNSUPPORTED; });
}

// A service entry outside any machine (the pre-memory core's): traced only. body() -> EFI_STATUS.
// Inlined into the EFIAPI entry, as Serve is.
template <typename Describe, typename Body>
[[gnu::always_inline]] inline EFI_STATUS TraceService(const char* service, Describe&& describe, Body&& body) {
  EnteredFromImage();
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
  // The image's code may come back with the direction flag set.
  auto call = [&] {
    if constexpr (std::is_void_v<decltype(member(args...))>) {
      member(args...);
      ClearDirectionFlag();
    } else {
      const auto result = member(args...);
      ClearDirectionFlag();
      return result;
    }
  };
  if (TraceHook::On()) [[unlikely]] {
    return TracedCall<Kind>(
        [&](const void* frame) { return TraceHook::BeginInto(name, reinterpret_cast<const void*>(member), frame); },
        describe, call);
  }
  return call();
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
