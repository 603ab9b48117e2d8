// The fault handler that carries out the privileged instructions of in-process images.
#include "emulator/cpu/cpu_trap.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "emulator/base/signal_catch.h"
#include "emulator/base/text_format.h"
#include "emulator/core/fault_landing.h"
#include "emulator/cpu/chipset.h"
#include "emulator/cpu/instruction_length.h"
#include "emulator/loader/pe_loader.h"
#include "s3_resume/arch/arch.h"

namespace zema {
namespace {

enum class Op {
  None,
  In,
  Out,
  Cli,
  Sti,
  Hlt,
  Pause,
  Pushf,
  Cpuid,
  Rdmsr,
  Wrmsr,
  MovToCr,
  MovFromSreg,
  MovToSreg,
  Sidt,
  Lgdt,
  Lidt,
  TdCall,
  FarReturn,
  Load,
  Store,
};

struct Decoded {
  Op op = Op::None;
  std::uint8_t length = 0;
  std::uint8_t size = 0;   // operand bytes
  bool immediate = false;  // IN/OUT: port in the byte after the opcode, else in DX
  std::uint8_t port = 0;
  std::uint8_t reg = 0;  // ModRM.reg, REX.R included (a control or segment register number for those forms)
  std::uint8_t rm = 0;   // ModRM.rm of a register form, REX.B included
  // Memory operand: disp + base + index << scale, or disp + the next instruction's address.
  int base = -1;
  int index = -1;
  std::uint8_t scale = 0;
  std::int64_t disp = 0;
  bool ripRelative = false;
};

constexpr int kRegs[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// Reads ModRM (and SIB and displacement) at code[at]; memory says which form is wanted.
bool DecodeModRm(const std::uint8_t* code, std::uint8_t& at, std::uint8_t rex, bool memory, Decoded& d) {
  const std::uint8_t modrm = code[at++];
  const std::uint8_t mod = modrm >> 6;
  d.reg = static_cast<std::uint8_t>(((modrm >> 3) & 7) | ((rex & 4) << 1));
  const std::uint8_t rm = modrm & 7;
  if (mod == 3) {
    d.rm = static_cast<std::uint8_t>(rm | ((rex & 1) << 3));
    return !memory;
  }
  if (!memory) {
    return false;
  }
  if (rm == 4) {
    const std::uint8_t sib = code[at++];
    d.scale = sib >> 6;
    const std::uint8_t index = static_cast<std::uint8_t>(((sib >> 3) & 7) | ((rex & 2) << 2));
    d.index = index == 4 ? -1 : index;
    const std::uint8_t base = sib & 7;
    d.base = mod == 0 && base == 5 ? -1 : base | ((rex & 1) << 3);
    if (mod == 0 && base == 5) {
      std::int32_t disp;
      std::memcpy(&disp, code + at, 4);
      d.disp = disp;
      at += 4;
    }
  } else if (mod == 0 && rm == 5) {
    d.ripRelative = true;
    std::int32_t disp;
    std::memcpy(&disp, code + at, 4);
    d.disp = disp;
    at += 4;
  } else {
    d.base = rm | ((rex & 1) << 3);
  }
  if (mod == 1) {
    d.disp = static_cast<std::int8_t>(code[at++]);
  } else if (mod == 2) {
    std::int32_t disp;
    std::memcpy(&disp, code + at, 4);
    d.disp = disp;
    at += 4;
  }
  return true;
}

// The encodings the seam's instructions take in 64-bit code (and the MOVs of device memory).
Decoded Decode(const std::uint8_t* code) {
  std::uint8_t at = 0;
  bool operand16 = false;
  bool repeat = false;
  for (; at < 2 && (code[at] == 0x66 || code[at] == 0xF3); at++) {
    (code[at] == 0x66 ? operand16 : repeat) = true;
  }
  std::uint8_t rex = 0;
  if ((code[at] & 0xF0) == 0x40) {
    rex = code[at++];
  }
  const bool wide64 = (rex & 8) != 0;
  const std::uint8_t wide = operand16 ? 2 : 4;
  Decoded d;
  const std::uint8_t opcode = code[at++];
  bool sizePrefixAllowed = false;
  switch (opcode) {
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF:
    case 0xE4:
    case 0xE5:
    case 0xE6:
    case 0xE7:
      d.op = (opcode & 2) != 0 ? Op::Out : Op::In;
      d.size = (opcode & 1) != 0 ? wide : 1;
      d.immediate = (opcode & 8) == 0;
      if (d.immediate) {
        d.port = code[at++];
      }
      sizePrefixAllowed = true;
      break;
    case 0xFA:
      d.op = Op::Cli;
      break;
    case 0xFB:
      d.op = Op::Sti;
      break;
    case 0xF4:
      d.op = Op::Hlt;
      break;
    case 0x9C:
      d.op = Op::Pushf;
      break;
    case 0x90:
      if (!repeat) {
        return {};
      }
      d.op = Op::Pause;
      repeat = false;
      break;
    case 0xCB:
      if (!wide64) {
        return {};
      }
      d.op = Op::FarReturn;
      break;
    case 0x8C:
    case 0x8E:
      if (!DecodeModRm(code, at, rex, false, d)) {
        return {};
      }
      d.op = opcode == 0x8C ? Op::MovFromSreg : Op::MovToSreg;
      d.reg &= 7;  // segment registers know no REX.R
      d.size = wide64 ? 8 : wide;
      sizePrefixAllowed = true;
      break;
    case 0x8B:
    case 0x89:
      if (!DecodeModRm(code, at, rex, true, d)) {
        return {};
      }
      d.op = opcode == 0x8B ? Op::Load : Op::Store;
      d.size = wide64 ? 8 : wide;
      sizePrefixAllowed = true;
      break;
    case 0x0F: {
      const std::uint8_t second = code[at++];
      if (second == 0xA2) {
        d.op = Op::Cpuid;
      } else if (second == 0x32) {
        d.op = Op::Rdmsr;
      } else if (second == 0x30) {
        d.op = Op::Wrmsr;
      } else if (second == 0x22) {
        if (!DecodeModRm(code, at, rex, false, d)) {
          return {};
        }
        d.op = Op::MovToCr;
      } else if (second == 0x01 && operand16 && code[at] == 0xCC) {
        at++;
        d.op = Op::TdCall;
        sizePrefixAllowed = true;
      } else if (second == 0x01) {
        if (!DecodeModRm(code, at, rex, true, d)) {
          return {};
        }
        const Op table[8] = {Op::None, Op::Sidt, Op::Lgdt, Op::Lidt, Op::None, Op::None, Op::None, Op::None};
        d.op = table[d.reg & 7];
      }
      break;
    }
    default:
      return {};
  }
  // A prefix the instruction does not take means an encoding the seam never uses.
  if ((operand16 && !sizePrefixAllowed) || repeat || d.op == Op::None) {
    return {};
  }
  d.length = at;
  return d;
}

struct ArmedSite {
  std::uintptr_t address;
  std::uint8_t original[16];
};
constexpr std::size_t kMaxSites = 64;

Processor* trapped = nullptr;
struct sigaction previousSegv, previousIll, previousTrap;
std::atomic<std::size_t> emulated{0};
ArmedSite sites[kMaxSites];
std::size_t siteCount = 0;
// A call into a component or the end of the run, carried out once the handler has returned.
HandOff pendingCall{};

constexpr greg_t kTrapFlag = 0x100;
constexpr const char* kRegisterNames[16] = {"RAX", "RCX", "RDX", "RBX", "RSP", "RBP", "RSI", "RDI",
                                            "R8",  "R9",  "R10", "R11", "R12", "R13", "R14", "R15"};

// TDG.VP.VMCALL as the guest must make it: RCX names the registers it shares with the host, R10 = 0
// asks for a standard request, and no register of the guest's own reaches the host ...
constexpr std::uint64_t kSharedRegisters = 0xFFEC;
constexpr int kClearedBefore[] = {3, 5, 6, 7, 2, 8, 9};  // RBX, RBP, RSI, RDI, RDX, R8, R9
// ... nor does any value the host left in these go on into the guest's code after the call.
constexpr int kClearedAfter[] = {3, 6, 7, 1, 2, 8, 9, 10, 11};  // RBX, RSI, RDI, RCX, RDX, R8 to R11
// What the emulated host leaves in the registers a return from the host may change.
constexpr int kHostWritten[] = {1, 2, 3, 5, 6, 7, 8, 9, 12, 13, 14, 15};
constexpr std::uint64_t kHostLeftover = 0x484F535400000000ULL;  // "HOST" over the register number
constexpr unsigned kMaxWatchedSteps = 256;

// The routine that made a TDG.VP.VMCALL, stepped instruction by instruction until it returns.
struct VmCallWatch {
  bool active = false;
  std::uint64_t stack = 0;        // the stack pointer at the TDCALL: the routine returns above it
  std::uintptr_t site = 0;        // the TDCALL
  std::uint32_t cleared = 0;      // bit n: register n was set to 0 since then (not popped back as 0)
  std::uintptr_t last = 0;        // the instruction that ran before the step now seen
  std::uint64_t values[16] = {};  // the registers before it ran
  unsigned steps = 0;
};
VmCallWatch watch;

struct sigaction* PreviousFor(int signal) {
  return signal == SIGSEGV ? &previousSegv : signal == SIGILL ? &previousIll : &previousTrap;
}

std::uint64_t Get(const greg_t* regs, int n) { return static_cast<std::uint64_t>(regs[kRegs[n]]); }

// A register write of the operand size: 32-bit results clear the upper half, narrower keep it.
void Put(greg_t* regs, int n, std::uint64_t value, std::uint8_t size) {
  std::uint64_t result = value;
  if (size == 4) {
    result = value & 0xFFFFFFFFULL;
  } else if (size < 4) {
    const std::uint64_t mask = (1ULL << (size * 8)) - 1;
    result = (Get(regs, n) & ~mask) | (value & mask);
  }
  regs[kRegs[n]] = static_cast<greg_t>(result);
}

std::uint64_t Address(const Decoded& d, greg_t* regs, std::uintptr_t rip) {
  std::uint64_t address = static_cast<std::uint64_t>(d.disp);
  if (d.ripRelative) {
    address += rip + d.length;
  }
  if (d.base >= 0) {
    address += Get(regs, d.base);
  }
  if (d.index >= 0) {
    address += Get(regs, d.index) << d.scale;
  }
  return address;
}

[[noreturn]] void EndRunThunk() { trapped->EndRun(); }

// Runs the emulated component the image called, on the stack the image chose, as if called.
VOID EFIAPI ComponentThunk(UINT64, UINT64) {
  EnteredFromImage();
  const HandOff call = pendingCall;
  trapped->handOffs.push_back(call);
  trapped->components.at(call.entry)(call);
}

// The 32-bit code reached by a far return: the few instructions of the module's 32-bit stub,
// interpreted until it calls its entry (the hand-off) or meets anything else (a halt there).
void Run32(Processor& cpu, std::uint32_t eip, std::uint32_t r[8], std::uint16_t selector) {
  constexpr std::uint32_t kEsp = 4;
  auto push = [&](std::uint32_t value) {
    r[kEsp] -= 4;
    std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(r[kEsp])), &value, 4);
  };
  auto stack = [&](std::uint32_t offset) {
    std::uint32_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(r[kEsp] + offset)), 4);
    return value;
  };
  std::uint64_t* const controls[5] = {&cpu.cr0, nullptr, nullptr, &cpu.cr3, &cpu.cr4};
  for (int step = 0; step < 64; step++) {
    const auto* code = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(eip));
    const std::uint8_t modrm = code[2];
    const std::uint8_t reg = (modrm >> 3) & 7;
    const std::uint8_t rm = modrm & 7;
    if (code[0] == 0x0F && (code[1] == 0x20 || code[1] == 0x22) && modrm >> 6 == 3 && reg < 5 && controls[reg]) {
      if (code[1] == 0x20) {
        r[rm] = static_cast<std::uint32_t>(*controls[reg]);
      } else {
        cpu.WriteControl(reg, r[rm], false);
      }
      eip += 3;
    } else if (code[0] == 0x0F && code[1] == 0xBA && modrm >> 6 == 3 && reg >= 5) {
      const std::uint32_t bit = 1U << (code[3] & 31);
      r[rm] = reg == 5 ? r[rm] | bit : reg == 6 ? r[rm] & ~bit : r[rm] ^ bit;
      eip += 4;
    } else if (code[0] == 0x0F && code[1] == 0x32) {
      const std::uint64_t value = ArchReadMsr(r[1]);
      r[0] = static_cast<std::uint32_t>(value);
      r[2] = static_cast<std::uint32_t>(value >> 32);
      eip += 2;
    } else if (code[0] == 0x0F && code[1] == 0x30) {
      ArchWriteMsr(r[1], static_cast<std::uint64_t>(r[2]) << 32 | r[0]);
      eip += 2;
    } else if (code[0] >= 0xB8 && code[0] <= 0xBF) {
      std::memcpy(&r[code[0] - 0xB8], code + 1, 4);
      eip += 5;
    } else if (code[0] >= 0x50 && code[0] <= 0x57) {
      push(r[code[0] - 0x50]);
      eip += 1;
    } else if (code[0] == 0xFF && code[1] >> 6 == 3 && ((code[1] >> 3) & 7) == 2) {
      push(eip + 2);
      cpu.HandOver({HandOff::Kind::CallIn32Bit, r[code[1] & 7], stack(4), stack(8), r[kEsp], selector}, false);
      return;
    } else {
      break;
    }
  }
  cpu.HandOver({HandOff::Kind::Halt, eip}, false);
}

