// The shared lookups over the two databases, the lock, SKU patches and the start-up check.
#include "pcd/pcd_database.h"

#include "support/memory.h"
#include "support/pool.h"
#include "support/startup.h"

PCD_SERVICE_STATE PcdState;

UINT16 LoadU16(CONST UINT8* Address) { return static_cast<UINT16>(Address[0] | (Address[1] << 8)); }

UINT32 LoadU32(CONST UINT8* Address) {
  return static_cast<UINT32>(Address[0]) | (static_cast<UINT32>(Address[1]) << 8) |
         (static_cast<UINT32>(Address[2]) << 16) | (static_cast<UINT32>(Address[3]) << 24);
}

VOID StoreU16(UINT8* Address, UINT16 Value) {
  Address[0] = static_cast<UINT8>(Value);
  Address[1] = static_cast<UINT8>(Value >> 8);
}

static UINT64 LoadU64(CONST UINT8* Address) {
  return static_cast<UINT64>(LoadU32(Address)) | (static_cast<UINT64>(LoadU32(Address + 4)) << 32);
}

BOOLEAN IsPlainToken(UINTN TokenNumber) {
  const UINT32 P = PcdState.PeiTokenCount;
  return (TokenNumber >= 1 && TokenNumber <= PcdState.PeiPlainCount) ||
         (TokenNumber > P && TokenNumber - P <= PcdState.DxePlainCount);
}

UINT32 ReadTokenWord(BOOLEAN FromPei, UINTN TokenNumber) {
  const UINTN Index = FromPei ? TokenNumber - 1 : TokenNumber - 1 - PcdState.PeiTokenCount;
  const UINT8* Base = DatabaseBase(FromPei);
  return LoadU32(Base + DatabaseHeader(FromPei)->TokenTableOffset + Index * 4);
}

CONST EFI_GUID* GuidAt(BOOLEAN FromPei, UINT32 Index) {
  return reinterpret_cast<CONST EFI_GUID*>(DatabaseBase(FromPei) + DatabaseHeader(FromPei)->GuidListOffset +
                                           static_cast<UINTN>(Index) * sizeof(EFI_GUID));
}

INT32 FindGuidIndex(BOOLEAN FromPei, CONST EFI_GUID* Guid) {
  const UINT32 Count = DatabaseHeader(FromPei)->GuidCount;
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (MemCompare(GuidAt(FromPei, Index), Guid, sizeof(EFI_GUID)) == 0) {
      return static_cast<INT32>(Index);
    }
  }
  return -1;
}

static CONST UINT8* KeyedEntry(BOOLEAN FromPei, UINT32 Index) {
  return DatabaseBase(FromPei) + DatabaseHeader(FromPei)->KeyedMapOffset + static_cast<UINTN>(Index) * 8;
}

// The first keyed entry of one database matching (Guid, KeyedToken), as a token number; 0 when none.
static UINTN ResolveIn(BOOLEAN FromPei, CONST EFI_GUID* Guid, UINTN KeyedToken) {
  const INT32 GuidIndex = FindGuidIndex(FromPei, Guid);
  if (GuidIndex < 0) {
    return 0;
  }
  const UINT32 Count = DatabaseHeader(FromPei)->KeyedCount;
  for (UINT32 Index = 0; Index < Count; Index++) {
    const UINT8* Entry = KeyedEntry(FromPei, Index);
    if (LoadU32(Entry) == KeyedToken && LoadU16(Entry + 6) == static_cast<UINT16>(GuidIndex)) {
      return LoadU16(Entry + 4);
    }
  }
  return 0;
}

UINTN ResolveKeyedToken(CONST EFI_GUID* Guid, UINTN KeyedToken) {
  // Keyed tokens are 32-bit numbers: a wider request matches none (sets pass theirs cut to 32 bits).
  if (Guid == nullptr || KeyedToken > 0xFFFFFFFFULL) {
    return 0;
  }
  if (!PcdState.PeiEmpty) {
    const UINTN Found = ResolveIn(TRUE, Guid, KeyedToken);
    if (Found != 0) {
      return Found;
    }
  }
  return ResolveIn(FALSE, Guid, KeyedToken);
}

