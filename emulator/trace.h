// The call trace: one line per call an image makes into the platform's services, and per call the
// platform makes into an image's protocol members, with the caller image (for a call into an image:
// "into IMAGE"), the decoded arguments, the result, the nesting depth and the time.
//
// Process-wide. While it is off a service call costs one test of a flag (Trace::On()). A line is
// written when its call returns, so a nested call's line comes before its caller's; the "#N"
// sequence number counts calls in the order they began. A call that does not return (Exit,
// ResetSystem) gets its line when it begins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/uefi/base.h"

namespace zema {

// How an argument is decoded.
enum class TraceKind {
  Number,      // unsigned decimal
  Hex,         // 0x...
  Flag,        // TRUE/FALSE
  Pointer,     // address, NULL
  Code,        // address as image+offset
  Handle,      // hN by the handle's number for the boot, with the image name for image handles
  Event,       // short name evN
  Guid,        // known name or registry form; the GUID pointed to
  Text16,      // UCS-2 text pointed to
  Ascii,       // ASCII text pointed to
  Tpl,         // TPL_APPLICATION ...
  MemoryType,  // EfiBootServicesData ...
  EventType,   // EVT_* flags
  Status,      // EFI_SUCCESS ...
  HiiHandle,   // short name hiiN
  PackageList, // the package list header pointed to: its GUID and length
  SectionType, // EFI_SECTION_RAW ...
  PpiList,     // the GUIDs of a PPI or notify descriptor list pointed to
  BrowserAction, // EFI_BROWSER_ACTION_CHANGING ...
  DevicePath,  // the nodes of the device path pointed to: type/subtype and length
  DeviceNode,  // the one device-path node pointed to, as DevicePath shows a node
  HealthStatus, // EfiDriverHealthStatusHealthy ...
  Void,        // a member that returns nothing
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

class Trace {
 public:
  // Traces to out (not owned; it must outlive the trace). FILTER: a comma list of image names
  // and service names (a service also matches by its member name after the last '.'); a call is
  // traced when its caller image or its service is named. Empty: every call.
  static void Enable(std::string_view filter, std::ostream* out);
  // Traces to a file (truncated); false with *error when it cannot be opened.
  static bool EnableFile(std::string_view filter, const std::filesystem::path& file, std::string* error);
  static void Disable();
  static bool On() { return on_.load(std::memory_order_relaxed); }

  // Used by the service frame (service_shim.h), only while On().
  static constexpr std::size_t kNotTraced = SIZE_MAX;
  static std::size_t Begin(const char* service, const void* caller, const void* frame);
  // A call the platform makes into code of an image (callee: the member's address); the filter
  // also selects it by the callee image.
  static std::size_t BeginInto(const char* member, const void* callee, const void* frame);
  static void End(std::size_t frame, EFI_STATUS status);
  // The line of a call whose result is not a status, decoded as kind.
  static void EndAs(std::size_t frame, TraceKind kind, std::uint64_t value);
  // The line of a call that does not come back, written now.
  static void EndNoReturn(std::size_t frame);

 private:
  static std::atomic<bool> on_;
};

// The arguments of one traced call, as its shim's describer names them. The describer runs once
// before the call (In) and once after it (Out): inputs are written in the first run, outputs
// (what an out-parameter points to) in the second, and only when the call succeeded.
class TraceArgs {
 public:
  TraceArgs(std::size_t frame, bool after, EFI_STATUS status) : frame_(frame), after_(after), status_(status) {}

  template <typename T>
  TraceArgs& In(const char* name, TraceKind kind, const T& value) {
    if (!after_) Write(name, kind, TraceBits(value));
    return *this;
  }
  template <typename T>
  TraceArgs& Out(const char* name, TraceKind kind, const T* where) {
    if (after_ && where != nullptr && !EFI_ERROR(status_)) Write(name, kind, TraceBits(*where));
    return *this;
  }
  // An out-parameter whose size is itself an in-out parameter: both after the call, even on
  // EFI_BUFFER_TOO_SMALL (the size asked for is the interesting part).
  template <typename T>
  TraceArgs& InOut(const char* name, TraceKind kind, const T* where) {
    if (where == nullptr) return *this;
    Write(name, kind, TraceBits(*where));
    return *this;
  }

 private:
  void Write(const char* name, TraceKind kind, std::uint64_t value);

  std::size_t frame_;
  bool after_;
  EFI_STATUS status_;
};

// A describer for shims that decode no arguments.
struct NoTraceArgs {
  void operator()(TraceArgs&) const {}
};

}  // namespace zema
