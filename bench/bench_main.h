// The shared main of every benchmark program: defaults that make pairs comparable on a shared
// machine, and the goals that bench/ratios.py checks, carried in the JSON output's context.
#pragma once

#include <benchmark/benchmark.h>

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
inline int RunBenchmarks(int argc, char** argv, const char* goals) {
  std::vector<char*> arguments(argv, argv + argc);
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
