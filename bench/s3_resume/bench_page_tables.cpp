// Resume page tables as s3_resume_module.efi writes them: W = 39 with 2 MB pages (514 pages: the
// top-level table, one second-level table and 512 third-level tables) and W = 48 with 1 GB pages
// (513 pages), each in the area the resume scenario reserves, against a memset, a bare rep stosq
// and a loop of eight-byte stores of the bytes its own tables hold. The plan (mask, page size, counts) is the module's,
// made on the scenario's emulated processor and PCD service; the writing of the tables is timed.
// The host build's writing is shown beside, unjudged.
#include <cstring>

#include "bench/bench_main.h"
#include "bench/shipped_image.h"
#include "emulator/pei/s3_scenario.h"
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

using WriteRoutine = VOID EFIAPI(UINT64 Area, const PAGE_TABLE_PLAN* Plan);

zema::bench::ShippedImage resumeImage(zema::bench::FirmwareFile("s3_resume_module.efi"));
WriteRoutine* const shippedWrite = resumeImage.Find<WriteRoutine>("WriteResumePageTables");

zema::ResumeOptions Options(const TableCase& c) {
  zema::ResumeOptions options;
  options.cpuHobWidth = c.width;
  options.pages1G = c.pages1G;
  options.pcd = MaskDatabase();
  return options;
}

// The bytes the tables of a plan occupy (every page of them is written in full), or 0 with the
// benchmark skipped when they would not fit the scenario's area.
std::size_t TableBytes(benchmark::State& state, const PAGE_TABLE_PLAN& plan) {
  const std::uint64_t perTopEntry = 1 + (plan.Use1GPages ? 0 : plan.SecondLevelCount);
  const std::uint64_t bytes = (1 + plan.TopLevelCount * perTopEntry) * 4096;
  if (bytes > zema::ResumeScenario::kPageTableAreaSize) {
    state.SkipWithError("the tables do not fit the scenario's area");
    return 0;
  }
  return static_cast<std::size_t>(bytes);
}

// Runs Work(area, plan, bytes) on the scenario of the case, with the module's plan for it.
template <typename Work>
void Run(benchmark::State& state, TableCase c, Work work) {
  zema::ResumeScenario scenario(Options(c));
  const PAGE_TABLE_PLAN plan = PlanResumePageTables(TRUE);
  const std::size_t bytes = TableBytes(state, plan);
  if (bytes == 0) {
    return;
  }
  for (auto _ : state) {
    work(zema::ResumeScenario::kPageTableArea, plan, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void ShippedTables(benchmark::State& state, TableCase c) {
  if (shippedWrite == nullptr) {
    resumeImage.Skip(state);
    return;
  }
  Run(state, c, [](UINT64 area, const PAGE_TABLE_PLAN& plan, std::size_t) { shippedWrite(area, &plan); });
}

void HostTables(benchmark::State& state, TableCase c) {
  Run(state, c, [](UINT64 area, const PAGE_TABLE_PLAN& plan, std::size_t) { WriteResumePageTables(area, plan); });
}

void Memset(benchmark::State& state, TableCase c) {
  Run(state, c, [](UINT64 area, const PAGE_TABLE_PLAN&, std::size_t bytes) {
    std::memset(reinterpret_cast<void*>(area), 0, bytes);
  });
}

// The processor's block store over the same bytes: what eight-byte stores can reach.
void RepStosq(benchmark::State& state, TableCase c) {
  Run(state, c, [](UINT64 area, const PAGE_TABLE_PLAN&, std::size_t bytes) {
    std::size_t units = bytes / 8;
    asm volatile("rep stosq" : "+D"(area), "+c"(units) : "a"(std::uint64_t{0}) : "memory");
  });
}

// One eight-byte store after another over the same bytes: the bound of code restricted to
// general registers, as the image is (the tables' entries all differ, so no block store fits).
void Stores8(benchmark::State& state, TableCase c) {
  Run(state, c, [](UINT64 area, const PAGE_TABLE_PLAN&, std::size_t bytes) {
    const UINT64 end = area + bytes;
    asm volatile(
        "1:\n\t"
        "movq %[value], (%[at])\n\t"
        "addq $8, %[at]\n\t"
        "cmpq %[end], %[at]\n\t"
        "jb 1b"
        : [at] "+r"(area)
        : [end] "r"(end), [value] "r"(std::uint64_t{0})
        : "memory", "cc");
  });
}

constexpr const char* kGoals = R"([
  {"pair": "ResumePageTables", "baseline": "baseline_memset", "metric": "time", "max_ratio": 1.3,
   "args": ["39"]},
  {"pair": "ResumePageTables", "baseline": "baseline_rep_stosq", "metric": "time", "report_only": true},
  {"pair": "ResumePageTables", "baseline": "baseline_stores8", "metric": "time", "report_only": true},
  {"pair": "host_ResumePageTables", "baseline": "baseline_memset", "metric": "time", "report_only": true}
])";

}  // namespace

int main(int argc, char** argv) {
  const struct {
    const char* suffix;
    TableCase c;
  } kCases[] = {{"39", kWidth39}, {"48_1G", kWidth48With1G}};
  for (const auto& entry : kCases) {
    const std::string suffix = std::string("/") + entry.suffix;
    benchmark::RegisterBenchmark(("ResumePageTables" + suffix).c_str(), ShippedTables, entry.c);
    benchmark::RegisterBenchmark(("host_ResumePageTables" + suffix).c_str(), HostTables, entry.c);
    benchmark::RegisterBenchmark(("baseline_memset" + suffix).c_str(), Memset, entry.c);
    benchmark::RegisterBenchmark(("baseline_rep_stosq" + suffix).c_str(), RepStosq, entry.c);
    benchmark::RegisterBenchmark(("baseline_stores8" + suffix).c_str(), Stores8, entry.c);
  }
  return zema::bench::RunBenchmarks(argc, argv, kGoals);
}
