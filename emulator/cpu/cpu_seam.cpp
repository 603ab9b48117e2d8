// The host build's processor seam of the resume module: every Arch* routine answered by the
// current emulated processor, its chipset and its TDX module.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator/cpu/chipset.h"
#include "emulator/cpu/processor.h"
#include "emulator/cpu/tdx_module.h"
#include "s3_resume/arch/arch.h"

namespace zema {
namespace {

// Turns processor operations into reads and changes of the current Processor's state, so the
// calling code needs no privileged instructions. Each routine first looks up that processor and
// aborts with its own name if there is none, or if a needed chipset or TDX module is not attached.
// Memory-mapped accesses hit a small local APIC model or, at any other address, the host's own
// memory. Routines that give up control record a HandOff instead of jumping.
constexpr std::uint64_t kApicPageMask = ~0xFFFULL;
constexpr std::uint32_t kApicBaseMsr = 0x1B;

[[noreturn]] void Stop(const char* routine, const char* missing) {
  std::fprintf(stderr, "zema: %s needs %s (attach one to the zema::Processor)\n", routine, missing);
  std::abort();
}

Processor& Cpu(const char* routine) {
  Processor* cpu = Processor::Current();
  if (cpu == nullptr) {
    Stop(routine, "an emulated processor on this thread");
  }
  return *cpu;
}

Chipset& Ports(const char* routine) {
  Processor& cpu = Cpu(routine);
  if (cpu.chipset == nullptr) {
    Stop(routine, "a chipset");
  }
  return *cpu.chipset;
}

// Looked up on every access, so a changed MSR moves the emulated page at once. The mask drops the
// flag bits: 0xFEE00900 gives 0xFEE00000.
std::uint64_t ApicBase(const Processor& cpu) {
  const auto found = cpu.msrs.find(kApicBaseMsr);
  return found == cpu.msrs.end() ? 0xFEE00000ULL : found->second & kApicPageMask;
}

}  // namespace

std::uint64_t Processor::MmioRead(std::uint64_t address, std::uint8_t size) {
  if ((address & kApicPageMask) == ApicBase(*this)) {
    switch (address & 0xFFF) {
      case 0x20:
        return static_cast<std::uint64_t>(apicId) << 24;
      case 0x300:
        // Reports the delivery status bit as busy once per pending poll: with pendingPolls at 2,
        // reads give 0x1000, 0x1000, then 0. The command last written is not read back.
        if (pendingPolls > 0) {
          pendingPolls--;
          return 1U << 12;
        }
        return 0;
      case 0x310:
        return icrHigh;
      default:
        return 0;
    }
  }
  // Zeroed first because the copy fills only size bytes; a 4-byte read must leave the upper half
  // 0.
  std::uint64_t value = 0;
  std::memcpy(&value, reinterpret_cast<const void*>(address), size);
  return value;
}

void Processor::MmioWrite(std::uint64_t address, std::uint8_t size, std::uint64_t value) {
  // Logged before routing, so APIC and plain memory writes share one ordered list. The log keeps
  // the low 32 bits even of an 8-byte write.
  mmioWrites.emplace_back(address, static_cast<std::uint32_t>(value));
  if ((address & kApicPageMask) == ApicBase(*this)) {
    if ((address & 0xFFF) == 0x310) {
      icrHigh = static_cast<std::uint32_t>(value);
    } else if ((address & 0xFFF) == 0x300) {
      // Writing the low half sends the IPI, so the high half at 0x310 must be written first:
      // 0x03000000 there makes the destination 3.
      ipis.push_back({static_cast<std::uint32_t>(value), icrHigh >> 24, false});
    }
    return;
  }
  std::memcpy(reinterpret_cast<void*>(address), &value, size);
}

}  // namespace zema

using zema::Cpu;
using zema::HandOff;

extern "C" {

VOID ArchCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Regs[4]) {
  zema::Processor& cpu = Cpu("ArchCpuid");
  zema::CpuidRegs answer{};
  // An answer for the exact subleaf wins over one for the whole leaf; with neither, all registers
  // read 0.
  if (const auto exact = cpu.cpuidSub.find({Leaf, SubLeaf}); exact != cpu.cpuidSub.end()) {
    answer = exact->second;
  } else if (const auto any = cpu.cpuid.find(Leaf); any != cpu.cpuid.end()) {
    answer = any->second;
  }
  std::memcpy(Regs, answer.data(), sizeof(answer));
}

UINT8 ArchIoRead8(UINT16 Port) { return static_cast<UINT8>(zema::Ports("ArchIoRead8").In(Port, 1)); }
UINT16 ArchIoRead16(UINT16 Port) { return static_cast<UINT16>(zema::Ports("ArchIoRead16").In(Port, 2)); }
UINT32 ArchIoRead32(UINT16 Port) { return zema::Ports("ArchIoRead32").In(Port, 4); }
VOID ArchIoWrite8(UINT16 Port, UINT8 Value) { zema::Ports("ArchIoWrite8").Out(Port, 1, Value); }
VOID ArchIoWrite32(UINT16 Port, UINT32 Value) { zema::Ports("ArchIoWrite32").Out(Port, 4, Value); }

