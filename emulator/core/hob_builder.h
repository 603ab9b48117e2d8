// Builds the HOB list the pre-memory phase hands over: the hand-off HOB, the GUID HOBs in the
// order added, a CPU HOB and the end HOB.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/uefi/hob.h"
#include "support/uefi/pei.h"

namespace zema {

class HobBuilder {
 public:
  HobBuilder& BootMode(EFI_BOOT_MODE mode);
  // Throws std::length_error when the data cannot fit in one HOB (16-bit length).
  HobBuilder& AddGuidHob(const EFI_GUID& name, std::span<const std::uint8_t> data);
  HobBuilder& Cpu(std::uint8_t memorySpaceBits, std::uint8_t ioSpaceBits);

  // The list in 8-byte units, its end pointer fixed up for where the storage lies.
  std::vector<std::uint64_t> Build() const;

 private:
  struct GuidHob {
    EFI_GUID name;
    std::vector<std::uint8_t> data;
  };
  EFI_BOOT_MODE bootMode_ = BOOT_WITH_FULL_CONFIGURATION;
  std::uint8_t memoryBits_ = 48;
  std::uint8_t ioBits_ = 16;
  std::vector<GuidHob> guidHobs_;
};

}  // namespace zema
