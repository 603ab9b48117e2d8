// The memory primitives as the images ship them: MemCopy and MemZero of pcd_driver.efi against a
// bare rep movsq / rep stosq of the same bytes (what their method can reach on this processor)
// and against the C library; the compiler-facing memcpy, memmove and memset of the images (the
// memory_runtime fixture keeps them) against the C library.
#include <benchmark/benchmark.h>

#include "bench/bench_main.h"
#include "bench/shipped_image.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "support/uefi/base.h"

namespace {

using zema::bench::ShippedImage;

constexpr std::int64_t kSizes[] = {64, 4096, 65536, 1048576};
// memmove is measured on a move up by this many bytes within one buffer: the case that must
// copy from the end down.
constexpr std::size_t kMoveShift = 64;

using CopyRoutine = VOID* EFIAPI(VOID*, CONST VOID*, UINTN);
using ZeroRoutine = VOID* EFIAPI(VOID*, UINTN);
using SetRoutine = void* EFIAPI(void*, int, size_t);

ShippedImage shipped(zema::bench::FirmwareFile("pcd_driver.efi"));
ShippedImage runtime(zema::bench::FixtureFile("memory_runtime.efi"));
CopyRoutine* const memCopy = shipped.Find<CopyRoutine>("MemCopy");
ZeroRoutine* const memZero = shipped.Find<ZeroRoutine>("MemZero");
CopyRoutine* const imageMemcpy = runtime.Find<CopyRoutine>("memcpy");
CopyRoutine* const imageMemmove = runtime.Find<CopyRoutine>("memmove");
SetRoutine* const imageMemset = runtime.Find<SetRoutine>("memset");

// Called through volatile pointers so that the compiler can neither inline nor drop the calls.
void* (*volatile LibraryMemcpy)(void*, const void*, std::size_t) = std::memcpy;
void* (*volatile LibraryMemmove)(void*, const void*, std::size_t) = std::memmove;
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
  const std::size_t Rounded = (Size + kMoveShift + 4095) / 4096 * 4096;
  void* Pointer = std::aligned_alloc(4096, Rounded);
  if (Pointer == nullptr) {
    throw std::bad_alloc();
  }
  std::memset(Pointer, 0x5A, Rounded);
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

// Runs Work(target, source, size) on the size's buffers; false routines skip.
template <typename Work>
void Run(benchmark::State& State, bool Found, ShippedImage& From, Work Move) {
  if (!Found) {
    From.Skip(State);
    return;
  }
  const auto Size = static_cast<std::size_t>(State.range(0));
  Buffers& Memory = BuffersFor(Size);
  for (auto _ : State) {
    Move(Memory.target.get(), Memory.source.get(), Size);
    benchmark::DoNotOptimize(Memory.target.get());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * State.range(0));
}

void OursCopy(benchmark::State& State) {
  Run(State, memCopy != nullptr, shipped,
      [](void* To, const void* From, std::size_t Size) { memCopy(To, From, Size); });
}
void OursZero(benchmark::State& State) {
  Run(State, memZero != nullptr, shipped, [](void* To, const void*, std::size_t Size) { memZero(To, Size); });
}
void ImageMemcpy(benchmark::State& State) {
  Run(State, imageMemcpy != nullptr, runtime,
      [](void* To, const void* From, std::size_t Size) { imageMemcpy(To, From, Size); });
}
void ImageMemset(benchmark::State& State) {
  Run(State, imageMemset != nullptr, runtime,
      [](void* To, const void*, std::size_t Size) { imageMemset(To, 0, Size); });
}
void ImageMemmove(benchmark::State& State) {
  Run(State, imageMemmove != nullptr, runtime, [](void*, const void* From, std::size_t Size) {
    auto* At = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(From));
    imageMemmove(At + kMoveShift, At, Size);
  });
}

// The processor's block operations alone, in place of a call: the bound of MemCopy's and
// MemZero's method (the sizes are whole eight-byte units).
void RepMovsq(benchmark::State& State) {
  Run(State, true, shipped, [](void* To, const void* From, std::size_t Size) {
    std::size_t Units = Size / 8;
    asm volatile("rep movsq" : "+D"(To), "+S"(From), "+c"(Units) : : "memory");
  });
}
void RepStosq(benchmark::State& State) {
  Run(State, true, shipped, [](void* To, const void*, std::size_t Size) {
    std::size_t Units = Size / 8;
    asm volatile("rep stosq" : "+D"(To), "+c"(Units) : "a"(std::uint64_t{0}) : "memory");
  });
}

void LibraryCopy(benchmark::State& State) {
  Run(State, true, shipped, [](void* To, const void* From, std::size_t Size) { LibraryMemcpy(To, From, Size); });
}
void LibraryZero(benchmark::State& State) {
  Run(State, true, shipped, [](void* To, const void*, std::size_t Size) { LibraryMemset(To, 0, Size); });
}
void LibraryMove(benchmark::State& State) {
  Run(State, true, shipped, [](void*, const void* From, std::size_t Size) {
    auto* At = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(From));
    LibraryMemmove(At + kMoveShift, At, Size);
  });
}

// Each of ours next to its baselines; bench/ratios.py pairs them by these names.
struct Entry {
  const char* name;
  void (*run)(benchmark::State&);
};
constexpr Entry kBenchmarks[] = {
    {"MemCopy", OursCopy},          {"rep_movsq", RepMovsq},       {"glibc_memcpy", LibraryCopy},
    {"MemZero", OursZero},          {"rep_stosq", RepStosq},       {"glibc_memset", LibraryZero},
    {"image_memcpy", ImageMemcpy},  {"image_memset", ImageMemset}, {"image_memmove", ImageMemmove},
    {"glibc_memmove", LibraryMove},
};

// Within their method the shipped routines keep up with the processor's block operations from
// 4 KiB up; where the processor makes those fast (ERMS or FSRM), they also reach 0.9 of the C
// library. Elsewhere, and for the compiler-facing routines, the ratios are shown, not judged.
std::string Goals(bool FastStrings) {
  const std::string Library = FastStrings ? R"("min_ratio": 0.9, "from_arg": 4096)" : R"("report_only": true)";
  return R"([
    {"pair": "MemCopy", "baseline": "rep_movsq", "metric": "throughput", "min_ratio": 0.95, "from_arg": 4096},
    {"pair": "MemZero", "baseline": "rep_stosq", "metric": "throughput", "min_ratio": 0.95, "from_arg": 4096},
    {"pair": "MemCopy", "baseline": "glibc_memcpy", "metric": "throughput", )" +
         Library + R"(},
    {"pair": "MemZero", "baseline": "glibc_memset", "metric": "throughput", )" +
         Library + R"(},
    {"pair": "image_memcpy", "baseline": "glibc_memcpy", "metric": "throughput", "report_only": true},
    {"pair": "image_memset", "baseline": "glibc_memset", "metric": "throughput", "report_only": true},
    {"pair": "image_memmove", "baseline": "glibc_memmove", "metric": "throughput", "report_only": true}
  ])";
}

}  // namespace

int main(int argc, char** argv) {
  for (const Entry& Benchmark : kBenchmarks) {
    auto* Registered = benchmark::RegisterBenchmark(Benchmark.name, Benchmark.run);
    for (std::int64_t Size : kSizes) {
      Registered->Arg(Size);
    }
  }
  return zema::bench::RunBenchmarks(argc, argv, Goals(zema::bench::ThisProcessor().fastStrings));
}
