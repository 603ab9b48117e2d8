// MemCopy and MemZero against the C library's memcpy and memset on the same buffers.
#include <benchmark/benchmark.h>

#include "bench/bench_main.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "support/memory.h"

namespace {

constexpr std::int64_t kSizes[] = {64, 4096, 65536, 1048576};

// Called through volatile pointers so that the compiler can neither inline nor drop the calls.
void* (*volatile LibraryMemcpy)(void*, const void*, std::size_t) = std::memcpy;
void* (*volatile LibraryMemset)(void*, int, std::size_t) = std::memset;

// Page-aligned buffers, made once per size and kept: both sides of a pair and every repetition
// work on the same memory, so placement does not differ between them.
struct FreeDeleter {
  void operator()(void* Pointer) const { std::free(Pointer); }
};
using Buffer = std::unique_ptr<std::uint8_t, FreeDeleter>;

struct Buffers {
  Buffer source, target;
};

Buffer Allocate(std::size_t Size) {
  void* Pointer = std::aligned_alloc(4096, (Size + 4095) / 4096 * 4096);
  if (Pointer == nullptr) {
    throw std::bad_alloc();
  }
  std::memset(Pointer, 0x5A, Size);
  return Buffer(static_cast<std::uint8_t*>(Pointer));
}

Buffers& BuffersFor(std::size_t Size) {
  static std::map<std::size_t, Buffers> Made;
  auto [At, New] = Made.try_emplace(Size);
  if (New) {
    At->second = {Allocate(Size), Allocate(Size)};
  }
  return At->second;
}

template <typename Copy>
void RunCopy(benchmark::State& State, Copy CopyBytes) {
  const auto Size = static_cast<std::size_t>(State.range(0));
  Buffers& Memory = BuffersFor(Size);
  for (auto _ : State) {
    CopyBytes(Memory.target.get(), Memory.source.get(), Size);
    benchmark::DoNotOptimize(Memory.target.get());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * State.range(0));
}

template <typename Zero>
void RunZero(benchmark::State& State, Zero ZeroBytes) {
  const auto Size = static_cast<std::size_t>(State.range(0));
  Buffers& Memory = BuffersFor(Size);
  for (auto _ : State) {
    ZeroBytes(Memory.target.get(), Size);
    benchmark::DoNotOptimize(Memory.target.get());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * State.range(0));
}

void OursCopy(benchmark::State& State) {
  RunCopy(State, [](void* To, const void* From, std::size_t Size) { MemCopy(To, From, Size); });
}
void LibraryCopy(benchmark::State& State) {
  RunCopy(State, [](void* To, const void* From, std::size_t Size) { LibraryMemcpy(To, From, Size); });
}
void OursZero(benchmark::State& State) {
  RunZero(State, [](void* To, std::size_t Size) { MemZero(To, Size); });
}
void LibraryZero(benchmark::State& State) {
  RunZero(State, [](void* To, std::size_t Size) { LibraryMemset(To, 0, Size); });
}

// Each of ours next to its baseline; bench/ratios.py pairs them by these names.
struct Pair {
  const char* name;
  void (*run)(benchmark::State&);
};
constexpr Pair kBenchmarks[] = {
    {"MemCopy", OursCopy},
    {"glibc_memcpy", LibraryCopy},
    {"MemZero", OursZero},
    {"glibc_memset", LibraryZero},
};

}  // namespace

// Our routines must reach 0.9 of the C library's throughput from 4 KiB up.
constexpr const char* kGoals = R"([
  {"pair": "MemCopy", "baseline": "glibc_memcpy", "metric": "throughput", "min_ratio": 0.9, "from_arg": 4096},
  {"pair": "MemZero", "baseline": "glibc_memset", "metric": "throughput", "min_ratio": 0.9, "from_arg": 4096}
])";

int main(int argc, char** argv) {
  for (const Pair& Entry : kBenchmarks) {
    auto* Registered = benchmark::RegisterBenchmark(Entry.name, Entry.run);
    for (std::int64_t Size : kSizes) {
      Registered->Arg(Size);
    }
  }
  return zema::bench::RunBenchmarks(argc, argv, kGoals);
}
