// Reads: the get members by token number and by token-space GUID, over the locate worker.
#include "pcd/pcd_database.h"

#include "support/memory.h"
#include "support/pool.h"
#include "support/startup.h"

namespace {

// A located value and how many bytes may be read there without leaving the database.
struct VALUE_PLACE {
  UINT8* Address;
  UINT64 Readable;
};

constexpr UINT64 VPD_READABLE = ~static_cast<UINT64>(0);  // the VPD area is platform memory

VALUE_PLACE InDatabase(BOOLEAN FromPei, UINT64 Offset) {
  const UINT64 Size = DatabaseSize(FromPei);
  return {DatabaseBase(FromPei) + Offset, Offset <= Size ? Size - Offset : 0};
}

// Copies the variable's current content at ValueOffset into the token's default slot.
VOID RefreshDefaultSlot(UINTN TokenNumber, UINT32 Word, CONST UINT8* Ref, CONST UINT8* Pool, UINT8* Slot, UINTN Width) {
  const BOOLEAN FromPei = IsPeiToken(TokenNumber);
  const UINT8* Stored = Pool + LoadU32(Ref);
  const CHAR16* Name = AlignedName(Stored);
  if (Name == nullptr) {
    return;
  }
  const EFI_GUID* Vendor = GuidAt(FromPei, LoadU16(Ref + 8));
  const UINTN ValueOffset = LoadU16(Ref + 10);
  UINTN Size = 0;
  UINT8* Buffer = nullptr;
  if (ModuleRuntimeServices->GetVariable(Name, Vendor, nullptr, &Size, nullptr) == EFI_BUFFER_TOO_SMALL) {
    Buffer = static_cast<UINT8*>(PoolAlloc(Size));
  }
  if (Buffer != nullptr && !EFI_ERROR(ModuleRuntimeServices->GetVariable(Name, Vendor, nullptr, &Size, Buffer)) &&
      Size >= ValueOffset + Width) {
    // The slot takes the width asked for (a pointer read: all of the token), but at most the
    // token's own width (MaxSize for a buffer token): a wider copy would land on the
    // neighbouring records.
    UINTN Own = TokenWidth(Word);
    if (Own == 0) {
      QueryBufferSize(static_cast<UINT32>(TokenNumber - 1), &Own);
    }
    UINTN Count = Width != 0 && Width < Own ? Width : Own;
    if (Count > Size - ValueOffset) {
      Count = Size - ValueOffset;
    }
    MemCopy(Slot, Buffer + ValueOffset, Count);
  }
  if (Buffer != nullptr) {
    PoolFree(Buffer);
  }
  ReleaseName(Stored, Name);
}

// The value of token TokenNumber (a valid number), with the lock held by the caller.
VALUE_PLACE LocateLocked(UINTN TokenNumber, UINTN Width) {
  const BOOLEAN FromPei = IsPeiToken(TokenNumber);
  const UINT32 Word = ReadTokenWord(FromPei, TokenNumber);
  UINT8* Database = DatabaseBase(FromPei);
  const UINT64 PoolOffset = DatabaseHeader(FromPei)->StringPoolOffset;
  const UINT32 Offset = Word & TOKEN_OFFSET_MASK;
  switch (Word & TOKEN_KIND_MASK) {
    case TOKEN_KIND_VPD:
      return {reinterpret_cast<UINT8*>(PcdState.VpdBase + LoadU32(Database + Offset)), VPD_READABLE};
    case TOKEN_KIND_INLINE:
      return InDatabase(FromPei, Offset);
    case TOKEN_KIND_STRING:
      return InDatabase(FromPei, PoolOffset + LoadU32(Database + Offset));
    case TOKEN_KIND_VARIABLE:
    case TOKEN_KIND_VARIABLE_STRING: {
      const UINT8* Ref = Database + Offset;
      UINT64 SlotOffset = LoadU32(Ref + 4);
      if ((Word & TOKEN_KIND_MASK) == TOKEN_KIND_VARIABLE_STRING) {
        SlotOffset = PoolOffset + LoadU32(Database + SlotOffset);
      }
      const VALUE_PLACE Slot = InDatabase(FromPei, SlotOffset);
      RefreshDefaultSlot(TokenNumber, Word, Ref, Database + PoolOffset, Slot.Address, Width);
      return Slot;
    }
    default:
      return {nullptr, 0};
  }
}

// Locate worker: nothing for a number that names no token.
VALUE_PLACE LocateValue(UINTN TokenNumber, UINTN Width) {
  if (!IsTokenNumber(TokenNumber)) {
    return {nullptr, 0};
  }
  AcquirePcdLock();
  const VALUE_PLACE Place = LocateLocked(TokenNumber, Width);
  ReleasePcdLock();
  return Place;
}

// A typed read of Width bytes; 0 when there is no value or it would run past the database.
template <typename T>
T ReadValue(UINTN TokenNumber) {
  const VALUE_PLACE Place = LocateValue(TokenNumber, sizeof(T));
  T Value = 0;
  if (Place.Address != nullptr && Place.Readable >= sizeof(T)) {
    MemCopy(&Value, Place.Address, sizeof(T));
  }
  return Value;
}

}  // namespace

UINT8 EFIAPI PcdGet8(UINTN TokenNumber) { return ReadValue<UINT8>(TokenNumber); }
UINT16 EFIAPI PcdGet16(UINTN TokenNumber) { return ReadValue<UINT16>(TokenNumber); }
UINT32 EFIAPI PcdGet32(UINTN TokenNumber) { return ReadValue<UINT32>(TokenNumber); }
UINT64 EFIAPI PcdGet64(UINTN TokenNumber) { return ReadValue<UINT64>(TokenNumber); }
VOID* EFIAPI PcdGetPtr(UINTN TokenNumber) { return LocateValue(TokenNumber, 0).Address; }

UINTN EFIAPI PcdGetSize(UINTN TokenNumber) {
  if (!IsTokenNumber(TokenNumber)) {
    return 0;
  }
  const UINT32 Word = ReadTokenWord(IsPeiToken(TokenNumber), TokenNumber);
  if (TokenWidth(Word) != 0) {
    return TokenWidth(Word);
  }
  UINTN MaxSize;
  return QueryBufferSize(static_cast<UINT32>(TokenNumber - 1), &MaxSize);
}

UINT8 EFIAPI PcdGet8Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber) {
  return PcdGet8(ResolveKeyedToken(Guid, TokenNumber));
}
UINT16 EFIAPI PcdGet16Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber) {
  return PcdGet16(ResolveKeyedToken(Guid, TokenNumber));
}
UINT32 EFIAPI PcdGet32Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber) {
  return PcdGet32(ResolveKeyedToken(Guid, TokenNumber));
}
UINT64 EFIAPI PcdGet64Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber) {
  return PcdGet64(ResolveKeyedToken(Guid, TokenNumber));
}
VOID* EFIAPI PcdGetPtrKeyed(CONST EFI_GUID* Guid, UINTN TokenNumber) {
  return PcdGetPtr(ResolveKeyedToken(Guid, TokenNumber));
}
UINTN EFIAPI PcdGetSizeKeyed(CONST EFI_GUID* Guid, UINTN TokenNumber) {
  return PcdGetSize(ResolveKeyedToken(Guid, TokenNumber));
}
