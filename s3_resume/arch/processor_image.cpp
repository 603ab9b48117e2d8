// The processor seam in the image build: the instructions themselves.
#include "support/pei_services.h"

extern "C" VOID ArchReadIdtr(IA32_DESCRIPTOR* Idtr) { __asm__ __volatile__("sidt %0" : "=m"(*Idtr)); }