UINT32 ArchMmioRead32(UINT64 Address) { return static_cast<UINT32>(Cpu("ArchMmioRead32").MmioRead(Address, 4)); }
UINT64 ArchMmioRead64(UINT64 Address) { return Cpu("ArchMmioRead64").MmioRead(Address, 8); }
VOID ArchMmioWrite32(UINT64 Address, UINT32 Value) { Cpu("ArchMmioWrite32").MmioWrite(Address, 4, Value); }

UINT64 ArchReadMsr(UINT32 Index) {
  zema::Processor& cpu = Cpu("ArchReadMsr");
  // Trapped RDMSR instructions also come through ArchReadMsr, so both paths fill the same log.
  cpu.msrReads.push_back(Index);
  return cpu.MsrValue(Index);
}

VOID ArchWriteMsr(UINT32 Index, UINT64 Value) { Cpu("ArchWriteMsr").WriteMsr(Index, Value); }

UINT64 ArchTdCall(UINT64 Leaf, UINT64 Rcx, UINT64 Rdx, UINT64 R8, UINT64 Results[6]) {
  zema::Processor& cpu = Cpu("ArchTdCall");
  if (cpu.tdx == nullptr) {
    zema::Stop("ArchTdCall", "a TDX module");
  }
  return cpu.tdx->TdCall(Leaf, Rcx, Rdx, R8, Results);
}

UINT64 ArchTdVmCall(UINT64 SubFunction, const UINT64 Args[4], UINT64* RequestStatus, UINT64* Result) {
  zema::Processor& cpu = Cpu("ArchTdVmCall");
  if (cpu.tdx == nullptr) {
    zema::Stop("ArchTdVmCall", "a TDX module");
  }
  return cpu.tdx->VmCall(SubFunction, Args, RequestStatus, Result);
}

BOOLEAN ArchInterruptsEnabled() { return Cpu("ArchInterruptsEnabled").interruptsEnabled ? TRUE : FALSE; }
// Changes only the emulated flag, which trapped CLI, STI and PUSHFQ share; the host's signals are
// untouched.
VOID ArchDisableInterrupts() { Cpu("ArchDisableInterrupts").interruptsEnabled = false; }
VOID ArchEnableInterrupts() { Cpu("ArchEnableInterrupts").interruptsEnabled = true; }

// Only the dead loop pauses: the first pause is where the run ends.
VOID ArchPause() { Cpu("ArchPause").HandOver({HandOff::Kind::DeadLoop}, false); }

VOID ArchWriteIdtr(const IA32_DESCRIPTOR* Idtr) { Cpu("ArchWriteIdtr").Idtr = *Idtr; }
// The descriptor is copied but the table is not: a trapped far return later reads entries through
// Gdtr.Base, so the table must stay mapped.
VOID ArchLoadGdt(const IA32_DESCRIPTOR* Gdtr) { Cpu("ArchLoadGdt").Gdtr = *Gdtr; }
VOID ArchLoadDataSegments(UINT16 Selector) {
  zema::Processor& cpu = Cpu("ArchLoadDataSegments");
  // Numbered as in the instruction encoding; 1 is CS, which a data segment load cannot set.
  for (const unsigned segment : {3U, 0U, 4U, 5U, 2U}) {  // DS, ES, FS, GS, SS
    cpu.LoadSegment(segment, Selector);
  }
}
UINT16 ArchReadCs() { return Cpu("ArchReadCs").cs; }

VOID ArchWriteCr3(UINT64 Value) { Cpu("ArchWriteCr3").WriteControl(3, Value, true); }

VOID ArchSwitchStackAndCall(UINT64 Entry, UINT64 Arg1, UINT64 Arg2, UINT64 NewStack) {
  zema::Processor& cpu = Cpu("ArchSwitchStackAndCall");
  const HandOff handOff{HandOff::Kind::SwitchStack, Entry, Arg1, Arg2, NewStack, 0};
  const auto component = cpu.components.find(Entry);
  if (component != cpu.components.end()) {
    // A component bypasses HandOver, so its call is recorded here. It runs on the caller's stack,
    // with NewStack only passed along in the record, and then control returns to the caller.
    cpu.handOffs.push_back(handOff);
    component->second(handOff);
    return;
  }
  // Only entries listed in returningEntries come back to the caller; for others the hand-off ends
  // the run.
  cpu.HandOver(handOff, cpu.returningEntries.contains(Entry));
}

VOID ArchCallIn32BitMode(UINT16 CodeSelector, UINT32 Entry, UINT32 Arg1, UINT32 Arg2, UINT32 NewStack) {
  zema::Processor& cpu = Cpu("ArchCallIn32BitMode");
  // Cleared before the hand-off, so the state left at the end of the run shows interrupts off.
  cpu.interruptsEnabled = false;
  cpu.HandOver({HandOff::Kind::CallIn32Bit, Entry, Arg1, Arg2, NewStack, CodeSelector}, false);
  std::abort();  // HandOver does not return for a 32-bit call
}

}  // extern "C"