// The far return of 64-bit code: into 32-bit code it leaves long mode, into 64-bit code it is a jump.
bool FarReturn(Processor& cpu, greg_t* regs) {
  const std::uint64_t rsp = Get(regs, 4);
  std::uint64_t target, selector;
  std::memcpy(&target, reinterpret_cast<const void*>(rsp), 8);
  std::memcpy(&selector, reinterpret_cast<const void*>(rsp + 8), 8);
  const std::uint64_t offset = selector & 0xFFF8;
  // The selector must name a descriptor inside the loaded GDT, else the processor faults.
  if (cpu.Gdtr.Base == 0 || offset + 7 > cpu.Gdtr.Limit || offset == 0) {
    return false;
  }
  std::uint64_t descriptor;
  std::memcpy(&descriptor, reinterpret_cast<const void*>(cpu.Gdtr.Base + offset), 8);
  const bool code = (descriptor >> 43 & 1) != 0;
  const bool long64 = (descriptor >> 53 & 1) != 0;
  const bool default32 = (descriptor >> 54 & 1) != 0;
  if (!code || (!long64 && !default32)) {
    return false;
  }
  regs[REG_RSP] = static_cast<greg_t>(rsp + 16);
  cpu.cs = static_cast<std::uint16_t>(selector);
  if (long64) {
    regs[REG_RIP] = static_cast<greg_t>(target);
    return true;
  }
  std::uint32_t r[8];
  for (int n = 0; n < 8; n++) {
    r[n] = static_cast<std::uint32_t>(Get(regs, n));
  }
  Run32(cpu, static_cast<std::uint32_t>(target), r, static_cast<std::uint16_t>(selector));
  return true;
}

