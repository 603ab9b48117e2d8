// Walks of the HOB list.
#include "hob_list.h"

#include "memory.h"

EFI_HOB_GENERIC_HEADER* FindHob(UINT16 Type, CONST EFI_GUID* Name, VOID* Start) {
  for (VOID* Hob = Start; Hob != nullptr; Hob = NextHob(Hob)) {
    auto* Header = static_cast<EFI_HOB_GENERIC_HEADER*>(Hob);
    // The walk cannot go on from a HOB shorter than its header, nor from one that breaks the
    // list's 8-byte alignment.
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) ||
        (Header->HobLength & 7) != 0) {
      return nullptr;
    }
    if (Header->HobType != Type) {
      continue;
    }
    if (Name == nullptr) {
      return Header;
    }
    // A GUID HOB too short for its name cannot be the one asked for.
    const auto* Guided = static_cast<EFI_HOB_GUID_TYPE*>(Hob);
    if (Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) && MemCompare(&Guided->Name, Name, sizeof(EFI_GUID)) == 0) {
      return Header;
    }
  }
  return nullptr;
}
