// The processor seam of the resume module: every instruction the module needs that C++ cannot say.
// The image build implements it with inline assembly (processor_image.cpp); the host build links
// the emulated processor and chipset instead.
#pragma once

#include "support/pei_services.h"

extern "C" {

// CPUID with EAX = Leaf and ECX = SubLeaf; Regs receives EAX, EBX, ECX, EDX.
VOID ArchCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Regs[4]);

UINT8 ArchIoRead8(UINT16 Port);
UINT16 ArchIoRead16(UINT16 Port);
UINT32 ArchIoRead32(UINT16 Port);
VOID ArchIoWrite8(UINT16 Port, UINT8 Value);
VOID ArchIoWrite32(UINT16 Port, UINT32 Value);

// Device-memory loads and stores at physical addresses (volatile, exactly the width named).
UINT32 ArchMmioRead32(UINT64 Address);
UINT64 ArchMmioRead64(UINT64 Address);
VOID ArchMmioWrite32(UINT64 Address, UINT32 Value);

UINT64 ArchReadMsr(UINT32 Index);
VOID ArchWriteMsr(UINT32 Index, UINT64 Value);

// TDCALL with RAX = Leaf, RCX, RDX, R8 as given; Results receives RCX, RDX, R8, R9, R10, R11.
UINT64 ArchTdCall(UINT64 Leaf, UINT64 Rcx, UINT64 Rdx, UINT64 R8, UINT64 Results[6]);
// TDG.VP.VMCALL standard request: R11 = SubFunction, R12 to R15 = Args. Returns RAX; stores R10
// (the request status) and R11 (the result).
UINT64 ArchTdVmCall(UINT64 SubFunction, const UINT64 Args[4], UINT64* RequestStatus, UINT64* Result);

// RFLAGS.IF as 0 or 1.
BOOLEAN ArchInterruptsEnabled();
VOID ArchDisableInterrupts();
VOID ArchEnableInterrupts();
VOID ArchPause();

VOID ArchWriteIdtr(const IA32_DESCRIPTOR* Idtr);
VOID ArchLoadGdt(const IA32_DESCRIPTOR* Gdtr);
// Loads DS, ES, FS, GS and SS with Selector.
VOID ArchLoadDataSegments(UINT16 Selector);
UINT16 ArchReadCs();
VOID ArchWriteCr3(UINT64 Value);

typedef VOID(EFIAPI* ARCH_STACK_ENTRY)(UINT64 Arg1, UINT64 Arg2);
// Calls Entry(Arg1, Arg2) on the stack whose top is NewStack (with the 32-byte home area below it).
// Returns only if Entry does.
VOID ArchSwitchStackAndCall(UINT64 Entry, UINT64 Arg1, UINT64 Arg2, UINT64 NewStack);
// Leaves long mode through CodeSelector and calls the 32-bit Entry(Arg1, Arg2) with a stack
// just below NewStack. Never returns.
[[noreturn]] VOID ArchCallIn32BitMode(UINT16 CodeSelector, UINT32 Entry, UINT32 Arg1, UINT32 Arg2, UINT32 NewStack);
}
