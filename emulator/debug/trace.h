// The call trace: one line per call an image makes into the platform's services, and per call the
// platform makes into an image's protocol members, with the caller image (for a call into an image:
// "into IMAGE"), the decoded arguments, the result, the nesting depth and the time.
//
// Process-wide. While it is off a service call costs one test of a flag (Trace::On()). Lines read
// in call order, a call above the calls it made, indented by depth; the "#N" sequence number
// counts calls in the order they began. A call that does not return (Exit, ResetSystem) gets its
// line when it begins. The calls can also be kept as Chrome trace events (EnableJson), which
// Perfetto and chrome://tracing open.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "emulator/core/trace_hook.h"

namespace zema {

class Trace {
 public:
  // Traces to out (not owned; it must outlive the trace). FILTER: a comma list of image names
  // and service names (a service also matches by its member name after the last '.'); a call is
  // traced when its caller image or its service is named. Empty: every call.
  static void Enable(std::string_view filter, std::ostream* out);
  // Traces to a file (truncated); false with *error when it cannot be opened.
  static bool EnableFile(std::string_view filter, const std::filesystem::path& file, std::string* error);
  static void Disable();
  static bool On() { return TraceHook::On(); }
  // Also keeps the calls the filter selects (and the boot's phases) as Chrome trace events, and
  // writes them to FILE (truncated now) when the trace ends: one track per image, a call as a
  // begin/end pair with its decoded arguments. Call after Enable (which ends any earlier one);
  // with no Enable, every call. False with *error when the file cannot be opened.
  static bool EnableJson(const std::filesystem::path& file, std::string* error);
};

}  // namespace zema
