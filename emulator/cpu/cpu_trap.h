// Runs a real image's privileged instructions in-process on the emulated processor. What faults in
// user mode (port I/O, CLI/STI, HLT, RDMSR/WRMSR, CR3 loads, LGDT/LIDT, segment loads, TDCALL, the
// far return into 32-bit code, device-memory loads and stores to the xAPIC page, a call into
// memory that holds no code) arrives here as SIGSEGV or SIGILL and is carried out from the signal
// context. What user mode runs without a fault (CPUID, SIDT, PAUSE, PUSHFQ, reading CS) Arm()
// finds by decoding each routine of the image (bounds from its debug copy's symbols) and makes
// fault (HLT, SIGSEGV in user mode) until the trap ends.
// Only faults of code inside a mapped PE image are taken; any other goes on to the previous handler.
// The processor's own checks apply (segment loads, leaving long mode: see Processor), and a
// TDG.VP.VMCALL is held to its register contract: RCX = 0xFFEC, R10 = 0 and RBX, RBP, RSI, RDI,
// RDX, R8, R9 clear at the call; the host's values in the shared registers on return; the calling
// routine stepped until it returns, by which RBX, RSI, RDI, RCX, RDX and R8 to R11 must each have
// been cleared and no register may still hold a value of the host's. What fails is a breach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/cpu/processor.h"

namespace zema {

class PeImage;

class InstructionTrap {
 public:
  // One trap at a time per process; the emulated processor must outlive it.
  explicit InstructionTrap(Processor& cpu);
  ~InstructionTrap();  // puts every armed site back as it was
  InstructionTrap(const InstructionTrap&) = delete;
  InstructionTrap& operator=(const InstructionTrap&) = delete;

  // The byte an armed site holds: HLT, a #GP in user mode, so SIGSEGV, which a debugger passes on
  // (it cannot pass a SIGTRAP); one byte, as the shortest listed instruction (PUSHFQ) is.
  static constexpr std::uint8_t kArmedByte = 0xF4;
  // Makes every such instruction of the image's routines fault; false with *error saying why when
  // no debug copy places the image's routines or a routine of the copy's very code holds bytes
  // the walk cannot decode. A damaged image's routines are walked as far as they decode.
  bool Arm(const PeImage& image, std::string* error);
  std::size_t ArmedSites() const;
  // The armed sites inside image, as offsets from its base, in the order armed.
  std::vector<std::uint32_t> SitesOf(const PeImage& image) const;

  // Instructions emulated so far.
  std::size_t Emulated() const;
};

// The instruction the trap would emulate at code, as text ("cpuid", "in dx 4", ...), or "" when
// it is not one of them; for the tests of the decoder.
std::string DecodeTrappedInstruction(const std::uint8_t* code);

}  // namespace zema
