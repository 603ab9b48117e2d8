// Pre-memory variant of the start-up: the PEI services table is found again through the IDT.
#pragma once

#include "uefi/pei.h"

struct IA32_DESCRIPTOR {
  UINT16 Limit;
  UINTN Base;
} __attribute__((packed));
static_assert(sizeof(IA32_DESCRIPTOR) == 10);

// Supplied by the processor seam of the pre-memory module (SIDT in the image, the emulated
// processor in the host build).
extern "C" VOID ArchReadIdtr(IA32_DESCRIPTOR* Idtr);

// The PEI services pointer that the PEI core keeps in the 8 bytes below the IDT base.
PEI_SERVICES_POINTER PeiServicesFromIdt();
