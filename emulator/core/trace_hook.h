// The call trace as the service frames see it (service_shim.h): a flag while no trace is on, and
// the writer the debug code attaches while one is (emulator/debug/trace.h turns it on and off).
// The frames only hand over what they saw; naming callers and decoding arguments is the writer's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "support/uefi/base.h"

namespace zema {

// How an argument is decoded.
enum class TraceKind {
  Number,         // unsigned decimal
  Hex,            // 0x...
  Flag,           // TRUE/FALSE
  Pointer,        // address, NULL
  Code,           // address as image+offset
  Handle,         // hN by the handle's number for the boot, with the image name for image handles
  Event,          // short name evN
  Guid,           // known name or registry form; the GUID pointed to
  Text16,         // UCS-2 text pointed to
  Ascii,          // ASCII text pointed to
  Tpl,            // TPL_APPLICATION ...
  MemoryType,     // EfiBootServicesData ...
  EventType,      // EVT_* flags
  Status,         // EFI_SUCCESS ...
  HiiHandle,      // short name hiiN
  PackageList,    // the package list header pointed to: its GUID and length
  SectionType,    // EFI_SECTION_RAW ...
  PpiList,        // the GUIDs of a PPI or notify descriptor list pointed to
  BrowserAction,  // EFI_BROWSER_ACTION_CHANGING ...
  DevicePath,     // the nodes of the device path pointed to: type/subtype and length
  DeviceNode,     // the one device-path node pointed to, as DevicePath shows a node
  HealthStatus,   // EfiDriverHealthStatusHealthy ...
  Void,           // a member that returns nothing
};

// EfiDriverHealthStatusHealthy ..., as the trace decodes a health status.
std::string HealthStatusName(std::uint64_t status);

// The bits of an argument as the decoder takes them.
template <typename T>
std::uint64_t TraceBits(const T& value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<std::uintptr_t>(value);
  } else {
    return static_cast<std::uint64_t>(value);
  }
}

// What a trace writer does with the frames' calls; frame is what begin answered.
struct TraceWriter {
  std::size_t (*begin)(const char* service, const void* caller, const void* frame);
  // A call the platform makes into code of an image (callee: the member's address).
  std::size_t (*beginInto)(const char* member, const void* callee, const void* frame);
  // The line of a call whose result is decoded as kind.
  void (*endAs)(std::size_t frame, TraceKind kind, std::uint64_t value);
  // The line of a call that does not come back, written now.
  void (*endNoReturn)(std::size_t frame);
  // One argument: an input before the call, an output after it.
  void (*argument)(std::size_t frame, bool after, const char* name, TraceKind kind, std::uint64_t value);
  // A line of its own, whatever the filter.
  void (*note)(std::string_view text);
  // A phase of the boot begins (false: the writer keeps no phases) and the innermost one ends.
  bool (*phaseBegin)(const char* name);
  void (*phaseEnd)();
};

class TraceHook {
 public:
  static bool On() { return on_.load(std::memory_order_relaxed); }
  // The writer's calls, made only while On().
  static constexpr std::size_t kNotTraced = SIZE_MAX;
  static std::size_t Begin(const char* service, const void* caller, const void* frame) {
    return writer_->begin(service, caller, frame);
  }
  static std::size_t BeginInto(const char* member, const void* callee, const void* frame) {
    return writer_->beginInto(member, callee, frame);
  }
  static void EndAs(std::size_t frame, TraceKind kind, std::uint64_t value) { writer_->endAs(frame, kind, value); }
  static void EndNoReturn(std::size_t frame) { writer_->endNoReturn(frame); }
  static void Argument(std::size_t frame, bool after, const char* name, TraceKind kind, std::uint64_t value) {
    writer_->argument(frame, after, name, kind, value);
  }

  // A line of its own while a trace is on, whatever its filter: an injected fault that fired
  // ("fault fired: ..."). It comes after the line of the call it happened in.
  static void Note(std::string_view text) {
    if (On()) writer_->note(text);
  }
  static bool PhaseBegin(const char* name) { return On() && writer_->phaseBegin(name); }
  static void PhaseEnd() { writer_->phaseEnd(); }

  // Turns the trace on through writer (static storage), or off with nullptr.
  static void Attach(const TraceWriter* writer);

 private:
  static std::atomic<bool> on_;
  static const TraceWriter* writer_;
};

// A phase of the boot (pre-memory, driver entries, ...): a span on its own track of the trace
// events while they are kept, from construction to destruction.
class TracePhase {
 public:
  explicit TracePhase(const char* name) : open_(TraceHook::PhaseBegin(name)) {}
  ~TracePhase() {
    if (open_) TraceHook::PhaseEnd();
  }
  TracePhase(const TracePhase&) = delete;
  TracePhase& operator=(const TracePhase&) = delete;

 private:
  bool open_;
};

// The arguments of one traced call, as its shim's describer names them. The describer runs once
// before the call (In) and once after it (Out): inputs are written in the first run, outputs
// (what an out-parameter points to) in the second, and only when the call succeeded.
class TraceArgs {
 public:
  TraceArgs(std::size_t frame, bool after, EFI_STATUS status) : frame_(frame), after_(after), status_(status) {}

  template <typename T>
  TraceArgs& In(const char* name, TraceKind kind, const T& value) {
    if (!after_) TraceHook::Argument(frame_, after_, name, kind, TraceBits(value));
    return *this;
  }
  template <typename T>
  TraceArgs& Out(const char* name, TraceKind kind, const T* where) {
    if (after_ && where != nullptr && !EFI_ERROR(status_))
      TraceHook::Argument(frame_, after_, name, kind, TraceBits(*where));
    return *this;
  }
  // An out-parameter whose size is itself an in-out parameter: both after the call, even on
  // EFI_BUFFER_TOO_SMALL (the size asked for is the interesting part).
  template <typename T>
  TraceArgs& InOut(const char* name, TraceKind kind, const T* where) {
    if (where == nullptr) return *this;
    TraceHook::Argument(frame_, after_, name, kind, TraceBits(*where));
    return *this;
  }

 private:
  std::size_t frame_;
  bool after_;
  EFI_STATUS status_;
};

// A describer for shims that decode no arguments.
struct NoTraceArgs {
  void operator()(TraceArgs&) const {}
};

}  // namespace zema
