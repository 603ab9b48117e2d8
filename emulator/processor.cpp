// The emulated boot processor and the host build's side of the processor seam.
#include "emulator/processor.h"

#include <cstdio>
#include <cstdlib>

namespace zema {
namespace {

// Head of a per-thread stack of processors linked through previous_; destroy them in reverse order
// of creation, or this is left pointing at the wrong one.
thread_local Processor* current = nullptr;

// Module code cannot report a missing processor; stopping here names the mistake in the test.
Processor& RequireCurrent(const char* reader) {
  if (current == nullptr) {
    std::fprintf(stderr, "zema: %s called with no emulated processor on this thread (create a zema::Processor)\n",
                 reader);
    std::abort();
  }
  return *current;
}

// Packs four characters with the first in the lowest byte, as CPUID registers hold text: "Genu"
// becomes 0x756E6547.
constexpr std::uint32_t Text4(const char* text) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

}  // namespace

Processor::Processor() : previous_(current) { current = this; }

Processor::~Processor() { current = previous_; }

Processor* Processor::Current() { return current; }

std::string HandOffText(const HandOff& h) {
  // Indexed by the numeric value of the hand-off's kind, so the order must match that enumeration.
  static const char* const names[] = {"SwitchStack", "CallIn32Bit", "RealModeJump", "DeadLoop", "HostHalt", "Halt"};
  char text[160];
  std::snprintf(text, sizeof text, "%s(entry 0x%llx, 0x%llx, 0x%llx, stack 0x%llx, selector 0x%x)",
                names[static_cast<int>(h.kind)], static_cast<unsigned long long>(h.entry),
                static_cast<unsigned long long>(h.arg1), static_cast<unsigned long long>(h.arg2),
                static_cast<unsigned long long>(h.stack), h.selector);
  return text;
}

// Returns nullopt when body returns normally, or the last recorded hand-off when EndRun jumps
// back. The outer jump target is restored on both paths, so runs can nest.
std::optional<HandOff> Processor::Run(const std::function<void()>& body) {
  std::jmp_buf exit;
  std::jmp_buf* const outer = exit_;
  exit_ = &exit;
  // Nothing with a destructor lives between here and the hand-off that jumps back: module code has none.
  endPending_ = false;
  if (setjmp(exit) == 0) {
    body();
    exit_ = outer;
    return std::nullopt;
  }
  exit_ = outer;
  return handOffs.back();
}

// Every hand-off is recorded first, because Run reads the last one after the jump. With deferEnd
// set, this returns with endPending_ raised and the run goes on until EndRun is called.
void Processor::HandOver(const HandOff& handOff, bool mayReturn) {
  handOffs.push_back(handOff);
  if (mayReturn) {
    return;
  }
  if (deferEnd) {
    endPending_ = true;
    return;
  }
  EndRun();
}

void Processor::EndRun() {
  endPending_ = false;
  if (exit_ == nullptr) {
    std::fprintf(stderr, "zema: hand-off %s outside Processor::Run\n",
                 handOffs.empty() ? "(none)" : HandOffText(handOffs.back()).c_str());
    std::abort();
  }
  // Lands in the innermost Run, whose setjmp then yields 1.
  std::longjmp(*exit_, 1);
}

std::uint64_t Processor::ApicPage() const {
  const auto found = msrs.find(0x1B);
  // The low 12 bits are flags: 0xFEE00900 gives page 0xFEE00000. An unset MSR gives the same
  // default.
  return found == msrs.end() ? 0xFEE00000ULL : found->second & ~0xFFFULL;
}

void Processor::SetOrdinaryCpuid(std::uint8_t addressWidth, bool pages1G) {
  // Registers are in EAX, EBX, ECX, EDX order, while the vendor text reads EBX, EDX, ECX; hence
  // "ntel" before "ineI".
  cpuid[0] = {0x16, Text4("Genu"), Text4("ntel"), Text4("ineI")};
  cpuid[1] = {0x000806C1, 0x00000800, 0x00000000, 0x078BFBFF};  // family 6
  cpuid[0x80000000] = {0x80000008, 0, 0, 0};
  cpuid[0x80000001] = {0, 0, 0, pages1G ? (1U << 26) : 0U};
  cpuid[0x80000008] = {addressWidth, 0, 0, 0};
  msrs[0x1B] = 0xFEE00000ULL | (1ULL << 11) | (1ULL << 8);  // xAPIC enabled, boot processor
  msrs[0xC0000080] = 0x500;                                  // EFER: long mode enabled and active
}

void Processor::SetTdxCpuid(std::uint8_t addressWidth, bool pages1G) {
  // Must come first, since it assigns whole leaves that the lines below adjust.
  SetOrdinaryCpuid(addressWidth, pages1G);
  // Raises the highest basic leaf so that leaf 0x21, which carries the TDX signature, is in range.
  cpuid[0][0] = 0x21;
  // The hypervisor-present bit in ECX.
  cpuid[1][2] |= 1U << 31;
  cpuidSub[{0x21, 0}] = {0, Text4("Inte"), Text4("    "), Text4("lTDX")};
}

}  // namespace zema

extern "C" VOID ArchReadIdtr(IA32_DESCRIPTOR* Idtr) { *Idtr = zema::RequireCurrent("ArchReadIdtr").Idtr; }
