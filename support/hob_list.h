// Walks of the HOB list the pre-memory phase handed over.
#pragma once

#include "uefi/hob.h"

// The first HOB of Type from Start on; with a Name, the first GUID HOB of that name (and long
// enough to hold it). Nothing at the end of the list, when Start is null, or at a HOB shorter
// than its own header or whose length is not a multiple of 8 (the walk could not go on from it).
EFI_HOB_GENERIC_HEADER* FindHob(UINT16 Type, CONST EFI_GUID* Name, VOID* Start);
// The first GUID-extension HOB named Name from Start on, as FindHob finds it.
inline EFI_HOB_GUID_TYPE* FindGuidHob(CONST EFI_GUID* Name, VOID* Start) {
  return reinterpret_cast<EFI_HOB_GUID_TYPE*>(FindHob(EFI_HOB_TYPE_GUID_EXTENSION, Name, Start));
}
// The HOB that follows Hob.
inline VOID* NextHob(VOID* Hob) {
  return static_cast<UINT8*>(Hob) + static_cast<EFI_HOB_GENERIC_HEADER*>(Hob)->HobLength;
}
