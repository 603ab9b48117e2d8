// The S3 resume flow: restore, page tables, SMM resume, boot script, waking vector.
#include "s3_resume/resume_flow.h"

#include "s3_resume/arch/arch.h"
#include "s3_resume/guest_access.h"
#include "s3_resume/page_tables.h"
#include "s3_resume/pei_platform.h"
#include "s3_resume/s3_records.h"
#include "s3_resume/saved_data.h"
#include "support/uefi/acpi_facs.h"
#include "support/uefi/mm_access.h"
#include "support/uefi/status_code.h"

extern CONST EFI_PEI_PPI_DESCRIPTOR SmmReadyPpiDescriptor;
extern CONST EFI_PEI_PPI_DESCRIPTOR BootScriptDonePpiDescriptor;
extern CONST EFI_PEI_PPI_DESCRIPTOR EndOfPeiPpiDescriptor;

namespace {

constexpr EFI_STATUS_CODE_TYPE ERROR_MAJOR = EFI_ERROR_CODE | EFI_ERROR_MAJOR;
constexpr EFI_STATUS_CODE_TYPE ERROR_MINOR = EFI_ERROR_CODE | EFI_ERROR_MINOR;
constexpr UINT16 RESUME_CODE32_SELECTOR = 0x10;
constexpr UINT16 RESUME_DATA_SELECTOR = 0x18;
constexpr UINT32 SMI_ALL_EXCLUDING_SELF = 0x000C4200;
constexpr UINT32 SMI_TO_DESTINATION = 0x00004200;

// Descriptors the processor may mark accessed, so the table lives in writable data.
alignas(16) UINT64 ResumeGdt[9] = {
    0,
    0,
    0x00CF9B000000FFFFULL,
    0x00CF93000000FFFFULL,
    0,
    0x008F9B000000FFFFULL,
    0x008F93000000FFFFULL,
    0x00AF9B000000FFFFULL,
    0,
};
static_assert(sizeof(ResumeGdt) == 0x48);

// A stack top inside the caller's frame, for the next component to continue on.
struct FRAME_STACK {
  alignas(16) UINT8 Bytes[64];
  UINT64 Top() { return reinterpret_cast<UINT64>(Bytes + sizeof(Bytes)); }
};

// Calls one region member for index 0, 1, 2, ... until a call fails.
VOID ForEachRegion(EFI_PEI_MM_ACCESS_PPI* Access, EFI_PEI_MM_REGION_CALL EFI_PEI_MM_ACCESS_PPI::*Member) {
  EFI_PEI_SERVICES** const Services = const_cast<EFI_PEI_SERVICES**>(PeiServicesFromIdt());
  for (UINTN Index = 0; !EFI_ERROR((Access->*Member)(Services, Access, Index)); Index++) {
  }
}

EFI_PEI_MM_ACCESS_PPI* LocateMmAccess() {
  EFI_PEI_MM_ACCESS_PPI* Access = nullptr;
  if (EFI_ERROR(PeiLocatePpi(&EFI_PEI_MM_ACCESS_PPI_GUID, reinterpret_cast<VOID**>(&Access)))) {
    return nullptr;
  }
  return Access;
}

[[noreturn]] VOID FailResume(EFI_STATUS_CODE_VALUE Value) {
  ReportResumeStatus(ERROR_MAJOR, Value);
  DeadLoop();
}

const EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE* FacsOf(const S3_CONTEXT& Context) {
  if (Context.FacsAddress == 0) {
    return nullptr;
  }
  const auto* Facs = reinterpret_cast<const EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE*>(Context.FacsAddress);
  return Facs->Signature == EFI_ACPI_FACS_SIGNATURE ? Facs : nullptr;
}

// The operating system asked to be woken in 64-bit mode and the firmware offers it.
BOOLEAN Is64BitWake(const EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE* Facs) {
  return Facs != nullptr && Facs->XFirmwareWakingVector != 0 && Facs->Version == 2 &&
         (Facs->Flags & EFI_ACPI_FACS_64BIT_WAKE_SUPPORTED_F) != 0 &&
         (Facs->OspmFlags & EFI_ACPI_OSPM_64BIT_WAKE_F) != 0;
}

}  // namespace

