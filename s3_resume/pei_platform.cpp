// The PEI service shortcuts, status codes, HOB lookup, MM messages and chipset probing.
#include "s3_resume/pei_platform.h"

#include "s3_resume/arch/arch.h"
#include "s3_resume/guest_access.h"
#include "s3_resume/s3_records.h"
#include "support/hob_list.h"
#include "support/memory.h"
#include "support/pei_services.h"
#include "support/uefi/mm_access.h"
#include "support/uefi/mm_communication.h"
#include "support/uefi/status_code.h"

namespace {

constexpr UINT16 PCI_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_DATA_PORT = 0xCFC;

// A register location: the mechanism-1 address with the register's low two bits still in it.
constexpr UINT32 PciLocation(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  return 0x80000000U | Bus << 16 | Device << 11 | Function << 8 | Register;
}

struct PM_IO_BRIDGE {
  UINT16 HostBridgeId;
  UINT32 EnableAddress;
  UINT8 EnableBit;
  UINT32 BaseAddress;
  UINT32 BaseValue;
  UINT32 BaseKeptBits;
};

constexpr PM_IO_BRIDGE PmIoBridges[] = {
    {0x1237, PciLocation(0, 1, 3, 0x80), 0x01, PciLocation(0, 1, 3, 0x40), 0xB000, 0xFFFF003F},
    {0x29C0, PciLocation(0, 31, 0, 0x44), 0x80, PciLocation(0, 31, 0, 0x40), 0x600, 0xFFFF007F},
};

enum PCI_ACCESS { PciRead8, PciRead16, PciRead32, PciWrite8, PciWrite32 };

// One configuration access, bracketed so that interrupted code finds port 0xCF8 as it left it.
UINT32 PciConfig(PCI_ACCESS Access, UINT32 Location, UINT32 Value) {
  const BOOLEAN State = InterruptsOff();
  const UINT32 Saved = PortIn32(PCI_ADDRESS_PORT);
  PortOut32(PCI_ADDRESS_PORT, Location & ~3U);
  const UINT16 Port = static_cast<UINT16>(PCI_DATA_PORT + (Location & 3));
  UINT32 Result = 0;
  switch (Access) {
    case PciRead8:
      Result = PortIn8(Port);
      break;
    case PciRead16:
      Result = PortIn16(Port);
      break;
    case PciRead32:
      Result = PortIn32(Port);
      break;
    case PciWrite8:
      Result = PortOut8(Port, static_cast<UINT8>(Value));
      break;
    case PciWrite32:
      Result = PortOut32(Port, Value);
      break;
  }
  PortOut32(PCI_ADDRESS_PORT, Saved);
  InterruptsRestore(State);
  return Result;
}

PEI_SERVICES_POINTER Services() { return PeiServicesFromIdt(); }

}  // namespace

EFI_STATUS PeiInstallPpi(CONST EFI_PEI_PPI_DESCRIPTOR* Descriptor) {
  const PEI_SERVICES_POINTER PeiServices = Services();
  return (*PeiServices)->InstallPpi(PeiServices, Descriptor);
}

EFI_STATUS PeiLocatePpi(CONST EFI_GUID* Guid, VOID** Ppi) {
  const PEI_SERVICES_POINTER PeiServices = Services();
  return (*PeiServices)->LocatePpi(PeiServices, Guid, 0, nullptr, Ppi);
}

EFI_STATUS PeiGetHobList(VOID** HobList) {
  const PEI_SERVICES_POINTER PeiServices = Services();
  return (*PeiServices)->GetHobList(PeiServices, HobList);
}

EFI_STATUS PeiAllocatePool(UINTN Size, VOID** Buffer) {
  const PEI_SERVICES_POINTER PeiServices = Services();
  return (*PeiServices)->AllocatePool(PeiServices, Size, Buffer);
}

EFI_STATUS ReportResumeStatus(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  const UINT32 Kind = Type & EFI_STATUS_CODE_TYPE_MASK;
  if (Kind != EFI_PROGRESS_CODE && Kind != EFI_ERROR_CODE && Kind != EFI_DEBUG_CODE) {
    return EFI_UNSUPPORTED;
  }
  const PEI_SERVICES_POINTER PeiServices = Services();
  const EFI_STATUS Status =
      (*PeiServices)->ReportStatusCode(PeiServices, Type, Value, 0, &S3_RESUME_CALLER_ID, nullptr);
  // No listener yet is not a failure of the report.
  return Status == EFI_NOT_AVAILABLE_YET ? EFI_SUCCESS : Status;
}

const EFI_HOB_GENERIC_HEADER* FindFirstHob(UINT16 Type, CONST EFI_GUID* Name) {
  VOID* List = nullptr;
  if (EFI_ERROR(PeiGetHobList(&List)) || List == nullptr) {
    return nullptr;
  }
  return FindHob(Type, Name, List);
}

const EFI_HOB_GUID_TYPE* FindSmramHob() {
  const EFI_HOB_GENERIC_HEADER* Hob = FindFirstHob(EFI_HOB_TYPE_GUID_EXTENSION, &S3_RESUME_ANCHOR_GUID);
  // The anchor is only usable when it carries a whole SMRAM descriptor.
  if (Hob == nullptr || Hob->HobLength - sizeof(EFI_HOB_GUID_TYPE) < sizeof(EFI_SMRAM_DESCRIPTOR)) {
    return nullptr;
  }
  return reinterpret_cast<const EFI_HOB_GUID_TYPE*>(Hob);
}

EFI_STATUS SendMmSignal(CONST EFI_GUID* Guid) {
  EFI_PEI_MM_COMMUNICATION_PPI* Communication = nullptr;
  const EFI_STATUS Status = PeiLocatePpi(&EFI_PEI_MM_COMMUNICATION_PPI_GUID, reinterpret_cast<VOID**>(&Communication));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_MM_COMMUNICATE_HEADER Message;
  MemCopy(&Message.HeaderGuid, Guid, sizeof(EFI_GUID));
  Message.MessageLength = 0;
  UINTN Size = sizeof(Message);
  return Communication->Communicate(Communication, &Message, &Size);
}

VOID SwitchStackAndCall(UINT64 Entry, UINT64 Arg1, UINT64 Arg2, UINT64 NewStack) {
  ArchSwitchStackAndCall(Entry, Arg1, Arg2, NewStack);
}

VOID DeadLoop() {
  volatile UINTN Spin = 0;
  while (Spin == 0) {
    ArchPause();
  }
  __builtin_unreachable();
}

VOID EnablePmIoBlock() {
  const UINT32 HostBridgeId = PciConfig(PciRead16, PciLocation(0, 0, 0, 2), 0);
  const PM_IO_BRIDGE* Bridge = nullptr;
  for (const PM_IO_BRIDGE& Candidate : PmIoBridges) {
    if (Candidate.HostBridgeId == HostBridgeId) {
      Bridge = &Candidate;
    }
  }
  if (Bridge == nullptr) {
    return;
  }
  // An enabled block keeps the base it has.
  if ((PciConfig(PciRead8, Bridge->EnableAddress, 0) & Bridge->EnableBit) != 0) {
    return;
  }
  const UINT32 Base = PciConfig(PciRead32, Bridge->BaseAddress, 0);
  PciConfig(PciWrite32, Bridge->BaseAddress, (Base & Bridge->BaseKeptBits) | Bridge->BaseValue);
  const UINT32 Enable = PciConfig(PciRead8, Bridge->EnableAddress, 0);
  PciConfig(PciWrite8, Bridge->EnableAddress, Enable | Bridge->EnableBit);
}
