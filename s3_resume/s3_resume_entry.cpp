// s3_resume_module: the PEI entry point.
// The resume service itself is not built yet: the entry answers success and installs nothing.
#include "support/pei_services.h"

extern "C" EFI_STATUS EFIAPI S3ResumeEntry(EFI_PEI_FILE_HANDLE, PEI_SERVICES_POINTER) { return EFI_SUCCESS; }
