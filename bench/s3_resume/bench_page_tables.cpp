// Resume page tables: W = 39 with 2 MB pages (513 pages) and W = 48 with 1 GB pages (513 pages),
// each against a memset of the 513 pages.
#include <cstring>

#include "bench/bench_main.h"
#include "emulator/s3_scenario.h"
#include "s3_resume/page_tables.h"

namespace {

constexpr std::size_t kTablePages = 513;
constexpr std::size_t kTableBytes = kTablePages * 4096;

zema::ResumeOptions Options(std::uint8_t width, bool pages1G) {
  zema::ResumeOptions options;
  options.cpuHobWidth = width;
  options.pages1G = pages1G;
  options.pageEntryMask = 0x0008000000000000ULL;
  return options;
}

void Tables(benchmark::State& state, std::uint8_t width, bool pages1G) {
  zema::ResumeScenario scenario(Options(width, pages1G));
  for (auto _ : state) {
    BuildResumePageTables(zema::ResumeScenario::kPageTableArea, TRUE);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTableBytes));
}

void Memset(benchmark::State& state) {
  zema::ResumeScenario scenario;
  void* const area = reinterpret_cast<void*>(zema::ResumeScenario::kPageTableArea);
  for (auto _ : state) {
    std::memset(area, 0, kTableBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTableBytes));
}

constexpr const char* kGoals = R"([
  {"pair": "ResumePageTables", "baseline": "baseline_memset", "baseline_run": "baseline_memset/2MiB",
   "metric": "time", "max_ratio": 1.3, "args": ["39"]}
])";

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("ResumePageTables/39", Tables, 39, false);
  benchmark::RegisterBenchmark("ResumePageTables/48_1G", Tables, 48, true);
  benchmark::RegisterBenchmark("baseline_memset/2MiB", Memset);
  return zema::bench::RunBenchmarks(argc, argv, kGoals);
}
