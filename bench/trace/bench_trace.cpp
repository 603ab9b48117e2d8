// One HandleProtocol call through the boot-services shim, untraced (the trace off: one flag test)
// against traced (the line decoded and written to a stream that discards it).
#include <benchmark/benchmark.h>

#include <ostream>
#include <streambuf>

#include "bench/bench_main.h"
#include "emulator/core/machine.h"
#include "emulator/debug/trace.h"
#include "support/uefi/pcd.h"

namespace {

class Discard : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// A machine without the call log (its growth would be measured too) and one protocol to find.
struct Platform {
  zema::Machine machine{zema::MachineOptions{.variableFile = std::nullopt, .logCalls = false}};
  EFI_HANDLE handle = nullptr;
  int interface = 0;
  Platform() {
    machine.BootServices()->InstallProtocolInterface(&handle, &EFI_PCD_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &interface);
  }
  ~Platform() { machine.BootServices()->UninstallProtocolInterface(handle, &EFI_PCD_PROTOCOL_GUID, &interface); }
};

void Call(benchmark::State& state, Platform& p) {
  EFI_BOOT_SERVICES* bs = p.machine.BootServices();
  for (auto _ : state) {
    VOID* found = nullptr;
    benchmark::DoNotOptimize(bs->HandleProtocol(p.handle, &EFI_PCD_PROTOCOL_GUID, &found));
    benchmark::DoNotOptimize(found);
  }
}

void BM_UntracedCall(benchmark::State& state) {
  Platform p;
  zema::Trace::Disable();
  Call(state, p);
}
BENCHMARK(BM_UntracedCall);

// The calls with the trace on, through `filter`, writing to a stream that discards the lines.
void TracedCalls(benchmark::State& state, const char* filter) {
  Platform p;
  Discard sink;
  std::ostream out(&sink);
  zema::Trace::Enable(filter, &out);
  Call(state, p);
  zema::Trace::Disable();
}

void BM_TracedCall(benchmark::State& state) { TracedCalls(state, ""); }
BENCHMARK(BM_TracedCall);

// Traced, but the filter leaves the call out: the caller's lookup and the filter only.
void BM_FilteredOutCall(benchmark::State& state) { TracedCalls(state, "no_such_image"); }
BENCHMARK(BM_FilteredOutCall);

}  // namespace

int main(int argc, char** argv) {
  // A traced call decodes and writes a line: it may cost a few microseconds, not more.
  return zema::bench::RunBenchmarks(argc, argv, R"([
    {"pair": "BM_TracedCall", "baseline": "BM_UntracedCall", "metric": "time", "max_ratio": 200},
    {"pair": "BM_FilteredOutCall", "baseline": "BM_UntracedCall", "metric": "time", "max_ratio": 50}
  ])");
}
