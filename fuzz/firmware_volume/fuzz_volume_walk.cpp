// Any bytes as a volume and as a lone firmware file: refused with the damage named, or walked
// into files and sections that lie inside the input and inside each other.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "emulator/devices/volume_walk.h"

namespace {

bool Inside(std::span<const std::uint8_t> outer, std::span<const std::uint8_t> inner) {
  return inner.empty() || (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}

void Check(std::span<const std::uint8_t> input, const zema::FfsFile& file) {
  if (!Inside(input, file.data) || file.size < file.headerSize) std::abort();
  for (const zema::FfsSection& section : file.sections) {
    if (!Inside(file.data, section.data)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const zema::VolumeWalk walk = zema::WalkVolume(input);
  // A refused volume always says why.
  if (!walk.usable && walk.problems.empty()) std::abort();
  for (const zema::FfsFile& file : walk.files) Check(input, file);
  if (const auto file = zema::ReadFirmwareFile(input)) {
    Check(input, *file);
  } else if (file.Message().empty()) {
    std::abort();
  }
  return 0;
}
