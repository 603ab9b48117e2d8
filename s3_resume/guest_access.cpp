// Guest-aware access: the guest type byte picks plain instructions or TDX host requests.
#include "s3_resume/guest_access.h"

#include "s3_resume/arch/arch.h"
#include "s3_resume/s3_records.h"

namespace {

UINT64 SharedGpaBitValue = 0;
BOOLEAN SharedGpaBitValid = FALSE;

constexpr UINT32 MSR_IA32_APIC_BASE = 0x1B;
constexpr UINT32 MSR_X2APIC_ID = 0x802;
constexpr UINT32 MSR_X2APIC_ICR = 0x830;
constexpr UINT32 APIC_ID_REGISTER = 0x20;
constexpr UINT32 APIC_ICR_LOW = 0x300;
constexpr UINT32 APIC_ICR_HIGH = 0x310;
constexpr UINT32 APIC_DELIVERY_PENDING = 1U << 12;
constexpr UINT64 XAPIC_FIXED_BASE = 0xFEE00000ULL;

// Read afresh on every access: earlier firmware owns the byte.
BOOLEAN IsTdxGuest() { return *reinterpret_cast<volatile const UINT8*>(GUEST_TYPE_BYTE_ADDRESS) == GUEST_TYPE_TDX; }

// A failed port or MSR request leaves nothing to answer with: the processor goes to the host.
VOID HaltOnFailure(UINT64 Failed) {
  if (Failed != 0) {
    TdxHostCall(TDVMCALL_HLT, 0, 0, 0, 0, nullptr);
  }
}

UINT32 PortIn(UINT16 Port, UINT32 Size) {
  if (IsTdxGuest()) {
    UINT64 Result = 0;
    HaltOnFailure(TdxHostCall(TDVMCALL_IO, Size, 0, Port, 0, &Result));
    return static_cast<UINT32>(Result);
  }
  switch (Size) {
    case 1:
      return ArchIoRead8(Port);
    case 2:
      return ArchIoRead16(Port);
    default:
      return ArchIoRead32(Port);
  }
}

VOID PortOut(UINT16 Port, UINT32 Size, UINT32 Value) {
  if (IsTdxGuest()) {
    HaltOnFailure(TdxHostCall(TDVMCALL_IO, Size, 1, Port, Value, nullptr));
    return;
  }
  if (Size == 1) {
    ArchIoWrite8(Port, static_cast<UINT8>(Value));
  } else {
    ArchIoWrite32(Port, Value);
  }
}

UINT32 ProcessorFamily() {
  UINT32 Eax = 0;
  CpuidQuery(1, &Eax, nullptr, nullptr, nullptr);
  return (Eax >> 8) & 0xF;
}

BOOLEAN IsEarlyFamily() {
  const UINT32 Family = ProcessorFamily();
  return Family == 4 || Family == 5;
}

// 0x808 to 0x827 whose bit is set in this constant are readable without the host in a TDX guest.
BOOLEAN IsDirectTdxMsr(UINT32 Index) {
  constexpr UINT32 DirectMask = 0xFFFFFF0DU;
  return Index >= 0x808 && Index <= 0x827 && ((DirectMask >> (Index - 0x808)) & 1) != 0;
}

VOID WaitWhileDeliveryPending(UINT64 Base) {
  while ((MmioLoad32(Base + APIC_ICR_LOW) & APIC_DELIVERY_PENDING) != 0) {
  }
}

}  // namespace

UINT64 TdxModuleCall(UINT64 Leaf, UINT64 Arg1, UINT64 Arg2, UINT64 Arg3, UINT64* Results) {
  UINT64 Out[6] = {};
  const UINT64 Status = ArchTdCall(Leaf, Arg1, Arg2, Arg3, Out);
  if (Status == 0 && Results != nullptr) {
    for (UINTN Index = 0; Index < 6; Index++) {
      Results[Index] = Out[Index];
    }
  }
  return Status;
}

UINT64 TdxHostCall(UINT64 SubFunction, UINT64 Arg1, UINT64 Arg2, UINT64 Arg3, UINT64 Arg4, UINT64* Result) {
  const UINT64 Args[4] = {Arg1, Arg2, Arg3, Arg4};
  UINT64 RequestStatus = 0;
  UINT64 Value = 0;
  const UINT64 Status = ArchTdVmCall(SubFunction, Args, &RequestStatus, &Value);
  if (Status != 0 || RequestStatus != 0) {
    return 1;
  }
  if (Result != nullptr) {
    *Result = Value;
  }
  return 0;
}

UINT64 SharedGpaBit() {
  if (SharedGpaBitValid) {
    return SharedGpaBitValue;
  }
  UINT64 Results[6] = {};
  if (TdxModuleCall(TDCALL_VP_INFO, 0, 0, 0, Results) != 0) {
    SharedGpaBitValid = FALSE;
    return 0;
  }
  const UINT64 Gpaw = Results[0] & 0x3F;
  // A width of 0 has no shared bit: addresses are used unchanged.
  SharedGpaBitValue = Gpaw == 0 ? 0 : 1ULL << (Gpaw - 1);
  SharedGpaBitValid = TRUE;
  return SharedGpaBitValue;
}

UINT8 PortIn8(UINT16 Port) { return static_cast<UINT8>(PortIn(Port, 1)); }
UINT16 PortIn16(UINT16 Port) { return static_cast<UINT16>(PortIn(Port, 2)); }
UINT32 PortIn32(UINT16 Port) { return PortIn(Port, 4); }

