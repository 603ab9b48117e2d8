// The S3 resume flow: three stages on three stacks, each handing the next a record.
#pragma once

#include "support/uefi/s3_resume2.h"

extern "C" {
// The member of EFI_PEI_S3_RESUME2_PPI; does not return when the resume proceeds.
EFI_STATUS EFIAPI S3RestoreConfig2(EFI_PEI_S3_RESUME2_PPI* This);
// Second stage: closes SMRAM, switches CR3 and GDT, enters the boot-script executor.
VOID EFIAPI RunBootScriptStage(UINT64 Context, UINT64 ExecutorRecord);
// Third stage: after the boot script, enters the operating system's waking vector.
VOID EFIAPI EnterWakingVector(UINT64 Context, UINT64 ResumeRecord);
}

// The PPI the entry installs.
extern CONST EFI_PEI_PPI_DESCRIPTOR S3Resume2PpiDescriptor;
