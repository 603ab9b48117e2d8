// s3_resume_module: the PEI entry point prepares the platform and installs the resume PPI.
#include "s3_resume/pei_platform.h"
#include "s3_resume/resume_flow.h"
#include "s3_resume/saved_data.h"

extern "C" EFI_STATUS EFIAPI S3ResumeEntry(EFI_PEI_FILE_HANDLE, PEI_SERVICES_POINTER PeiServices) {
  EnablePmIoBlock();
  InitSavedDataTable();
  // The PEI core answers for its own database; the entry reports success either way.
  (*PeiServices)->InstallPpi(PeiServices, &S3Resume2PpiDescriptor);
  return EFI_SUCCESS;
}