EFI_STATUS EFIAPI S3RestoreConfig2(EFI_PEI_S3_RESUME2_PPI*) {
  UINT64 ContextAddress = 0;
  UINT32 Size = sizeof(ContextAddress);
  const EFI_STATUS AnchorStatus = RestoreSavedData(&S3_RESUME_ANCHOR_GUID, &ContextAddress, &Size);
  RestoreSavedData(&S3_CONTEXT_SAVE_GUID, nullptr, nullptr);
  UINT64 ExecutorAddress = 0;
  Size = sizeof(ExecutorAddress);
  const EFI_STATUS ExecutorStatus = RestoreSavedData(&EXECUTOR_RECORD_SAVE_GUID, &ExecutorAddress, &Size);
  RestoreSavedData(&EXECUTOR_IMAGE_SAVE_GUID, nullptr, nullptr);
  RestoreAllInPlace();
  // Without these two addresses every later step would work on address 0, and without an
  // executor entry the boot-script stage would call address 0.
  if (EFI_ERROR(AnchorStatus) || EFI_ERROR(ExecutorStatus) || ContextAddress == 0 || ExecutorAddress == 0 ||
      reinterpret_cast<const EXECUTOR_RECORD*>(ExecutorAddress)->ExecutorEntry == 0) {
    FailResume(EFI_SW_PEI_EC_S3_RESUME_FAILED);
  }

  const auto* Context = reinterpret_cast<const S3_CONTEXT*>(ContextAddress);
  BuildResumePageTables(Context->PageTableArea, Is64BitWake(FacsOf(*Context)));

  const EFI_HOB_GUID_TYPE* SmramHob = FindSmramHob();
  if (SmramHob != nullptr) {
    EFI_PEI_MM_ACCESS_PPI* Access = LocateMmAccess();
    if (Access != nullptr) {
      ForEachRegion(Access, &EFI_PEI_MM_ACCESS_PPI::Open);
    }
    const auto* Smram = reinterpret_cast<const EFI_SMRAM_DESCRIPTOR*>(SmramHob + 1);
    auto* Record = reinterpret_cast<SMM_RESUME_RECORD*>(Smram->CpuStart);
    FRAME_STACK Frame;
    Record->CodeSelector = ArchReadCs();
    Record->ContinueAt = reinterpret_cast<UINT64>(&RunBootScriptStage);
    Record->ContinueArg1 = ContextAddress;
    Record->ContinueArg2 = ExecutorAddress;
    Record->ContinueStack = Frame.Top();
    if (Record->Signature == SMM_RESUME_SIGNATURE) {
      SwitchStackAndCall(Record->SmmEntry, ContextAddress, 0, Record->SmmStackBase + Record->SmmStackSize);
      // The SMM code continues through ContinueAt; coming back here is outside its contract.
      DeadLoop();
    }
  }
  RunBootScriptStage(ContextAddress, ExecutorAddress);
  return EFI_SUCCESS;
}

VOID EFIAPI RunBootScriptStage(UINT64 ContextAddress, UINT64 ExecutorAddress) {
  const auto* Context = reinterpret_cast<const S3_CONTEXT*>(ContextAddress);
  const auto* Executor = reinterpret_cast<const EXECUTOR_RECORD*>(ExecutorAddress);
  if (FindSmramHob() != nullptr) {
    SendIpiRaw(SMI_ALL_EXCLUDING_SELF, 0);
    SendIpiRaw(SMI_TO_DESTINATION, OwnApicId());
    EFI_PEI_MM_ACCESS_PPI* Access = LocateMmAccess();
    if (Access != nullptr) {
      ForEachRegion(Access, &EFI_PEI_MM_ACCESS_PPI::Close);
      ForEachRegion(Access, &EFI_PEI_MM_ACCESS_PPI::Lock);
    }
    PeiInstallPpi(&SmmReadyPpiDescriptor);
    SendMmSignal(&S3_SMM_READY_GUID);
  }

  ArchWriteCr3(Context->PageTableArea);
  const IA32_DESCRIPTOR Gdtr = {sizeof(ResumeGdt) - 1, reinterpret_cast<UINTN>(ResumeGdt)};
  const BOOLEAN State = InterruptsOff();
  ArchLoadGdt(&Gdtr);
  ArchLoadDataSegments(RESUME_DATA_SELECTOR);
  InterruptsRestore(State);

  RESUME_RECORD* Record = nullptr;
  if (EFI_ERROR(PeiAllocatePool(sizeof(RESUME_RECORD), reinterpret_cast<VOID**>(&Record))) || Record == nullptr) {
    FailResume(EFI_SW_PEI_EC_S3_RESUME_FAILED);
  }
  FRAME_STACK Frame;
  IA32_DESCRIPTOR Idtr;
  ArchReadIdtr(&Idtr);
  Record->CodeSelector = RESUME_CODE32_SELECTOR;
  Record->ContinueAt = reinterpret_cast<UINT64>(&EnterWakingVector);
  Record->ContinueStack = Frame.Top();
  Record->SavedIdtrLimit = Idtr.Limit;
  Record->SavedIdtrBase = Idtr.Base;

  ReportResumeStatus(EFI_PROGRESS_CODE, EFI_SW_PEI_PC_S3_BOOT_SCRIPT);
  SwitchStackAndCall(Executor->ExecutorEntry, ContextAddress, reinterpret_cast<UINT64>(Record),
                     Context->ScriptStackBase + Context->ScriptStackSize);
  DeadLoop();
}

