#include "emulator/core/trace_hook.h"

namespace zema {

std::atomic<bool> TraceHook::on_{false};
const TraceWriter* TraceHook::writer_ = nullptr;

void TraceHook::Attach(const TraceWriter* writer) {
  // A call begun while on ends through the writer it began with, even after the trace is off.
  if (writer != nullptr) writer_ = writer;
  on_.store(writer != nullptr, std::memory_order_relaxed);
}

}  // namespace zema
