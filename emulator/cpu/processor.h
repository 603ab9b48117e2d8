// The emulated boot processor: the registers, CPUID tables, MSRs, local APIC and hand-offs that
// the modules' processor seam reaches in the host build. Port I/O goes to an attached Chipset and
// TDCALL to an attached TdxModule (emulator/cpu/chipset.h, emulator/cpu/tdx_module.h).
#pragma once

#include <array>
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/pei_services.h"

namespace zema {

class Chipset;
class TdxModule;

using CpuidRegs = std::array<std::uint32_t, 4>;  // EAX, EBX, ECX, EDX

// A transfer of control the module does not expect to come back from.
struct HandOff {
  enum class Kind { SwitchStack, CallIn32Bit, RealModeJump, DeadLoop, HostHalt, Halt };
  Kind kind;
  std::uint64_t entry = 0;
  std::uint64_t arg1 = 0;
  std::uint64_t arg2 = 0;
  std::uint64_t stack = 0;
  std::uint16_t selector = 0;
  bool operator==(const HandOff&) const = default;
};
std::string HandOffText(const HandOff& handOff);

struct Ipi {
  std::uint32_t icrLow;
  std::uint32_t destination;
  bool x2apic;
  bool operator==(const Ipi&) const = default;
};

class Processor {
 public:
  // Becomes the current processor of this thread until destroyed; the previous one comes back then.
  Processor();
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  IA32_DESCRIPTOR Idtr{};
  IA32_DESCRIPTOR Gdtr{};
  std::uint64_t cr3 = 0;
  // The segment registers, each loaded by itself (the data segments hold null selectors until
  // something loads them).
  std::uint16_t cs = 0x38;
  std::uint16_t ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
  // The register a MOV to or from a segment register names by its encoding (ES, CS, SS, DS, FS,
  // GS = 0 to 5), or nullptr.
  std::uint16_t* SegmentRegister(unsigned encoding);
  // A segment load as the processor checks it: a data segment (SS: a writable one) of the loaded
  // GDT, or a null selector for DS, ES, FS and GS. Anything else is a #GP, recorded as a breach,
  // and the register keeps its value.
  void LoadSegment(unsigned encoding, std::uint16_t selector);
  bool interruptsEnabled = true;
  // Long mode with paging: what the 32-bit hand-off turns off (EFER is MSR 0xC0000080).
  std::uint64_t cr0 = 0x80000011;
  std::uint64_t cr4 = 0x20;
  std::vector<std::uint64_t> cr3Loads;
  // CR0, CR3 and CR4 writes (each CR3 load kept in cr3Loads) and the EFER write of WriteMsr, with
  // the processor's checks of leaving long mode: CR0.PG cannot be cleared by 64-bit code, EFER.LME
  // cannot change while paging is on, CR4.PAE cannot be cleared while long mode is active. A write
  // the processor refuses is a #GP: a breach, and nothing changes. Clearing CR0.PG also ends long
  // mode (EFER.LMA).
  void WriteControl(unsigned number, std::uint64_t value, bool from64BitCode);
  // Each change of those bits, in order: "CR0.PG off", "EFER.LME off", "CR4.PAE off", ... "on".
  std::vector<std::string> modeChanges;

  // What the platform saw the running code do against the processor's or the components' rules,
  // one line each. A run with any is no clean run.
  std::vector<std::string> breaches;
  void Breach(std::string what);

  // CPUID: an exact leaf/sub-leaf entry wins over the leaf's entry for every sub-leaf; unknown
  // leaves answer zeros.
  std::map<std::pair<std::uint32_t, std::uint32_t>, CpuidRegs> cpuidSub;
  std::map<std::uint32_t, CpuidRegs> cpuid;
  std::map<std::uint32_t, std::uint64_t> msrs;
  std::vector<std::uint32_t> msrReads;                             // every RDMSR executed
  std::vector<std::pair<std::uint32_t, std::uint64_t>> msrWrites;  // every WRMSR executed
  // What reading an MSR answers, whoever reads it (the processor, or the TDX host for a guest):
  // the x2APIC ID register is the APIC's ID, the others come from msrs (0 when absent).
  std::uint64_t MsrValue(std::uint32_t index) const;
  // A WRMSR: the x2APIC ICR sends an interrupt, EFER goes through the checks of WriteControl.
  void WriteMsr(std::uint32_t index, std::uint64_t value);

  // Local APIC (xAPIC registers at the base MSR 0x1B names; x2APIC through MSRs 0x802 and 0x830).
  std::uint32_t apicId = 0;
  std::uint32_t icrHigh = 0;
  std::uint32_t pendingPolls = 0;  // ICR reads that still show delivery pending
  std::vector<Ipi> ipis;

  // Device memory: the local APIC page; any other address is host memory (fixed mappings).
  std::uint64_t MmioRead(std::uint64_t address, std::uint8_t size);
  void MmioWrite(std::uint64_t address, std::uint8_t size, std::uint64_t value);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> mmioWrites;  // every 32-bit store, in order

  Chipset* chipset = nullptr;
  TdxModule* tdx = nullptr;

  // Emulated components at code addresses: a SwitchStackAndCall to one of them calls it (on the
  // host stack); when it returns, the module sees its call return.
  std::map<std::uint64_t, std::function<void(const HandOff&)>> components;
  // Entries (waking vectors) that return to the module instead of ending the run.
  std::set<std::uint64_t> returningEntries;
  std::vector<HandOff> handOffs;

  // Runs body until it returns or a hand-off ends the run; the ending hand-off, if any.
  std::optional<HandOff> Run(const std::function<void()>& body);
  // Records a hand-off; ends the run unless it may return (never for DeadLoop and 32-bit calls).
  void HandOver(const HandOff& handOff, bool mayReturn);
  // While set (the instruction trap is answering a fault), an ending hand-off is only recorded and
  // EndPending() tells so; the trap then leaves its signal handler and calls EndRun.
  bool deferEnd = false;
  bool EndPending() const { return endPending_; }
  [[noreturn]] void EndRun();
  // The page of the xAPIC registers (MSR 0x1B, else the architectural default).
  std::uint64_t ApicPage() const;

  // Profiles: an ordinary guest (vendor, family 6, extended leaves to 0x80000008, address width)
  // and a TDX guest (the same plus the TDX leaf and the hypervisor bit).
  void SetOrdinaryCpuid(std::uint8_t addressWidth, bool pages1G);
  void SetTdxCpuid(std::uint8_t addressWidth, bool pages1G);

  // The innermost live processor of this thread, or nullptr.
  static Processor* Current();

 private:
  Processor* previous_;
  std::jmp_buf* exit_ = nullptr;
  bool endPending_ = false;
};

}  // namespace zema
