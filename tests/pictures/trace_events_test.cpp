// The trace events of calls that never return to the trace: a jump out of nested calls (as Exit
// and ResetSystem make) and a trace that ends while a call runs still give each begin its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "emulator/debug/trace.h"
#include "tests/pictures/trace_events.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stack addresses of frames: the stack grows down, so a frame above an older one is lower.
const void* StackAt(std::uintptr_t address) { return reinterpret_cast<const void*>(address); }

TEST(TraceEventsTest, JumpedAndUnfinishedCallsAreClosed) {
  const fs::path file = fs::temp_directory_path() / ("zema-trace-events-" + std::to_string(::getpid()) + ".json");
  std::string error;
  ASSERT_TRUE(zema::Trace::EnableJson(file, &error)) << error;
  {
    const zema::TracePhase phase("boot");
    const std::size_t outer = zema::TraceHook::Begin("Outer", nullptr, StackAt(0x7000));
    ASSERT_NE(outer, zema::TraceHook::kNotTraced);
    ASSERT_NE(zema::TraceHook::Begin("Inner", nullptr, StackAt(0x6000)), zema::TraceHook::kNotTraced);
    // A jump leaves both; the next call begins higher up the stack than either.
    const std::size_t next = zema::TraceHook::Begin("Next", nullptr, StackAt(0x8000));
    zema::TraceHook::EndAs(next, zema::TraceKind::Status, EFI_SUCCESS);
    zema::TraceHook::Begin("Running", nullptr, StackAt(0x8000));
    zema::Trace::Disable();  // the phase is still open too
  }
  std::ifstream in(file);
  const json parsed = json::parse(in, nullptr, false);
  fs::remove(file);
  ASSERT_FALSE(parsed.is_discarded());
  const json& events = parsed["traceEvents"];
  zema::testing::ExpectBalancedTracks(events);
  std::map<std::string, std::string> results;
  for (const json& event : events) {
    if (event["ph"] == "E" && event.contains("args")) results[event["name"]] = event["args"]["result"];
  }
  EXPECT_EQ(results["Inner"], "(left by a jump)");
  EXPECT_EQ(results["Outer"], "(left by a jump)");
  EXPECT_EQ(results["Next"], "EFI_SUCCESS");
  EXPECT_EQ(results["Running"], "(still running when the trace ended)");
}

}  // namespace