UINT8 PortOut8(UINT16 Port, UINT8 Value) {
  PortOut(Port, 1, Value);
  return Value;
}

UINT32 PortOut32(UINT16 Port, UINT32 Value) {
  PortOut(Port, 4, Value);
  return Value;
}

UINT32 MmioLoad32(UINT64 Address) {
  if (IsTdxGuest()) {
    UINT64 Result = 0;
    if (TdxHostCall(TDVMCALL_MMIO, 4, 0, Address | SharedGpaBit(), 0, &Result) == 0) {
      return static_cast<UINT32>(Result);
    }
    return static_cast<UINT32>(ArchMmioRead64(Address));
  }
  return ArchMmioRead32(Address);
}

UINT32 MmioStore32(UINT64 Address, UINT32 Value) {
  if (!IsTdxGuest() || TdxHostCall(TDVMCALL_MMIO, 4, 1, Address | SharedGpaBit(), Value, nullptr) != 0) {
    ArchMmioWrite32(Address, Value);
  }
  return Value;
}

BOOLEAN IsTdxByCpuid() {
  UINT32 MaxLeaf = 0, Ebx = 0, Ecx = 0, Edx = 0;
  CpuidQuery(0, &MaxLeaf, &Ebx, &Ecx, &Edx);
  // "Genu" "ineI" "ntel" in EBX, EDX, ECX.
  if (Ebx != 0x756E6547U || Edx != 0x49656E69U || Ecx != 0x6C65746EU) {
    return FALSE;
  }
  UINT32 Features = 0;
  CpuidQuery(1, nullptr, nullptr, &Features, nullptr);
  if ((Features & (1U << 31)) == 0 || MaxLeaf < 0x21) {
    return FALSE;
  }
  CpuidQueryEx(0x21, 0, nullptr, &Ebx, &Ecx, &Edx);
  // "Inte" "lTDX" "    ".
  return Ebx == 0x65746E49U && Edx == 0x5844546CU && Ecx == 0x20202020U;
}

UINT64 MsrRead(UINT32 Index) {
  if (IsTdxByCpuid() && !IsDirectTdxMsr(Index)) {
    UINT64 Result = 0;
    HaltOnFailure(TdxHostCall(TDVMCALL_RDMSR, Index, 0, 0, 0, &Result));
    return Result;
  }
  return ArchReadMsr(Index);
}

BOOLEAN InterruptsOff() {
  const BOOLEAN Enabled = ArchInterruptsEnabled();
  ArchDisableInterrupts();
  return Enabled;
}

VOID InterruptsRestore(BOOLEAN Enabled) {
  if (Enabled) {
    ArchEnableInterrupts();
  } else {
    ArchDisableInterrupts();
  }
}

VOID CpuidQuery(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  CpuidQueryEx(Leaf, Leaf, Eax, Ebx, Ecx, Edx);
}

VOID CpuidQueryEx(UINT32 Leaf, UINT32 SubLeaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  UINT32 Regs[4] = {};
  ArchCpuid(Leaf, SubLeaf, Regs);
  UINT32* const Outputs[4] = {Eax, Ebx, Ecx, Edx};
  for (UINTN Index = 0; Index < 4; Index++) {
    if (Outputs[Index] != nullptr) {
      *Outputs[Index] = Regs[Index];
    }
  }
}

UINT64 LocalApicBase() {
  if (IsEarlyFamily()) {
    return XAPIC_FIXED_BASE;
  }
  return MsrRead(MSR_IA32_APIC_BASE) & ~0xFFFULL;
}

UINT32 LocalApicMode() {
  if (IsEarlyFamily()) {
    return APIC_MODE_XAPIC;
  }
  return (MsrRead(MSR_IA32_APIC_BASE) & (1ULL << 10)) != 0 ? APIC_MODE_X2APIC : APIC_MODE_XAPIC;
}

UINT32 OwnApicId() {
  if (LocalApicMode() == APIC_MODE_X2APIC) {
    return static_cast<UINT32>(MsrRead(MSR_X2APIC_ID));
  }
  const UINT32 Register = MmioLoad32(LocalApicBase() + APIC_ID_REGISTER);
  UINT32 MaxLeaf = 0;
  CpuidQuery(0, &MaxLeaf, nullptr, nullptr, nullptr);
  if (MaxLeaf >= 0x0B) {
    UINT32 Ebx = 0, Edx = 0;
    CpuidQueryEx(0x0B, 0, nullptr, &Ebx, nullptr, &Edx);
    // An identifier beyond 8 bits is only told by the topology leaf.
    if ((Ebx & 0xFFFF) != 0 && Edx > 0xFF) {
      return Edx;
    }
  }
  return Register >> 24;
}

VOID SendIpiRaw(UINT32 IcrLow, UINT32 ApicId) {
  if (LocalApicMode() == APIC_MODE_X2APIC) {
    ArchWriteMsr(MSR_X2APIC_ICR, (static_cast<UINT64>(ApicId) << 32) | IcrLow);
    return;
  }
  const BOOLEAN State = InterruptsOff();
  const UINT64 Base = LocalApicBase();
  const UINT32 Saved = MmioLoad32(Base + APIC_ICR_HIGH);
  WaitWhileDeliveryPending(Base);
  MmioStore32(Base + APIC_ICR_HIGH, ApicId << 24);
  MmioStore32(Base + APIC_ICR_LOW, IcrLow);
  WaitWhileDeliveryPending(Base);
  MmioStore32(Base + APIC_ICR_HIGH, Saved);
  InterruptsRestore(State);
}
