// Resume page tables: W = 39 with 2 MB pages (514 pages: the top-level table, one second-level
// table and 512 third-level tables) and W = 48 with 1 GB pages (513 pages), each against a memset
// of the bytes its own tables hold.
#include <cstring>

#include "bench/bench_main.h"
#include "emulator/s3_scenario.h"
#include "s3_resume/page_tables.h"
#include "tools/pcdgen/pcdgen.h"

namespace {

struct TableCase {
  std::uint8_t width;
  bool pages1G;
};

constexpr TableCase kWidth39{39, false};
constexpr TableCase kWidth48With1G{48, true};

// A PEI database whose token 5, the page-entry mask, sets bit 51 in every entry.
zema::PeiPcdDatabase MaskDatabase() {
  const zema::pcdgen::Databases built = zema::pcdgen::BuildFromText(
      R"({"pei": [{"name": "PteMemoryEncryptionMask", "number": 5, "width": 8, "default": 2251799813685248}]})");
  return {built.peiLive, built.peiFull};
}

zema::ResumeOptions Options(const TableCase& c) {
  zema::ResumeOptions options;
  options.cpuHobWidth = c.width;
  options.pages1G = c.pages1G;
  options.pcd = MaskDatabase();
  return options;
}

// The bytes the tables of the scenario's plan occupy (every page of them is written in full), or
// 0 with the benchmark skipped when they would not fit the scenario's area.
std::size_t TableBytes(benchmark::State& state) {
  const PAGE_TABLE_PLAN plan = PlanResumePageTables(TRUE);
  const std::uint64_t perTopEntry = 1 + (plan.Use1GPages ? 0 : plan.SecondLevelCount);
  const std::uint64_t bytes = (1 + plan.TopLevelCount * perTopEntry) * 4096;
  if (bytes > zema::ResumeScenario::kPageTableAreaSize) {
    state.SkipWithError("the tables do not fit the scenario's area");
    return 0;
  }
  return static_cast<std::size_t>(bytes);
}

void Tables(benchmark::State& state, TableCase c) {
  zema::ResumeScenario scenario(Options(c));
  const std::size_t bytes = TableBytes(state);
  if (bytes == 0) {
    return;
  }
  for (auto _ : state) {
    BuildResumePageTables(zema::ResumeScenario::kPageTableArea, TRUE);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void Memset(benchmark::State& state, TableCase c) {
  zema::ResumeScenario scenario(Options(c));
  const std::size_t bytes = TableBytes(state);
  if (bytes == 0) {
    return;
  }
  void* const area = reinterpret_cast<void*>(zema::ResumeScenario::kPageTableArea);
  for (auto _ : state) {
    std::memset(area, 0, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

constexpr const char* kGoals = R"([
  {"pair": "ResumePageTables", "baseline": "baseline_memset", "metric": "time", "max_ratio": 1.3,
   "args": ["39"]}
])";

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("ResumePageTables/39", Tables, kWidth39);
  benchmark::RegisterBenchmark("ResumePageTables/48_1G", Tables, kWidth48With1G);
  benchmark::RegisterBenchmark("baseline_memset/39", Memset, kWidth39);
  benchmark::RegisterBenchmark("baseline_memset/48_1G", Memset, kWidth48With1G);
  return zema::bench::RunBenchmarks(argc, argv, kGoals);
}
