// The pre-memory module finds its PEI services table through the IDT.
#include "pei_services.h"

#include "memory.h"

PEI_SERVICES_POINTER PeiServicesFromIdt() {
  IA32_DESCRIPTOR Idtr;
  ArchReadIdtr(&Idtr);
  PEI_SERVICES_POINTER Services;
  // The slot just below the IDT base need not be aligned.
  MemCopy(&Services, reinterpret_cast<const UINT8*>(Idtr.Base) - sizeof(Services), sizeof(Services));
  return Services;
}
