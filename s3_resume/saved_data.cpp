// Saved-data table walk: slot by slot between the bounds, ended by the first free slot.
#include "s3_resume/saved_data.h"

#include "s3_resume/s3_records.h"
#include "support/memory.h"

namespace {

UINT64 FirstSlot = 0;
UINT64 EndSlot = 0;

// The slot at Address when a whole entry fits below the end bound, else nothing; a free slot
// (Size 0) ends the table as well.
const SAVED_DATA_ENTRY* UsedSlotAt(UINT64 Address) {
  if (Address < FirstSlot || Address >= EndSlot || EndSlot - Address < sizeof(SAVED_DATA_ENTRY)) {
    return nullptr;
  }
  const auto* Entry = reinterpret_cast<const SAVED_DATA_ENTRY*>(Address);
  return Entry->Size == 0 ? nullptr : Entry;
}

template <typename VISIT>
const SAVED_DATA_ENTRY* WalkSlots(VISIT&& Visit) {
  for (UINT64 Address = FirstSlot;; Address += sizeof(SAVED_DATA_ENTRY)) {
    const SAVED_DATA_ENTRY* Entry = UsedSlotAt(Address);
    if (Entry == nullptr || Visit(*Entry)) {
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
  FirstSlot = SAVED_DATA_FIRST_SLOT;
  EndSlot = SAVED_DATA_END_SLOT;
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
