// The resume module's frame: the PEI service shortcuts found through the IDT, status codes,
// the SMRAM anchor HOB, MM messages, stack switches, the dead loop and the chipset probing.
#pragma once

#include "support/uefi/hob.h"
#include "support/uefi/pei.h"

EFI_STATUS PeiInstallPpi(CONST EFI_PEI_PPI_DESCRIPTOR* Descriptor);
EFI_STATUS PeiLocatePpi(CONST EFI_GUID* Guid, VOID** Ppi);
EFI_STATUS PeiGetHobList(VOID** HobList);
EFI_STATUS PeiAllocatePool(UINTN Size, VOID** Buffer);

// Reports one status code under the module's caller id; only progress, error and debug types.
EFI_STATUS ReportResumeStatus(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value);
// The first HOB of Type (and, when Name is given, of that GUID name), or nothing.
const EFI_HOB_GENERIC_HEADER* FindFirstHob(UINT16 Type, CONST EFI_GUID* Name);
// The first GUID HOB named S3_RESUME_ANCHOR_GUID, or nothing.
const EFI_HOB_GUID_TYPE* FindSmramHob();
// Sends an MM message made of the GUID header alone.
EFI_STATUS SendMmSignal(CONST EFI_GUID* Guid);
// Calls Entry(Arg1, Arg2) on NewStack; does not come back unless Entry returns.
VOID SwitchStackAndCall(UINT64 Entry, UINT64 Arg1, UINT64 Arg2, UINT64 NewStack);
[[noreturn]] VOID DeadLoop();
// Enables the chipset's power-management I/O block at its fixed base.
VOID EnablePmIoBlock();
