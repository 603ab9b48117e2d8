// The fault handler that emulates IN, OUT, CLI and STI of in-process images.
#include "emulator/cpu_trap.h"

#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "emulator/chipset.h"
#include "emulator/pe_loader.h"

namespace zema {
namespace {

Processor* trapped = nullptr;
struct sigaction previousAction;
std::atomic<std::size_t> emulated{0};

struct Decoded {
  enum class Op { None, In, Out, Cli, Sti } op = Op::None;
  std::uint8_t size = 0;      // bytes moved by IN or OUT
  bool immediate = false;     // port in the byte after the opcode, else in DX
  std::uint8_t length = 0;    // instruction bytes
};

// The few encodings the module's seam uses: IN/OUT with DX or an 8-bit port, of 1, 2 or 4 bytes,
// and CLI/STI.
Decoded Decode(const std::uint8_t* code) {
  Decoded d;
  std::uint8_t at = 0;
  const bool operand16 = code[0] == 0x66;
  if (operand16) {
    at++;
  }
  const std::uint8_t opcode = code[at];
  const std::uint8_t wide = operand16 ? 2 : 4;
  switch (opcode) {
    case 0xEC: d = {Decoded::Op::In, 1, false, 1}; break;
    case 0xED: d = {Decoded::Op::In, wide, false, 1}; break;
    case 0xEE: d = {Decoded::Op::Out, 1, false, 1}; break;
    case 0xEF: d = {Decoded::Op::Out, wide, false, 1}; break;
    case 0xE4: d = {Decoded::Op::In, 1, true, 2}; break;
    case 0xE5: d = {Decoded::Op::In, wide, true, 2}; break;
    case 0xE6: d = {Decoded::Op::Out, 1, true, 2}; break;
    case 0xE7: d = {Decoded::Op::Out, wide, true, 2}; break;
    case 0xFA: d = {Decoded::Op::Cli, 0, false, 1}; break;
    case 0xFB: d = {Decoded::Op::Sti, 0, false, 1}; break;
    default: return {};
  }
  // A size prefix only means something on IN and OUT.
  if (operand16 && (d.op == Decoded::Op::Cli || d.op == Decoded::Op::Sti)) {
    return {};
  }
  d.length = static_cast<std::uint8_t>(d.length + at);
  return d;
}

// Synchronous faults of image code only: the handler never interrupts the emulator itself, so
// the chipset's logs may grow here.
void OnFault(int signal, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* const regs = uc->uc_mcontext.gregs;
  const auto rip = static_cast<std::uintptr_t>(regs[REG_RIP]);
  std::uintptr_t base = 0;
  const char* name = nullptr;
  Processor* cpu = trapped;
  const Decoded d = cpu != nullptr && PeImage::FindForSignal(rip, &base, &name)
                        ? Decode(reinterpret_cast<const std::uint8_t*>(rip))
                        : Decoded{};
  const bool portOk = d.op != Decoded::Op::In && d.op != Decoded::Op::Out ? true : cpu->chipset != nullptr;
  if (d.op == Decoded::Op::None || !portOk) {
    // Not ours: the previous handler sees the same fault when the instruction runs again.
    sigaction(signal, &previousAction, nullptr);
    (void)info;
    return;
  }
  const auto port = static_cast<std::uint16_t>(d.immediate ? reinterpret_cast<const std::uint8_t*>(rip)[d.length - 1]
                                                           : regs[REG_RDX] & 0xFFFF);
  const std::uint64_t keep = d.size == 4 ? 0xFFFFFFFF00000000ULL : ~((1ULL << (d.size * 8)) - 1);
  switch (d.op) {
    case Decoded::Op::In: {
      const std::uint64_t value = cpu->chipset->In(port, d.size);
      // A 32-bit IN clears the upper half of RAX, as any 32-bit register write does.
      const std::uint64_t rax = d.size == 4 ? 0 : static_cast<std::uint64_t>(regs[REG_RAX]) & keep;
      regs[REG_RAX] = static_cast<greg_t>(rax | value);
      break;
    }
    case Decoded::Op::Out:
      cpu->chipset->Out(port, d.size, static_cast<std::uint32_t>(regs[REG_RAX] & ~keep));
      break;
    case Decoded::Op::Cli:
      cpu->interruptsEnabled = false;
      break;
    case Decoded::Op::Sti:
      cpu->interruptsEnabled = true;
      break;
    case Decoded::Op::None:
      break;
  }
  regs[REG_RIP] = static_cast<greg_t>(rip + d.length);
  emulated.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

InstructionTrap::InstructionTrap(Processor& cpu) {
  if (trapped != nullptr) {
    std::fprintf(stderr, "zema: only one InstructionTrap may be live at a time\n");
    std::abort();
  }
  trapped = &cpu;
  emulated = 0;
  struct sigaction action = {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &previousAction);
}

InstructionTrap::~InstructionTrap() {
  sigaction(SIGSEGV, &previousAction, nullptr);
  trapped = nullptr;
}

std::size_t InstructionTrap::Emulated() const { return emulated.load(std::memory_order_relaxed); }

}  // namespace zema
