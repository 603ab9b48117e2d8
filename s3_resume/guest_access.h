// Port, device-memory and MSR access that works in ordinary and in TDX guests, the local-APIC
// routines the resume sends its interrupts with, the interrupt flag and CPUID.
#pragma once

#include "support/uefi/base.h"

#define TDCALL_VP_VMCALL 0
#define TDCALL_VP_INFO 1
#define TDVMCALL_HLT 12
#define TDVMCALL_IO 30
#define TDVMCALL_RDMSR 31
#define TDVMCALL_MMIO 48

#define APIC_MODE_XAPIC 1
#define APIC_MODE_X2APIC 2

// A TDX module call; Results (six words: RCX, RDX, R8 to R11) are stored only on success.
UINT64 TdxModuleCall(UINT64 Leaf, UINT64 Arg1, UINT64 Arg2, UINT64 Arg3, UINT64* Results);
// A host request; nonzero when the call or the request failed. Result is stored only on success.
UINT64 TdxHostCall(UINT64 SubFunction, UINT64 Arg1, UINT64 Arg2, UINT64 Arg3, UINT64 Arg4, UINT64* Result);
// The shared-address bit of this TDX guest, or 0 when it cannot be learned.
UINT64 SharedGpaBit();

UINT8 PortIn8(UINT16 Port);
UINT16 PortIn16(UINT16 Port);
UINT32 PortIn32(UINT16 Port);
UINT8 PortOut8(UINT16 Port, UINT8 Value);
UINT32 PortOut32(UINT16 Port, UINT32 Value);
UINT32 MmioLoad32(UINT64 Address);
UINT32 MmioStore32(UINT64 Address, UINT32 Value);

BOOLEAN IsTdxByCpuid();
UINT64 MsrRead(UINT32 Index);

// Returns whether interrupts were enabled before.
BOOLEAN InterruptsOff();
VOID InterruptsRestore(BOOLEAN Enabled);

VOID CpuidQuery(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);
VOID CpuidQueryEx(UINT32 Leaf, UINT32 SubLeaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);

UINT64 LocalApicBase();
UINT32 LocalApicMode();
UINT32 OwnApicId();
VOID SendIpiRaw(UINT32 IcrLow, UINT32 ApicId);
