// The shared main of every benchmark program: defaults that make pairs comparable on a shared
// machine, and the goals that bench/ratios.py checks, carried in the JSON output's context.
#pragma once

#include <benchmark/benchmark.h>

#include <cpuid.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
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
inline std::string WithBaselines(const std::string& filter, const std::string& goals) {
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

// The processor the figures were measured on: block moves and stores (rep movs/stos) are as fast
// as its microcode makes them, so ratios against them differ from one model to the next.
struct Processor {
  std::string model;  // "AMD EPYC (family 23, model 1, stepping 2; ERMS no, FSRM no)"
  bool fastStrings;   // ERMS or FSRM: fast short and long string operations
};

inline Processor ThisProcessor() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char brand[49] = {};
  if (__get_cpuid(0x80000000U, &a, &b, &c, &d) && a >= 0x80000004U) {
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
      __get_cpuid(0x80000002U + leaf, &a, &b, &c, &d);
      const unsigned words[] = {a, b, c, d};
      std::memcpy(brand + 16 * leaf, words, 16);
    }
  }
  __get_cpuid(1, &a, &b, &c, &d);
  // The extended fields count for base family 15 (both makers) and 6 (model only).
  const unsigned base = (a >> 8) & 0xF;
  const unsigned family = base + (base == 0xF ? (a >> 20) & 0xFF : 0);
  const unsigned model = ((a >> 4) & 0xF) | (base == 0x6 || base == 0xF ? ((a >> 16) & 0xF) << 4 : 0);
  const unsigned stepping = a & 0xF;
  bool erms = false, fsrm = false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    erms = (b >> 9) & 1;
    fsrm = (d >> 4) & 1;
  }
  std::string name = brand;
  name.erase(0, name.find_first_not_of(' '));
  name.erase(name.find_last_not_of(' ') + 1);
  const auto yes = [](bool flag) { return flag ? "yes" : "no"; };
  return {name + " (family " + std::to_string(family) + ", model " + std::to_string(model) + ", stepping " +
              std::to_string(stepping) + "; ERMS " + yes(erms) + ", FSRM " + yes(fsrm) + ")",
          erms || fsrm};
}

inline int RunBenchmarks(int argc, char** argv, const std::string& goals) {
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
  benchmark::AddCustomContext("processor", ThisProcessor().model);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace zema::bench
