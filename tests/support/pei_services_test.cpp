// The pre-memory module's service lookup through the IDT register of the emulated processor.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>

#include "emulator/cpu/processor.h"
#include "support/pei_services.h"

namespace {

// The packed register copied into a comparable value.
struct IdtrValue {
  std::uint16_t limit;
  std::uint64_t base;
  bool operator==(const IdtrValue&) const = default;
  friend std::ostream& operator<<(std::ostream& Out, const IdtrValue& Value) {
    return Out << "limit 0x" << std::hex << Value.limit << " base 0x" << Value.base;
  }
};

IdtrValue ReadIdtr() {
  IA32_DESCRIPTOR Read{};
  ArchReadIdtr(&Read);
  return {Read.Limit, Read.Base};
}

// The slot below the IDT base holds the services pointer, at any alignment of the base.
TEST(PeiServicesFromIdt, ReadsThePointerBelowTheIdtBase) {
  const EFI_PEI_SERVICES* Table = nullptr;
  const PEI_SERVICES_POINTER Known = &Table;
  for (std::size_t Misalignment = 0; Misalignment < 8; Misalignment++) {
    SCOPED_TRACE("base misaligned by " + std::to_string(Misalignment));
    alignas(8) std::uint8_t Memory[32];
    std::memset(Memory, 0xCC, sizeof(Memory));
    std::uint8_t* Base = Memory + 16 + Misalignment;
    std::memcpy(Base - sizeof(Known), &Known, sizeof(Known));

    zema::Processor Cpu;
    Cpu.Idtr.Base = reinterpret_cast<UINTN>(Base);
    Cpu.Idtr.Limit = 0x7FF;
    EXPECT_EQ(PeiServicesFromIdt(), Known);
  }
}

TEST(Processor, InnermostIsCurrentAndTheOuterReturns) {
  EXPECT_EQ(zema::Processor::Current(), nullptr);
  zema::Processor Outer;
  Outer.Idtr = {0x0FFF, 0x1000};
  {
    zema::Processor Inner;
    Inner.Idtr = {0x00FF, 0x2000};
    EXPECT_EQ(zema::Processor::Current(), &Inner);
    EXPECT_EQ(ReadIdtr(), (IdtrValue{0x00FF, 0x2000}));
  }
  EXPECT_EQ(zema::Processor::Current(), &Outer);
  EXPECT_EQ(ReadIdtr(), (IdtrValue{0x0FFF, 0x1000}));
}

TEST(ProcessorDeathTest, ReadingTheIdtrWithoutAProcessorStopsWithAMessage) {
  IA32_DESCRIPTOR Read{};
  EXPECT_DEATH(ArchReadIdtr(&Read), "ArchReadIdtr called with no emulated processor");
}

}  // namespace