// "image+0xOFFSET" of an address in a mapped image (no allocation of the symbolizer's here).
std::string CodePlace(std::uintptr_t address) {
  std::uintptr_t base = 0;
  const char* name = nullptr;
  if (!PeImage::FindForSignal(address, &base, &name)) {
    return Format("0x%llx", static_cast<unsigned long long>(address));
  }
  return Format("%s+0x%llx", name, static_cast<unsigned long long>(address - base));
}

// The register a POP at code writes, or -1.
int PoppedRegister(const std::uint8_t* code) {
  const bool rexB = code[0] == 0x41;
  const std::uint8_t opcode = rexB ? code[1] : code[0];
  return opcode >= 0x58 && opcode <= 0x5F ? (opcode - 0x58) | (rexB ? 8 : 0) : -1;
}

// A register the instruction that just ran set to 0 was cleared, unless that instruction popped it
// back: a saved 0 coming back is no clearing of the host's value.
void NoteClearedRegisters(const greg_t* regs) {
  const int popped = PoppedRegister(reinterpret_cast<const std::uint8_t*>(watch.last));
  for (int n = 0; n < 16; n++) {
    const std::uint64_t value = Get(regs, n);
    if (value == 0 && value != watch.values[n] && n != popped) {
      watch.cleared |= 1U << n;
    }
    watch.values[n] = value;
  }
  watch.last = static_cast<std::uintptr_t>(regs[REG_RIP]);
}

