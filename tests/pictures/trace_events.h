// Checks of Chrome trace event lists: the tracks' names, and begin/end events that nest.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zema::testing {

using nlohmann::json;

// Track names by tid, from the metadata events.
inline std::map<int, std::string> Tracks(const json& events) {
  std::map<int, std::string> names;
  for (const json& event : events) {
    if (event["ph"] == "M" && event["name"] == "thread_name") names[event["tid"]] = event["args"]["name"];
  }
  return names;
}

// Every track's begin and end events pair up like brackets, with the same name, in time order.
inline void ExpectBalancedTracks(const json& events) {
  std::map<int, std::vector<std::string>> open;
  std::map<int, double> last;
  const std::map<int, std::string> names = Tracks(events);
  for (const json& event : events) {
    const std::string phase = event["ph"];
    if (phase == "M") continue;
    ASSERT_TRUE(phase == "B" || phase == "E") << event.dump();
    const int tid = event["tid"];
    ASSERT_TRUE(names.contains(tid)) << "a track without a name: " << event.dump();
    const double ts = event["ts"];
    ASSERT_GE(ts, last[tid]) << "out of time order on " << names.at(tid) << ": " << event.dump();
    last[tid] = ts;
    if (phase == "B") {
      open[tid].push_back(event["name"]);
      continue;
    }
    ASSERT_FALSE(open[tid].empty()) << "an end without a begin on " << names.at(tid) << ": " << event.dump();
    ASSERT_EQ(open[tid].back(), event["name"]) << "crossed spans on " << names.at(tid);
    open[tid].pop_back();
  }
  for (const auto& [tid, left] : open)
    EXPECT_TRUE(left.empty()) << names.at(tid) << " leaves " << left.back() << " open";
}

}  // namespace zema::testing