UINT32 SizePairIndex(UINT32 Index, BOOLEAN FromPei) {
  const UINT8* Table = DatabaseBase(FromPei) + DatabaseHeader(FromPei)->TokenTableOffset;
  UINT32 Buffers = 0;
  for (UINT32 Entry = 0; Entry < Index; Entry++) {
    if ((LoadU32(Table + static_cast<UINTN>(Entry) * 4) & TOKEN_WIDTH_MASK) == 0) {
      Buffers++;
    }
  }
  return Buffers * 2;
}

// The token's local index, its database and its size-pair address.
static UINT8* SizePairOf(UINT32 Index, BOOLEAN* FromPei, UINT32* Word) {
  *FromPei = Index + 1 <= PcdState.PeiTokenCount;
  const UINT32 Local = *FromPei ? Index : Index - PcdState.PeiTokenCount;
  *Word = ReadTokenWord(*FromPei, static_cast<UINTN>(Index) + 1);
  const UINT32 Pair = SizePairIndex(Local, *FromPei);
  return DatabaseBase(*FromPei) + DatabaseHeader(*FromPei)->SizePairsOffset + static_cast<UINTN>(Pair) * 2;
}

UINTN QueryBufferSize(UINT32 Index, UINTN* MaxSize) {
  BOOLEAN FromPei;
  UINT32 Word;
  const UINT8* Pair = SizePairOf(Index, &FromPei, &Word);
  *MaxSize = LoadU16(Pair);
  return (Word & TOKEN_VPD_BIT) != 0 ? *MaxSize : LoadU16(Pair + 2);
}

BOOLEAN UpdateBufferSize(UINT32 Index, UINTN* Size) {
  BOOLEAN FromPei;
  UINT32 Word;
  UINT8* Pair = SizePairOf(Index, &FromPei, &Word);
  if ((Word & TOKEN_VPD_BIT) != 0) {
    return FALSE;
  }
  const UINT16 MaxSize = LoadU16(Pair);
  if (*Size > MaxSize) {
    *Size = MaxSize;
    return FALSE;
  }
  StoreU16(Pair + 2, static_cast<UINT16>(*Size));
  return TRUE;
}

EFI_PCD_TYPE PcdTypeOfToken(UINT32 TokenWord) {
  switch (TokenWord & TOKEN_WIDTH_MASK) {
    case 0x01000000U:
      return (TokenWord & TOKEN_BOOLEAN_FLAG) != 0 ? EFI_PCD_TYPE_BOOL : EFI_PCD_TYPE_8;
    case 0x02000000U:
      return EFI_PCD_TYPE_16;
    case 0x04000000U:
      return EFI_PCD_TYPE_32;
    case 0x08000000U:
      return EFI_PCD_TYPE_64;
    case 0:
      return EFI_PCD_TYPE_PTR;
    default:
      return EFI_PCD_TYPE_8;
  }
}

VOID AcquirePcdLock() {
  PcdState.PcdLock.SavedTpl = ModuleBootServices->RaiseTPL(TPL_NOTIFY);
  PcdState.PcdLock.State = PCD_LOCK_ACQUIRED;
}

VOID ReleasePcdLock() {
  PcdState.PcdLock.State = PCD_LOCK_RELEASED;
  ModuleBootServices->RestoreTPL(PcdState.PcdLock.SavedTpl);
}

// ---- Stored variable names -------------------------------------------------------------------

static UINTN Ucs2Units(CONST UINT8* Name) {
  UINTN Units = 0;
  while (LoadU16(Name + Units * 2) != 0) {
    Units++;
  }
  return Units;
}