// A TDG.VP.VMCALL: the register contract checked, the request answered, the host's values left in
// the registers it shares, and the routine watched until it returns.
void VmCall(Processor& cpu, greg_t* regs, std::uintptr_t rip, std::uint8_t length) {
  const std::string call = "TDG.VP.VMCALL at " + CodePlace(rip);
  if (Get(regs, 1) != kSharedRegisters) {
    cpu.Breach(Format("%s: RCX 0x%llx instead of 0xFFEC", call.c_str(), static_cast<unsigned long long>(Get(regs, 1))));
  }
  if (Get(regs, 10) != 0) {
    cpu.Breach(Format("%s: R10 0x%llx instead of 0 (a standard request)", call.c_str(),
                      static_cast<unsigned long long>(Get(regs, 10))));
  }
  for (const int n : kClearedBefore) {
    if (Get(regs, n) != 0) {
      cpu.Breach(Format("%s: %s not cleared before the call (0x%llx)", call.c_str(), kRegisterNames[n],
                        static_cast<unsigned long long>(Get(regs, n))));
    }
  }
  const UINT64 args[4] = {Get(regs, 12), Get(regs, 13), Get(regs, 14), Get(regs, 15)};
  UINT64 requestStatus = 0, result = 0;
  const UINT64 status = ArchTdVmCall(Get(regs, 11), args, &requestStatus, &result);
  for (const int n : kHostWritten) {
    Put(regs, n, kHostLeftover | static_cast<std::uint64_t>(n), 8);
  }
  Put(regs, 0, status, 8);
  Put(regs, 10, requestStatus, 8);
  Put(regs, 11, result, 8);
  watch = {true, Get(regs, 4), rip, 0, rip + length, {}, 0};
  // What the call leaves 0 (a status of success) holds nothing of the host's.
  for (int n = 0; n < 16; n++) {
    watch.values[n] = Get(regs, n);
    watch.cleared |= watch.values[n] == 0 ? 1U << n : 0;
  }
  regs[REG_EFL] |= kTrapFlag;
}

