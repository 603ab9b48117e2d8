// HOB list builder of the emulated pre-memory hand-over.
#include "emulator/core/hob_builder.h"

#include <cstring>
#include <stdexcept>

namespace zema {
namespace {

// The PI hand-off information table; only the builder writes one.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56 && offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);
constexpr UINT32 kHandoffVersion = 9;

constexpr std::size_t Align8(std::size_t size) { return (size + 7) & ~std::size_t{7}; }

void Append(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
  out.resize(Align8(out.size()), 0);
}

}  // namespace

HobBuilder& HobBuilder::BootMode(EFI_BOOT_MODE mode) {
  bootMode_ = mode;
  return *this;
}

HobBuilder& HobBuilder::AddGuidHob(const EFI_GUID& name, std::span<const std::uint8_t> data) {
  // HobLength is 16 bits and covers the header, the name and the data rounded up to 8.
  if (data.size() > 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE)) {
    throw std::length_error("GUID HOB data of " + std::to_string(data.size()) + " bytes does not fit in one HOB");
  }
  guidHobs_.push_back({name, {data.begin(), data.end()}});
  return *this;
}

HobBuilder& HobBuilder::Cpu(std::uint8_t memorySpaceBits, std::uint8_t ioSpaceBits) {
  memoryBits_ = memorySpaceBits;
  ioBits_ = ioSpaceBits;
  return *this;
}

std::vector<std::uint64_t> HobBuilder::Build() const {
  std::vector<std::uint8_t> bytes;
  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof handoff, 0};
  handoff.Version = kHandoffVersion;
  handoff.BootMode = bootMode_;
  Append(bytes, &handoff, sizeof handoff);
  for (const GuidHob& hob : guidHobs_) {
    EFI_HOB_GUID_TYPE header{};
    header.Header = {EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(Align8(sizeof header + hob.data.size())), 0};
    header.Name = hob.name;
    bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(&header),
                 reinterpret_cast<const std::uint8_t*>(&header) + sizeof header);
    Append(bytes, hob.data.data(), hob.data.size());
  }
  EFI_HOB_CPU cpu{};
  cpu.Header = {EFI_HOB_TYPE_CPU, sizeof cpu, 0};
  cpu.SizeOfMemorySpace = memoryBits_;
  cpu.SizeOfIoSpace = ioBits_;
  Append(bytes, &cpu, sizeof cpu);
  const std::size_t endOffset = bytes.size();
  const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof end, 0};
  Append(bytes, &end, sizeof end);

  std::vector<std::uint64_t> list(bytes.size() / 8);
  std::memcpy(list.data(), bytes.data(), bytes.size());
  const auto endAddress = reinterpret_cast<std::uintptr_t>(list.data()) + endOffset;
  std::memcpy(reinterpret_cast<std::uint8_t*>(list.data()) + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList),
              &endAddress, sizeof endAddress);
  return list;
}

}  // namespace zema
