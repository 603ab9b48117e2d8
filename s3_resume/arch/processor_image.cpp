// The processor seam in the image build: the instructions themselves.
#include "s3_resume/arch/arch.h"
#include "support/memory.h"

extern "C" {

VOID ArchReadIdtr(IA32_DESCRIPTOR* Idtr) { __asm__ __volatile__("sidt %0" : "=m"(*Idtr)); }

VOID ArchCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Regs[4]) {
  __asm__ __volatile__("cpuid" : "=a"(Regs[0]), "=b"(Regs[1]), "=c"(Regs[2]), "=d"(Regs[3]) : "a"(Leaf), "c"(SubLeaf));
}

UINT8 ArchIoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT16 ArchIoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT32 ArchIoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID ArchIoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

VOID ArchIoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %1" : : "a"(Value), "Nd"(Port)); }

UINT32 ArchMmioRead32(UINT64 Address) { return *reinterpret_cast<volatile const UINT32*>(Address); }

UINT64 ArchMmioRead64(UINT64 Address) { return *reinterpret_cast<volatile const UINT64*>(Address); }

VOID ArchMmioWrite32(UINT64 Address, UINT32 Value) { *reinterpret_cast<volatile UINT32*>(Address) = Value; }

UINT64 ArchReadMsr(UINT32 Index) {
  UINT32 Low, High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return static_cast<UINT64>(High) << 32 | Low;
}

VOID ArchWriteMsr(UINT32 Index, UINT64 Value) {
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"(static_cast<UINT32>(Value)), "d"(static_cast<UINT32>(Value >> 32)));
}

UINT64 ArchTdCall(UINT64 Leaf, UINT64 Rcx, UINT64 Rdx, UINT64 R8, UINT64 Results[6]) {
  register UINT64 RegR8 __asm__("r8") = R8;
  register UINT64 RegR9 __asm__("r9");
  register UINT64 RegR10 __asm__("r10");
  register UINT64 RegR11 __asm__("r11");
  UINT64 Rax = Leaf;
  __asm__ __volatile__(".byte 0x66, 0x0f, 0x01, 0xcc"  // tdcall
                       : "+a"(Rax), "+c"(Rcx), "+d"(Rdx), "+r"(RegR8), "=r"(RegR9), "=r"(RegR10), "=r"(RegR11)
                       :
                       : "memory");
  Results[0] = Rcx;
  Results[1] = Rdx;
  Results[2] = RegR8;
  Results[3] = RegR9;
  Results[4] = RegR10;
  Results[5] = RegR11;
  return Rax;
}

// RCX = SubFunction, RDX = Args, R8 = RequestStatus, R9 = Result. Every register shared with the
// host is cleared before the call and the volatile ones after it, so nothing leaks either way.
__attribute__((naked)) UINT64 ArchTdVmCall(UINT64, const UINT64*, UINT64*, UINT64*) {
  __asm__ __volatile__(
      "push %rbx\n push %rbp\n push %rsi\n push %rdi\n push %r12\n push %r13\n push %r14\n push %r15\n"
      "push %r8\n push %r9\n"
      "mov %rcx, %r11\n"
      "mov 0(%rdx), %r12\n mov 8(%rdx), %r13\n mov 16(%rdx), %r14\n mov 24(%rdx), %r15\n"
      "xor %eax, %eax\n mov $0xFFEC, %ecx\n xor %r10d, %r10d\n"
      "xor %ebx, %ebx\n xor %ebp, %ebp\n xor %esi, %esi\n xor %edi, %edi\n xor %edx, %edx\n"
      "xor %r8d, %r8d\n xor %r9d, %r9d\n"
      ".byte 0x66, 0x0f, 0x01, 0xcc\n"
      "pop %r9\n pop %r8\n mov %r10, (%r8)\n mov %r11, (%r9)\n"
      "xor %ebx, %ebx\n xor %esi, %esi\n xor %edi, %edi\n xor %ecx, %ecx\n xor %edx, %edx\n"
      "xor %r8d, %r8d\n xor %r9d, %r9d\n xor %r10d, %r10d\n xor %r11d, %r11d\n"
      "pop %r15\n pop %r14\n pop %r13\n pop %r12\n pop %rdi\n pop %rsi\n pop %rbp\n pop %rbx\n"
      "ret\n");
}

