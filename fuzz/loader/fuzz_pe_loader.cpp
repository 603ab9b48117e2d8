// The PE loader takes files from outside: every input is refused with a reason or mapped.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "emulator/loader/pe_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto image = zema::PeImage::Load(std::span(data, size), "fuzz.efi");
  // A refusal always says why; a mapped image holds its entry point.
  if (!image ? image.Message().empty() : !(*image)->Contains((*image)->EntryPoint())) {
    std::abort();
  }
  return 0;
}