CONST CHAR16* AlignedName(CONST UINT8* Stored) {
  if ((reinterpret_cast<UINTN>(Stored) & 1) == 0) {
    return reinterpret_cast<CONST CHAR16*>(Stored);
  }
  return static_cast<CONST CHAR16*>(PoolAllocCopy((Ucs2Units(Stored) + 1) * sizeof(CHAR16), Stored));
}

VOID ReleaseName(CONST UINT8* Stored, CONST CHAR16* Name) {
  if (Name != nullptr && reinterpret_cast<CONST UINT8*>(Name) != Stored) {
    PoolFree(const_cast<CHAR16*>(Name));
  }
}

BOOLEAN SameName(CONST UINT8* First, CONST UINT8* Second) {
  for (UINTN At = 0;; At += 2) {
    const UINT16 Unit = LoadU16(First + At);
    if (Unit != LoadU16(Second + At)) {
      return FALSE;
    }
    if (Unit == 0) {
      return TRUE;
    }
  }
}

// ---- SKU patches ------------------------------------------------------------------------------

static UINT64 AlignUp8(UINT64 Value) { return (Value + 7) & ~static_cast<UINT64>(7); }

// The first record of the full image for SkuId with Selector 0, or null. The walk ends at the end
// of the image, at a record shorter than its head and at one running past the image.
static CONST UINT8* FindPatchRecord(CONST UINT8* Image, UINT64 ImageSize, UINT64 Start, UINT64 SkuId, UINT32* Length) {
  for (UINT64 Position = AlignUp8(Start); Position < ImageSize && ImageSize - Position >= PCD_SKU_PATCH_HEAD_SIZE;) {
    const UINT8* Record = Image + Position;
    const UINT32 RecordLength = LoadU32(Record + 16);
    if (RecordLength < PCD_SKU_PATCH_HEAD_SIZE || RecordLength > ImageSize - Position) {
      return nullptr;
    }
    if (LoadU64(Record) == SkuId && LoadU64(Record + 8) == 0) {
      *Length = RecordLength;
      return Record;
    }
    Position = AlignUp8(Position + RecordLength);
  }
  return nullptr;
}

// Stores the byte patches of one record into a scratch copy of the live database and takes the
// result only when it still passes the start-up check, so a patch cannot point a table outside.
static EFI_STATUS PatchDatabase(BOOLEAN FromPei, CONST UINT8* Record, UINT32 Length) {
  UINT8* Live = DatabaseBase(FromPei);
  const UINT32 Size = DatabaseSize(FromPei);
  UINT8* Scratch = static_cast<UINT8*>(PoolAllocCopy(Size, Live));
  if (Scratch == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINT32 Offset = PCD_SKU_PATCH_HEAD_SIZE; Length - Offset >= 4; Offset += 4) {
    const UINT32 Patch = LoadU32(Record + Offset);
    const UINT32 Target = Patch & PCD_BYTE_PATCH_OFFSET_MASK;
    // A patch outside the live database is skipped.
    if (Target < Size) {
      Scratch[Target] = static_cast<UINT8>(Patch >> PCD_BYTE_PATCH_VALUE_SHIFT);
    }
  }
  // The counts of the service state were taken from the header at start-up: they stay.
  const auto* Before = reinterpret_cast<CONST PCD_DB_HEADER*>(Live);
  const auto* After = reinterpret_cast<CONST PCD_DB_HEADER*>(Scratch);
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (After->TokenCount == Before->TokenCount && After->KeyedCount == Before->KeyedCount &&
      After->GuidCount == Before->GuidCount &&
      CheckDatabase(Scratch, Size, FromPei, FromPei ? 0 : PcdState.PeiTokenCount)) {
    MemCopy(Live, Scratch, Size);
    Status = EFI_SUCCESS;
  }
  PoolFree(Scratch);
  return Status;
}

