// The writable sections of a mapped image, kept as they are at the snapshot (right after the
// mapping: the globals as a first start finds them) and put back at will, so that one mapping
// (with the coverage armed on its code) serves many starts on machines of their own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "emulator/loader/pe_loader.h"

namespace zema {

class WritableSnapshot {
 public:
  explicit WritableSnapshot(const PeImage& image) : image_(image) {
    for (const PeSection& section : image.Sections()) {
      if ((section.characteristics & kWritable) == 0) continue;
      const std::uint8_t* at = image.Base() + section.rva;
      sections_.emplace_back(section.rva, std::vector<std::uint8_t>(at, at + section.virtualSize));
    }
  }
  void Restore() const {
    for (const auto& [rva, bytes] : sections_) std::copy(bytes.begin(), bytes.end(), image_.Base() + rva);
  }

 private:
  static constexpr std::uint32_t kWritable = 0x80000000;
  const PeImage& image_;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> sections_;
};

}  // namespace zema