VOID EFIAPI EnterWakingVector(UINT64 ContextAddress, UINT64 RecordAddress) {
  const auto* Context = reinterpret_cast<const S3_CONTEXT*>(ContextAddress);
  const auto* Record = reinterpret_cast<const RESUME_RECORD*>(RecordAddress);
  const IA32_DESCRIPTOR Idtr = {Record->SavedIdtrLimit, Record->SavedIdtrBase};
  ArchWriteIdtr(&Idtr);
  if (Record->ScriptStatus != 0) {
    ReportResumeStatus(ERROR_MINOR, EFI_SW_PEI_EC_S3_BOOT_SCRIPT_ERROR);
  }
  PeiInstallPpi(&BootScriptDonePpiDescriptor);

  const EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE* Facs = FacsOf(*Context);
  if (Facs == nullptr || (Facs->FirmwareWakingVector == 0 && Facs->XFirmwareWakingVector == 0)) {
    FailResume(EFI_SW_PEI_EC_S3_OS_WAKE_ERROR);
  }
  PeiInstallPpi(&EndOfPeiPpiDescriptor);
  SendMmSignal(&S3_RESUME_END_GUID);
  ReportResumeStatus(EFI_PROGRESS_CODE, EFI_SW_PEI_PC_OS_WAKE);

  FRAME_STACK Frame;
  if (Is64BitWake(Facs)) {
    SwitchStackAndCall(Facs->XFirmwareWakingVector, 0, 0, Frame.Top());
  } else if (Facs->XFirmwareWakingVector != 0) {
    ArchCallIn32BitMode(RESUME_CODE32_SELECTOR, static_cast<UINT32>(Facs->XFirmwareWakingVector), 0, 0,
                        static_cast<UINT32>(Frame.Top()));
  } else if (Record->RealModeJump != 0) {
    // Without the executor's routine there is no way into real mode: treated as a return.
    reinterpret_cast<REAL_MODE_JUMP>(Record->RealModeJump)(Facs->FirmwareWakingVector, 0);
  }
  FailResume(EFI_SW_PEI_EC_S3_OS_WAKE_ERROR);
}

CONST EFI_PEI_S3_RESUME2_PPI S3Resume2Ppi = {
    .S3RestoreConfig2 = S3RestoreConfig2,
};

CONST EFI_PEI_PPI_DESCRIPTOR S3Resume2PpiDescriptor = {
    .Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    .Guid = &EFI_PEI_S3_RESUME2_PPI_GUID,
    .Ppi = const_cast<EFI_PEI_S3_RESUME2_PPI*>(&S3Resume2Ppi),
};
CONST EFI_PEI_PPI_DESCRIPTOR SmmReadyPpiDescriptor = {
    .Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    .Guid = &S3_SMM_READY_GUID,
    .Ppi = nullptr,
};
CONST EFI_PEI_PPI_DESCRIPTOR BootScriptDonePpiDescriptor = {
    .Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    .Guid = &BOOT_SCRIPT_DONE_GUID,
    .Ppi = nullptr,
};
CONST EFI_PEI_PPI_DESCRIPTOR EndOfPeiPpiDescriptor = {
    .Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    .Guid = &EFI_PEI_END_OF_PEI_PHASE_PPI_GUID,
    .Ppi = nullptr,
};
