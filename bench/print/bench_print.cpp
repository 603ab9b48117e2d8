// The print engine as vlan_config_driver.efi ships it, against the C library's swprintf on the
// same formats and arguments; the host build's engine beside, unjudged.
#include <benchmark/benchmark.h>

#include "bench/bench_main.h"
#include "bench/shipped_image.h"

#include <cwchar>
#include <string>

#include "support/print.h"

namespace {

constexpr UINTN kChars = 128;

using FormatRoutine = UINTN EFIAPI(VOID* Buffer, UINTN BufferSize, CONST VOID* Format, PRINT_ARGS Args);

// The image, and the walk PrintToUnicode calls in it (16-bit format into a 16-bit buffer).
zema::bench::ShippedImage vlanImage(zema::bench::FirmwareFile("vlan_config_driver.efi"));
FormatRoutine* const shippedEngine = vlanImage.Find<FormatRoutine>("FormatWideFromWide");

// PrintToUnicode through the shipped engine, or the host build's (the image's caller builds the
// same slots inline).
template <bool SHIPPED, typename... ARGS>
UINTN Print(CHAR16* Buffer, CONST CHAR16* Format, ARGS... Args) {
  if constexpr (SHIPPED) {
    return print_detail::PrintWith(shippedEngine, Buffer, kChars, Format, Args...);
  } else {
    return PrintToUnicode(Buffer, kChars * sizeof(CHAR16), Format, Args...);
  }
}

// Called through a volatile pointer so that the compiler can neither inline nor fold the call.
int (*volatile LibrarySwprintf)(wchar_t*, std::size_t, const wchar_t*, ...) = std::swprintf;

constexpr EFI_GUID kGuid = EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);

// Integers of several kinds, hexadecimal with zero fill, a padded text, and a line break.
template <bool SHIPPED>
UINTN OursMixed(CHAR16* Buffer) {
  return Print<SHIPPED>(Buffer, u"Port %d: %08X %-10s|%5u %x id=%d\r\n", 42, 0xBEEFu, u"VLAN", 1500u, 0xABCDEFu, -17);
}
int LibraryMixed(wchar_t* Buffer) {
  return LibrarySwprintf(Buffer, kChars, L"Port %d: %08X %-10ls|%5u %X id=%d\r\n", 42, 0xBEEFu, L"VLAN", 1500u,
                         0xABCDEFu, -17);
}

template <bool SHIPPED>
UINTN OursGuid(CHAR16* Buffer) {
  return Print<SHIPPED>(Buffer, u"%g", &kGuid);
}
int LibraryGuid(wchar_t* Buffer) {
  const EFI_GUID& G = kGuid;
  return LibrarySwprintf(Buffer, kChars, L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                         G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6],
                         G.Data4[7]);
}

struct Case {
  const char* name;
  UINTN (*shipped)(CHAR16*);
  UINTN (*host)(CHAR16*);
  int (*library)(wchar_t*);
};
constexpr Case kCases[] = {
    {"mixed", OursMixed<true>, OursMixed<false>, LibraryMixed},
    {"guid", OursGuid<true>, OursGuid<false>, LibraryGuid},
};

// Both sides must produce the same text, or the pair compares unlike work.
bool SameOutput(UINTN (*Ours)(CHAR16*), int (*Library)(wchar_t*)) {
  CHAR16 Text[kChars];
  wchar_t Expected[kChars];
  UINTN Count = Ours(Text);
  int LibraryCount = Library(Expected);
  if (LibraryCount < 0 || static_cast<UINTN>(LibraryCount) != Count) {
    return false;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (static_cast<wchar_t>(Text[Index]) != Expected[Index]) {
      return false;
    }
  }
  return true;
}

void RunOurs(benchmark::State& State, UINTN (*Ours)(CHAR16*), int (*Library)(wchar_t*), bool InImage) {
  if (InImage && shippedEngine == nullptr) {
    vlanImage.Skip(State);
    return;
  }
  if (!SameOutput(Ours, Library)) {
    State.SkipWithError("the engine and swprintf disagree on this case");
    return;
  }
  CHAR16 Buffer[kChars];
  for (auto _ : State) {
    benchmark::DoNotOptimize(Ours(Buffer));
    benchmark::ClobberMemory();
  }
}

void RunLibrary(benchmark::State& State, const Case& Entry) {
  if (!SameOutput(Entry.host, Entry.library)) {
    State.SkipWithError("the engine and swprintf disagree on this case");
    return;
  }
  wchar_t Buffer[kChars];
  for (auto _ : State) {
    benchmark::DoNotOptimize(Entry.library(Buffer));
    benchmark::ClobberMemory();
  }
}

}  // namespace

// The shipped engine must take at most a third of swprintf's time on every case.
constexpr const char* kGoals = R"([
  {"pair": "PrintEngine", "baseline": "glibc_swprintf", "metric": "time", "max_ratio": 0.33},
  {"pair": "host_PrintEngine", "baseline": "glibc_swprintf", "metric": "time", "report_only": true}
])";

int main(int argc, char** argv) {
  for (const Case& Entry : kCases) {
    benchmark::RegisterBenchmark((std::string("PrintEngine/") + Entry.name).c_str(), [&Entry](benchmark::State& State) {
      RunOurs(State, Entry.shipped, Entry.library, true);
    });
    benchmark::RegisterBenchmark(
        (std::string("host_PrintEngine/") + Entry.name).c_str(),
        [&Entry](benchmark::State& State) { RunOurs(State, Entry.host, Entry.library, false); });
    benchmark::RegisterBenchmark((std::string("glibc_swprintf/") + Entry.name).c_str(), RunLibrary, Entry);
  }
  return zema::bench::RunBenchmarks(argc, argv, kGoals);
}
