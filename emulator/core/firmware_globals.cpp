// Firmware globals of the host builds, saved and restored as whole ranges.
#include "emulator/core/firmware_globals.h"

#include <cstdlib>

// Defined by the linker when a module library is linked in; null otherwise.
extern "C" {
extern std::uint8_t __start_zema_firmware_data[] __attribute__((weak));
extern std::uint8_t __stop_zema_firmware_data[] __attribute__((weak));
extern std::uint8_t __start_zema_firmware_bss[] __attribute__((weak));
extern std::uint8_t __stop_zema_firmware_bss[] __attribute__((weak));
}

namespace zema {
namespace {

struct Range {
  std::uint8_t* begin;
  std::uint8_t* end;
};

Range Data() { return {__start_zema_firmware_data, __stop_zema_firmware_data}; }
Range Bss() { return {__start_zema_firmware_bss, __stop_zema_firmware_bss}; }

// The ranges hold the sanitizer's red zones between globals, which an instrumented access (and
// the library's intercepted memcpy) would report: these loops read and write them unchecked.
// Sections are aligned to their largest global, at least eight bytes, and so are their ends.
__attribute__((no_sanitize("address"), no_builtin)) void CopyWords(std::uint8_t* to, const std::uint8_t* from,
                                                                   std::size_t size) {
  auto* words = reinterpret_cast<std::uint64_t*>(to);
  const auto* source = reinterpret_cast<const std::uint64_t*>(from);
  for (std::size_t i = 0; i < size / 8; i++) words[i] = source[i];
  for (std::size_t i = size & ~std::size_t{7}; i < size; i++) to[i] = from[i];
}

__attribute__((no_sanitize("address"), no_builtin)) bool SameWords(const std::uint8_t* a, const std::uint8_t* b,
                                                                   std::size_t size) {
  for (std::size_t i = 0; i < size; i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::vector<std::uint8_t> Copy(Range range) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(range.end - range.begin));
  CopyWords(bytes.data(), range.begin, bytes.size());
  return bytes;
}

void Put(Range range, const std::vector<std::uint8_t>& bytes) {
  if (static_cast<std::size_t>(range.end - range.begin) != bytes.size()) std::abort();
  CopyWords(range.begin, bytes.data(), bytes.size());
}

bool Holds(Range range, const std::vector<std::uint8_t>& bytes) {
  return static_cast<std::size_t>(range.end - range.begin) == bytes.size() &&
         SameWords(range.begin, bytes.data(), bytes.size());
}

}  // namespace

FirmwareGlobals FirmwareGlobals::Save() { return {Copy(Data()), Copy(Bss())}; }

void FirmwareGlobals::Restore() const {
  Put(Data(), data);
  Put(Bss(), bss);
}

bool FirmwareGlobals::Same() const { return Holds(Data(), data) && Holds(Bss(), bss); }

}  // namespace zema