// One instruction of the watched routine has run; at its return the registers are checked.
void StepWatchedCall(Processor& cpu, greg_t* regs) {
  NoteClearedRegisters(regs);
  const auto* code = reinterpret_cast<const std::uint8_t*>(regs[REG_RIP]);
  const bool returns = code[0] == 0xC3 && Get(regs, 4) >= watch.stack;
  if (!returns && ++watch.steps < kMaxWatchedSteps) {
    return;
  }
  const std::string call = "TDG.VP.VMCALL at " + CodePlace(watch.site);
  if (!returns) {
    cpu.Breach(Format("%s: its routine did not return within %u instructions", call.c_str(), kMaxWatchedSteps));
  }
  for (const int n : kClearedAfter) {
    if ((watch.cleared & (1U << n)) == 0) {
      cpu.Breach(Format("%s: %s not cleared after the call", call.c_str(), kRegisterNames[n]));
    }
  }
  for (int n = 0; n < 16 && returns; n++) {
    if (Get(regs, n) == (kHostLeftover | static_cast<std::uint64_t>(n))) {
      cpu.Breach(
          Format("%s: %s still holds the host's value when its routine returns", call.c_str(), kRegisterNames[n]));
    }
  }
  watch.active = false;
  regs[REG_EFL] &= ~kTrapFlag;
}

