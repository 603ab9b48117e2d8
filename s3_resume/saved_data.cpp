// Saved-data table walk: slot by slot between the bounds, ended by the first free slot.
#include "s3_resume/saved_data.h"

#include "s3_resume/s3_records.h"
#include "support/byte_view.h"
#include "support/memory.h"

namespace {

// The slots between the bounds, set at start-up.
BYTE_VIEW Slots = {};

// The used slots in order; a free slot (Size 0) or one not wholly inside the bounds ends the table.
template <typename VISIT>
const SAVED_DATA_ENTRY* WalkSlots(VISIT&& Visit) {
  for (UINT64 Offset = 0;; Offset += sizeof(SAVED_DATA_ENTRY)) {
    const auto* Entry = Slots.Overlay<SAVED_DATA_ENTRY>(Offset);
    if (Entry == nullptr || Entry->Size == 0) {
      return nullptr;
    }
    if (Visit(*Entry)) {
      return Entry;
    }
  }
}

VOID CopyToHome(const SAVED_DATA_ENTRY& Entry, UINT64 Target) {
  if (Target != Entry.CopyAddress) {
    MemCopy(reinterpret_cast<VOID*>(Target), reinterpret_cast<const VOID*>(Entry.CopyAddress), Entry.Size);
  }
}

}  // namespace

VOID InitSavedDataTable() {
  Slots = {reinterpret_cast<CONST UINT8*>(SAVED_DATA_FIRST_SLOT), SAVED_DATA_END_SLOT - SAVED_DATA_FIRST_SLOT};
  auto* Signature = reinterpret_cast<volatile UINT32*>(SAVED_DATA_TABLE_ADDRESS);
  if (*Signature != SAVED_DATA_SIGNATURE) {
    *Signature = SAVED_DATA_SIGNATURE;
  }
}

EFI_STATUS RestoreSavedData(CONST EFI_GUID* Guid, VOID* Buffer, UINT32* Size) {
  const SAVED_DATA_ENTRY* Entry =
      WalkSlots([Guid](const SAVED_DATA_ENTRY& Slot) { return MemCompare(&Slot.Guid, Guid, sizeof(EFI_GUID)) == 0; });
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT64 Target = reinterpret_cast<UINT64>(Buffer);
  if (Buffer == nullptr) {
    if ((Entry->Attributes & RESTORE_IN_PLACE) == 0) {
      return EFI_WRITE_PROTECTED;
    }
    Target = Entry->HomeAddress;
  }
  if (Size != nullptr) {
    const UINT32 Offered = *Size;
    *Size = Entry->Size;
    if (Offered < Entry->Size) {
      return EFI_BUFFER_TOO_SMALL;
    }
  }
  CopyToHome(*Entry, Target);
  return EFI_SUCCESS;
}

VOID RestoreAllInPlace() {
  WalkSlots([](const SAVED_DATA_ENTRY& Slot) {
    if ((Slot.Attributes & RESTORE_IN_PLACE) != 0) {
      CopyToHome(Slot, Slot.HomeAddress);
    }
    return false;
  });
}