BOOLEAN ArchInterruptsEnabled() {
  UINT64 Flags;
  __asm__ __volatile__("pushfq\n popq %0" : "=r"(Flags));
  return static_cast<BOOLEAN>((Flags >> 9) & 1);
}

VOID ArchDisableInterrupts() { __asm__ __volatile__("cli" ::: "memory"); }
VOID ArchEnableInterrupts() { __asm__ __volatile__("sti" ::: "memory"); }
VOID ArchPause() { __asm__ __volatile__("pause"); }

VOID ArchWriteIdtr(const IA32_DESCRIPTOR* Idtr) { __asm__ __volatile__("lidt %0" : : "m"(*Idtr)); }
VOID ArchLoadGdt(const IA32_DESCRIPTOR* Gdtr) { __asm__ __volatile__("lgdt %0" : : "m"(*Gdtr)); }

VOID ArchLoadDataSegments(UINT16 Selector) {
  __asm__ __volatile__("mov %0, %%ds\n mov %0, %%es\n mov %0, %%fs\n mov %0, %%gs\n mov %0, %%ss" : : "r"(Selector));
}

UINT16 ArchReadCs() {
  UINT16 Selector;
  __asm__ __volatile__("mov %%cs, %0" : "=r"(Selector));
  return Selector;
}

VOID ArchWriteCr3(UINT64 Value) { __asm__ __volatile__("mov %0, %%cr3" : : "r"(Value) : "memory"); }

// RCX = Entry, RDX = Arg1, R8 = Arg2, R9 = NewStack. RBP (callee-saved) keeps the old stack so
// that an entry that returns comes back to the caller.
__attribute__((naked)) VOID ArchSwitchStackAndCall(UINT64, UINT64, UINT64, UINT64) {
  __asm__ __volatile__(
      "push %rbp\n mov %rsp, %rbp\n"
      "mov %rcx, %rax\n mov %rdx, %rcx\n mov %r8, %rdx\n"
      "lea -32(%r9), %rsp\n and $-16, %rsp\n"
      "call *%rax\n"
      "mov %rbp, %rsp\n pop %rbp\n ret\n");
}

}  // extern "C"

namespace {

// 32-bit code, run in compatibility mode at the stub's address with ESI = Arg1, EDI = Arg2 and
// EBX = Entry: paging off, EFER.LME off, CR4.PAE off, then Entry(Arg1, Arg2); HLT if it returns.
const UINT8 CallIn32BitStub[40] = {
    0x0F, 0x20, 0xC0,              // mov eax, cr0
    0x0F, 0xBA, 0xF0, 0x1F,        // btr eax, 31
    0x0F, 0x22, 0xC0,              // mov cr0, eax
    0xB9, 0x80, 0x00, 0x00, 0xC0,  // mov ecx, 0xC0000080
    0x0F, 0x32,                    // rdmsr
    0x0F, 0xBA, 0xF0, 0x08,        // btr eax, 8
    0x0F, 0x30,                    // wrmsr
    0x0F, 0x20, 0xE0,              // mov eax, cr4
    0x0F, 0xBA, 0xF0, 0x05,        // btr eax, 5
    0x0F, 0x22, 0xE0,              // mov cr4, eax
    0x57,                          // push edi
    0x56,                          // push esi
    0xFF, 0xD3,                    // call ebx
    0xF4,                          // hlt
    0xEB, 0xFD,                    // jmp back to hlt
};

}  // namespace

extern "C" VOID ArchCallIn32BitMode(UINT16 CodeSelector, UINT32 Entry, UINT32 Arg1, UINT32 Arg2, UINT32 NewStack) {
  ArchDisableInterrupts();
  UINT8* const Stub = reinterpret_cast<UINT8*>(static_cast<UINT64>(NewStack) - sizeof(CallIn32BitStub));
  MemCopy(Stub, CallIn32BitStub, sizeof(CallIn32BitStub));
  // A far return into the 32-bit code selector leaves 64-bit mode at the stub, with the stack
  // pointer 4 bytes below the stub as the 32-bit hand-off contract places it.
  __asm__ __volatile__("lea -4(%0), %%rsp\n pushq %1\n pushq %0\n lretq"
                       :
                       : "r"(reinterpret_cast<UINT64>(Stub)), "r"(static_cast<UINT64>(CodeSelector)),
                         "b"(static_cast<UINT64>(Entry)), "S"(static_cast<UINT64>(Arg1)), "D"(static_cast<UINT64>(Arg2))
                       : "memory");
  __builtin_unreachable();
}