// Carries out one decoded instruction; false when it is not one the platform answers.
bool Emulate(Processor& cpu, const Decoded& d, greg_t* regs, std::uintptr_t rip, std::uintptr_t faultAddress) {
  switch (d.op) {
    case Op::In:
    case Op::Out: {
      if (cpu.chipset == nullptr) {
        return false;
      }
      const auto port = static_cast<std::uint16_t>(d.immediate ? d.port : Get(regs, 2) & 0xFFFF);
      if (d.op == Op::In) {
        Put(regs, 0, cpu.chipset->In(port, d.size), d.size);
      } else {
        const std::uint64_t mask = d.size == 4 ? 0xFFFFFFFFULL : (1ULL << (d.size * 8)) - 1;
        cpu.chipset->Out(port, d.size, static_cast<std::uint32_t>(Get(regs, 0) & mask));
      }
      break;
    }
    case Op::Cli:
      cpu.interruptsEnabled = false;
      break;
    case Op::Sti:
      cpu.interruptsEnabled = true;
      break;
    case Op::Hlt:
      cpu.HandOver({HandOff::Kind::Halt, rip}, false);
      break;
    case Op::Pause:
      cpu.HandOver({HandOff::Kind::DeadLoop}, false);
      break;
    case Op::Pushf: {
      const std::uint64_t flags =
          (static_cast<std::uint64_t>(regs[REG_EFL]) & ~0x200ULL) | (cpu.interruptsEnabled ? 0x200ULL : 0);
      const std::uint64_t rsp = Get(regs, 4) - 8;
      std::memcpy(reinterpret_cast<void*>(rsp), &flags, 8);
      regs[REG_RSP] = static_cast<greg_t>(rsp);
      break;
    }
    case Op::Cpuid: {
      UINT32 out[4];
      ArchCpuid(static_cast<UINT32>(Get(regs, 0)), static_cast<UINT32>(Get(regs, 1)), out);
      const int order[4] = {0, 3, 1, 2};  // EAX, EBX, ECX, EDX
      for (int n = 0; n < 4; n++) {
        Put(regs, order[n], out[n], 4);
      }
      break;
    }
    case Op::Rdmsr: {
      const std::uint64_t value = ArchReadMsr(static_cast<UINT32>(Get(regs, 1)));
      Put(regs, 0, value, 4);
      Put(regs, 2, value >> 32, 4);
      break;
    }
    case Op::Wrmsr:
      ArchWriteMsr(static_cast<UINT32>(Get(regs, 1)), (Get(regs, 2) << 32) | (Get(regs, 0) & 0xFFFFFFFFULL));
      break;
    case Op::MovToCr:
      if (d.reg != 0 && d.reg != 3 && d.reg != 4) {
        return false;
      }
      cpu.WriteControl(d.reg, Get(regs, d.rm), true);
      break;
    case Op::MovFromSreg:
      if (d.reg != 1) {
        return false;  // only CS is listed; the other segment reads run as they are
      }
      Put(regs, d.rm, cpu.cs, d.size);
      break;
    case Op::MovToSreg:
      if (d.reg == 1 || d.reg > 5) {
        return false;
      }
      cpu.LoadSegment(d.reg, static_cast<std::uint16_t>(Get(regs, d.rm)));
      break;
    case Op::Sidt: {
      auto* target = reinterpret_cast<std::uint8_t*>(Address(d, regs, rip));
      std::memcpy(target, &cpu.Idtr.Limit, 2);
      std::memcpy(target + 2, &cpu.Idtr.Base, 8);
      break;
    }
    case Op::Lgdt:
    case Op::Lidt: {
      const auto* source = reinterpret_cast<const std::uint8_t*>(Address(d, regs, rip));
      IA32_DESCRIPTOR loaded{};
      std::memcpy(&loaded.Limit, source, 2);
      std::memcpy(&loaded.Base, source + 2, 8);
      (d.op == Op::Lgdt ? cpu.Gdtr : cpu.Idtr) = loaded;
      break;
    }
    case Op::TdCall:
      if (Get(regs, 0) == 0) {
        VmCall(cpu, regs, rip, d.length);
      } else {
        UINT64 results[6] = {};
        Put(regs, 0, ArchTdCall(Get(regs, 0), Get(regs, 1), Get(regs, 2), Get(regs, 8), results), 8);
        const int order[6] = {1, 2, 8, 9, 10, 11};
        for (int n = 0; n < 6; n++) {
          Put(regs, order[n], results[n], 8);
        }
      }
      break;
    case Op::FarReturn:
      // Sets RIP (and RSP) itself: no step over the instruction afterwards.
      return FarReturn(cpu, regs);
    case Op::Load:
    case Op::Store:
      // Only the xAPIC registers are device memory; every other address is plain memory.
      if ((faultAddress & ~0xFFFULL) != cpu.ApicPage()) {
        return false;
      }
      if (d.op == Op::Load) {
        Put(regs, d.reg, cpu.MmioRead(faultAddress, d.size), d.size);
      } else {
        cpu.MmioWrite(faultAddress, d.size, Get(regs, d.reg));
      }
      break;
    case Op::None:
      return false;
  }
  regs[REG_RIP] = static_cast<greg_t>(rip + d.length);
  return true;
}

