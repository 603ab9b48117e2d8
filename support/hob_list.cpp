// Walks of the HOB list.
#include "hob_list.h"

#include "memory.h"

EFI_HOB_GUID_TYPE* FindGuidHob(CONST EFI_GUID* Name, VOID* Start) {
  for (VOID* Hob = Start; Hob != nullptr; Hob = NextHob(Hob)) {
    const auto* Header = static_cast<EFI_HOB_GENERIC_HEADER*>(Hob);
    // The walk cannot go on from a HOB shorter than its header, nor from one that breaks the
    // list's 8-byte alignment.
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) ||
        (Header->HobLength & 7) != 0) {
      return nullptr;
    }
    auto* Guided = static_cast<EFI_HOB_GUID_TYPE*>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        MemCompare(&Guided->Name, Name, sizeof(EFI_GUID)) == 0) {
      return Guided;
    }
  }
  return nullptr;
}