EFI_STATUS ApplySkuPatches(UINT64 SkuId, BOOLEAN AlsoPei) {
  UINT32 Length = 0;
  if (AlsoPei && PcdState.PeiFullImage != nullptr) {
    const UINT8* Record = FindPatchRecord(PcdState.PeiFullImage, PcdState.PeiFullImageSize,
                                          DatabaseHeader(TRUE)->ImageLength, SkuId, &Length);
    if (Record == nullptr) {
      return EFI_NOT_FOUND;
    }
    const EFI_STATUS Status = PatchDatabase(TRUE, Record, Length);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  const UINT64 Start = AlignUp8(DatabaseHeader(FALSE)->ImageLength);
  if (Start == PcdState.DxeFullImageSize) {
    return EFI_SUCCESS;
  }
  const UINT8* Record = FindPatchRecord(PcdState.DxeFullImage, PcdState.DxeFullImageSize, Start, SkuId, &Length);
  return Record == nullptr ? EFI_NOT_FOUND : PatchDatabase(FALSE, Record, Length);
}

// ---- Start-up check ---------------------------------------------------------------------------

namespace {

// Bounds of one database under check; every test is a subtraction, so none can overflow.
struct DB_VIEW {
  CONST UINT8* Base;
  UINT64 Size;
  CONST PCD_DB_HEADER* Header;

  BOOLEAN Fits(UINT64 Offset, UINT64 Length) const { return Offset <= Size && Length <= Size - Offset; }
  // A range in the string pool.
  BOOLEAN PoolFits(UINT64 PoolOffset, UINT64 Length) const {
    const UINT64 Pool = Header->StringPoolOffset;
    return PoolOffset <= Size - Pool && Length <= Size - Pool - PoolOffset;
  }
  // A 0-terminated ASCII name in the pool.
  BOOLEAN AsciiNameFits(UINT64 PoolOffset) const {
    for (UINT64 At = Header->StringPoolOffset; PoolFits(PoolOffset, 1); PoolOffset++) {
      if (Base[At + PoolOffset] == 0) {
        return TRUE;
      }
    }
    return FALSE;
  }
  // A 0-terminated UCS-2 name in the pool, wherever it starts (read byte-wise).
  BOOLEAN Ucs2NameFits(UINT64 PoolOffset) const {
    const UINT64 At = Header->StringPoolOffset;
    for (; PoolFits(PoolOffset, 2); PoolOffset += 2) {
      if (LoadU16(Base + At + PoolOffset) == 0) {
        return TRUE;
      }
    }
    return FALSE;
  }
};

// Bytes a token's value occupies: its width, or the MaxSize of a buffer token.
BOOLEAN CheckTokenRecord(const DB_VIEW& View, UINT32 Word, UINT64 ValueSize) {
  const UINT32 Offset = Word & TOKEN_OFFSET_MASK;
  switch (Word & TOKEN_KIND_MASK) {
    case TOKEN_KIND_INLINE:
      return View.Fits(Offset, ValueSize);
    case TOKEN_KIND_VPD:
      return View.Fits(Offset, 4);
    case TOKEN_KIND_STRING:
      return View.Fits(Offset, 4) && View.PoolFits(LoadU32(View.Base + Offset), ValueSize);
    case TOKEN_KIND_VARIABLE:
    case TOKEN_KIND_VARIABLE_STRING: {
      if (!View.Fits(Offset, PCD_VARIABLE_REF_SIZE)) {
        return FALSE;
      }
      const UINT8* Ref = View.Base + Offset;
      const UINT32 DefaultOffset = LoadU32(Ref + 4);
      if (LoadU16(Ref + 8) >= View.Header->GuidCount || !View.Ucs2NameFits(LoadU32(Ref))) {
        return FALSE;
      }
      if ((Word & TOKEN_KIND_MASK) == TOKEN_KIND_VARIABLE) {
        return View.Fits(DefaultOffset, ValueSize);
      }
      return View.Fits(DefaultOffset, 4) && View.PoolFits(LoadU32(View.Base + DefaultOffset), ValueSize);
    }
    default:
      return TRUE;  // an invalid kind has no value: the members answer nothing for it
  }
}

}  // namespace

BOOLEAN CheckDatabase(CONST UINT8* Database, UINT32 Size, BOOLEAN IsPei, UINT32 PeiTokens) {
  if (Size < sizeof(PCD_DB_HEADER)) {
    return FALSE;
  }
  const DB_VIEW View{Database, Size, reinterpret_cast<CONST PCD_DB_HEADER*>(Database)};
  const PCD_DB_HEADER* Header = View.Header;
  const UINT32 Tokens = Header->TokenCount;
  // The tables lie inside the database.
  if (Header->KeyedCount > Tokens || !View.Fits(Header->TokenTableOffset, static_cast<UINT64>(Tokens) * 4) ||
      !View.Fits(Header->KeyedMapOffset, static_cast<UINT64>(Header->KeyedCount) * 8) ||
      !View.Fits(Header->GuidListOffset, static_cast<UINT64>(Header->GuidCount) * 16) ||
      Header->StringPoolOffset > Size) {
    return FALSE;
  }
  const UINT8* Table = Database + Header->TokenTableOffset;
  UINT64 Buffers = 0;
  for (UINT32 Index = 0; Index < Tokens; Index++) {
    Buffers += (LoadU32(Table + static_cast<UINTN>(Index) * 4) & TOKEN_WIDTH_MASK) == 0 ? 1 : 0;
  }
  if (Buffers != 0 && !View.Fits(Header->SizePairsOffset, Buffers * 4)) {
    return FALSE;
  }
  // Only the DXE database's SKU list is read.
  if (!IsPei) {
    if (!View.Fits(Header->SkuListOffset, 8)) {
      return FALSE;
    }
    const UINT64 SkuCount = LoadU64(Database + Header->SkuListOffset);
    if (SkuCount > (Size - Header->SkuListOffset - 8) / 8) {
      return FALSE;
    }
  }
  if (Header->NameIndexOffset != 0) {
    if (!View.Fits(Header->NameIndexOffset, static_cast<UINT64>(Tokens) * 8)) {
      return FALSE;
    }
    for (UINT32 Index = 0; Index < Tokens; Index++) {
      const UINT8* Entry = Database + Header->NameIndexOffset + static_cast<UINTN>(Index) * 8;
      if (!View.AsciiNameFits(LoadU32(Entry)) || !View.AsciiNameFits(LoadU32(Entry + 4))) {
        return FALSE;
      }
    }
  }
  // Every token's record and what it points at.
  UINT64 Pair = 0;
  for (UINT32 Index = 0; Index < Tokens; Index++) {
    const UINT32 Word = LoadU32(Table + static_cast<UINTN>(Index) * 4);
    UINT64 ValueSize = TokenWidth(Word);
    if (ValueSize == 0) {
      const UINT8* Sizes = Database + Header->SizePairsOffset + Pair * 4;
      ValueSize = LoadU16(Sizes);
      // A current size above the maximum would let readers run past the value.
      if ((Word & TOKEN_VPD_BIT) == 0 && LoadU16(Sizes + 2) > ValueSize) {
        return FALSE;
      }
      Pair++;
    }
    if (!CheckTokenRecord(View, Word, ValueSize)) {
      return FALSE;
    }
  }
  // Keyed entries name a token of this database and a GUID of its table.
  for (UINT32 Index = 0; Index < Header->KeyedCount; Index++) {
    const UINT8* Entry = Database + Header->KeyedMapOffset + static_cast<UINTN>(Index) * 8;
    const UINT32 TokenNumber = LoadU16(Entry + 4);
    if (LoadU16(Entry + 6) >= Header->GuidCount || TokenNumber <= PeiTokens || TokenNumber - PeiTokens > Tokens) {
      return FALSE;
    }
  }
  return TRUE;
}