// An image called an address that holds no code: an emulated component, or a hand-off out of it.
bool ForeignCall(Processor& cpu, greg_t* regs, std::uintptr_t target) {
  const std::uint64_t rsp = Get(regs, 4);
  std::uint64_t returnAddress;
  std::memcpy(&returnAddress, reinterpret_cast<const void*>(rsp), 8);
  std::uintptr_t base = 0;
  const char* name = nullptr;
  if (!PeImage::FindForSignal(returnAddress, &base, &name)) {
    return false;  // not a call made by an image
  }
  const HandOff call{HandOff::Kind::SwitchStack, target, Get(regs, 1), Get(regs, 2), rsp, 0};
  if (cpu.components.contains(target)) {
    pendingCall = call;
    regs[REG_RIP] = reinterpret_cast<greg_t>(&ComponentThunk);
    return true;
  }
  const bool returns = cpu.returningEntries.contains(target);
  cpu.HandOver(call, returns);
  if (returns) {
    regs[REG_RIP] = static_cast<greg_t>(returnAddress);
    regs[REG_RSP] = static_cast<greg_t>(rsp + 8);
  }
  return true;
}

const ArmedSite* SiteAt(std::uintptr_t address) {
  for (std::size_t n = 0; n < siteCount; n++) {
    if (sites[n].address == address) {
      return &sites[n];
    }
  }
  return nullptr;
}

void OnFault(int signal, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* const regs = uc->uc_mcontext.gregs;
  const auto rip = static_cast<std::uintptr_t>(regs[REG_RIP]);
  const auto faultAddress = reinterpret_cast<std::uintptr_t>(info->si_addr);
  Processor* const cpu = trapped;
  std::uintptr_t base = 0;
  const char* name = nullptr;
  bool handled = false;
  if (cpu != nullptr) {
    if (signal == SIGTRAP && info->si_code == TRAP_TRACE && watch.active) {
      StepWatchedCall(*cpu, regs);  // a step, not an instruction carried out for the image
      return;
    }
    cpu->deferEnd = true;
    if (signal == SIGTRAP) {
      // Not a step of the watch: not ours.
    } else if (const ArmedSite* site = SiteAt(rip)) {
      // An armed site: the HLT that stands where the instruction starts faulted (SIGSEGV; SIGILL
      // under memcheck, which does not know it).
      handled = Emulate(*cpu, Decode(site->original), regs, rip, 0);
    } else if (PeImage::FindForSignal(rip, &base, &name)) {
      handled = Emulate(*cpu, Decode(reinterpret_cast<const std::uint8_t*>(rip)), regs, rip, faultAddress);
    } else if (signal == SIGSEGV && faultAddress == rip) {
      handled = ForeignCall(*cpu, regs, rip);
    }
    cpu->deferEnd = false;
  }
  if (!handled) {
    // Not ours: the previous handler sees the same fault when the instruction runs again.
    sigaction(signal, PreviousFor(signal), nullptr);
    return;
  }
  emulated.fetch_add(1, std::memory_order_relaxed);
  if (cpu->EndPending()) {
    // Leave the handler first; the run ends from an ordinary call frame, stepping nothing.
    watch.active = false;
    regs[REG_EFL] &= ~kTrapFlag;
    regs[REG_RSP] = static_cast<greg_t>((Get(regs, 4) & ~0xFULL) - 8);
    regs[REG_RIP] = reinterpret_cast<greg_t>(&EndRunThunk);
  }
}

bool WriteCode(std::uintptr_t address, std::uint8_t byte) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  void* const start = reinterpret_cast<void*>(address & ~(page - 1));
  if (mprotect(start, page, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
    return false;
  }
  *reinterpret_cast<volatile std::uint8_t*>(address) = byte;
  return mprotect(start, page, PROT_READ | PROT_EXEC) == 0;
}

// Whether the instruction at offset of the image is one that user mode runs without a fault, and
// so one to arm: CPUID, SIDT, PAUSE, PUSHFQ and a read of CS.
bool ArmsAt(const PeImage& image, std::size_t offset) {
  std::uint8_t bytes[16] = {};
  std::memcpy(bytes, image.Base() + offset, std::min(sizeof bytes, image.Size() - offset));
  const Decoded d = Decode(bytes);
  return d.op == Op::Cpuid || d.op == Op::Sidt || d.op == Op::Pause || d.op == Op::Pushf ||
         (d.op == Op::MovFromSreg && d.reg == 1);
}

}  // namespace

