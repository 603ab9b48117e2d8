// The shared main of every benchmark program: defaults that make pairs comparable on a shared
// machine, and the goals that bench/ratios.py checks, carried in the JSON output's context.
#pragma once

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace zema::bench {

// Goals is a JSON list; each entry is one of
//   {"pair": "Ours", "baseline": "Base", "metric": "throughput" | "time",
//    "min_ratio": R | "max_ratio": R, "from_arg": N}   ours against the baseline at the same argument
//      (or against one "baseline_run" for every argument; "args": [...] limits what is judged)
//   {"growth": "Name", "from": "100", "to": "1000", "max_ratio": R}   time of Name/to over Name/from
// Many short repetitions in random interleaving are the default, so that the noise of a shared
// machine falls on both sides of a pair alike and the medians compare; flags given on the command
// line come later and win.
// A filter that picks one side of a goal also runs the other: a ratio needs both. For the
// baselines of the pairs F names, and both ends of the growths it names one end of,
// "--benchmark_filter=F" becomes "(F)|^(B1|B2|G/10|G/1000)(/|$)".
inline std::string WithBaselines(const std::string& filter, const char* goals) {
  if (filter.empty() || filter.front() == '-') {
    return filter;  // empty or negative: everything, or everything but
  }
  std::regex picked;
  try {
    picked = std::regex(filter);
  } catch (const std::regex_error&) {
    return filter;  // the library reports the bad expression itself
  }
  const auto names = [&](const std::string& name) { return std::regex_search(name, picked); };
  std::string needed;
  const auto add = [&](const std::string& name) { needed += (needed.empty() ? "" : "|") + name; };
  for (const auto& goal : nlohmann::json::parse(goals)) {
    if (goal.contains("pair") && goal.contains("baseline") && names(goal["pair"].get<std::string>())) {
      add(goal["baseline"].get<std::string>());
    }
    if (goal.contains("growth")) {
      const std::string name = goal["growth"].get<std::string>();
      const std::string from = name + "/" + goal["from"].get<std::string>();
      const std::string to = name + "/" + goal["to"].get<std::string>();
      if (names(from) || names(to)) {
        add(from);
        add(to);
      }
    }
  }
  return needed.empty() ? filter : "(" + filter + ")|^(" + needed + ")(/|$)";
}

inline int RunBenchmarks(int argc, char** argv, const char* goals) {
  std::vector<char*> arguments(argv, argv + argc);
  constexpr std::string_view kFilterFlag = "--benchmark_filter=";
  std::vector<std::string> rewritten;  // owns the rewritten flags for the library's lifetime
  rewritten.reserve(arguments.size());
  for (char*& argument : arguments) {
    const std::string_view text = argument;
    if (text.starts_with(kFilterFlag)) {
      rewritten.push_back(std::string(kFilterFlag) +
                          WithBaselines(std::string(text.substr(kFilterFlag.size())), goals));
      argument = rewritten.back().data();
    }
  }
  static char repetitions[] = "--benchmark_repetitions=15";
  static char minTime[] = "--benchmark_min_time=0.05";
  static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  arguments.insert(arguments.begin() + 1, {repetitions, minTime, aggregatesOnly, interleaving});
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);

  benchmark::AddCustomContext("zema_goals", goals);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace zema::bench