std::string DecodeTrappedInstruction(const std::uint8_t* code) {
  static const char* const names[] = {"",      "in",    "out",   "cli",    "sti",    "hlt",           "pause",
                                      "pushf", "cpuid", "rdmsr", "wrmsr",  "mov cr", "mov from sreg", "mov to sreg",
                                      "sidt",  "lgdt",  "lidt",  "tdcall", "lretq",  "load",          "store"};
  const Decoded d = Decode(code);
  if (d.op == Op::None) {
    return "";
  }
  return Format("%s length %u size %u reg %u rm %u base %d index %d scale %u disp %lld%s",
                names[static_cast<int>(d.op)], d.length, d.size, d.reg, d.rm, d.base, d.index, d.scale,
                static_cast<long long>(d.disp), d.ripRelative ? " rip" : "");
}

InstructionTrap::InstructionTrap(Processor& cpu) {
  if (trapped != nullptr) {
    std::fprintf(stderr, "zema: only one InstructionTrap may be live at a time\n");
    std::abort();
  }
  trapped = &cpu;
  emulated = 0;
  siteCount = 0;
  watch = {};
  CatchSignal(SIGSEGV, OnFault, 0, &previousSegv);
  CatchSignal(SIGILL, OnFault, 0, &previousIll);
  CatchSignal(SIGTRAP, OnFault, 0, &previousTrap);
}

InstructionTrap::~InstructionTrap() {
  for (std::size_t n = 0; n < siteCount; n++) {
    std::uintptr_t base = 0;
    const char* name = nullptr;
    // An image unloaded before the trap took its sites with it.
    if (PeImage::FindForSignal(sites[n].address, &base, &name)) {
      WriteCode(sites[n].address, sites[n].original[0]);
    }
  }
  siteCount = 0;
  sigaction(SIGTRAP, &previousTrap, nullptr);
  sigaction(SIGILL, &previousIll, nullptr);
  sigaction(SIGSEGV, &previousSegv, nullptr);
  trapped = nullptr;
}

bool InstructionTrap::Arm(const PeImage& image, std::string* error) {
  bool sameCode = false;
  const Result<std::vector<PeRoutine>> routines = image.Routines(&sameCode);
  if (!routines) {
    *error =
        "the instruction trap finds the places to arm by the routines of the image's debug copy: " + routines.Message();
    return false;
  }
  for (const PeRoutine& routine : *routines) {
    const std::span<const std::uint8_t> code(image.Base() + routine.rva, routine.end - routine.rva);
    const RoutineInstructions walk = WalkRoutine(code);
    // Damaged code may decode to nothing: what the walk found before it is still armed.
    if (walk.undecodable && sameCode) {
      *error = Format("%s: the instruction at offset 0x%zx is not one the trap can step over", image.Name().c_str(),
                      static_cast<std::size_t>(routine.rva) + walk.end);
      return false;
    }
    for (const std::uint32_t start : walk.starts) {
      const std::size_t offset = std::size_t{routine.rva} + start;
      if (!ArmsAt(image, offset) || SiteAt(reinterpret_cast<std::uintptr_t>(image.Base() + offset)) != nullptr) {
        continue;
      }
      if (siteCount == kMaxSites) {
        *error = Format("%s: more than %zu sites to arm", image.Name().c_str(), kMaxSites);
        return false;
      }
      ArmedSite& site = sites[siteCount];
      site.address = reinterpret_cast<std::uintptr_t>(image.Base() + offset);
      std::memcpy(site.original, image.Base() + offset, std::min(sizeof site.original, image.Size() - offset));
      if (!WriteCode(site.address, InstructionTrap::kArmedByte)) {
        *error = Format("%s: cannot write its code page: %s", image.Name().c_str(), std::strerror(errno));
        return false;
      }
      siteCount++;
    }
  }
  return true;
}

std::vector<std::uint32_t> InstructionTrap::SitesOf(const PeImage& image) const {
  std::vector<std::uint32_t> offsets;
  for (std::size_t n = 0; n < siteCount; n++) {
    const auto base = reinterpret_cast<std::uintptr_t>(image.Base());
    if (sites[n].address >= base && sites[n].address - base < image.Size()) {
      offsets.push_back(static_cast<std::uint32_t>(sites[n].address - base));
    }
  }
  return offsets;
}

std::size_t InstructionTrap::ArmedSites() const { return siteCount; }

std::size_t InstructionTrap::Emulated() const { return emulated.load(std::memory_order_relaxed); }

}  // namespace zema
