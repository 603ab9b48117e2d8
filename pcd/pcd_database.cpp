// The shared lookups over the two databases, the lock, SKU patches and the start-up check.
#include "pcd/pcd_database.h"

#include "support/memory.h"
#include "support/pool.h"
#include "support/startup.h"

PCD_SERVICE_STATE PcdState;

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
  const BYTE_VIEW View{Image, ImageSize};
  const auto LengthOf = [](CONST UINT8* Record) -> UINT64 { return LoadU32(Record + 16); };
  for (UINT64 Position = AlignUp8(Start);;) {
    const UINT64 RecordLength = View.RecordAt(Position, PCD_SKU_PATCH_HEAD_SIZE, LengthOf);
    if (RecordLength == 0) {
      return nullptr;
    }
    const UINT8* Record = View.Base + Position;
    if (LoadU64(Record) == SkuId && LoadU64(Record + 8) == 0) {
      *Length = static_cast<UINT32>(RecordLength);
      return Record;
    }
    Position = AlignUp8(Position + RecordLength);
  }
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
  const BYTE_VIEW Patches{Record, Length};
  UINT32 Patch = 0;
  for (UINT64 Offset = PCD_SKU_PATCH_HEAD_SIZE; Patches.ReadU32(Offset, &Patch); Offset += 4) {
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

// One database under check, and its string pool.
struct DB_CHECK {
  BYTE_VIEW View;
  BYTE_VIEW Pool;
  UINT32 GuidCount;
};

// A pool offset stored at Offset of the database, and ValueSize bytes at it in the pool.
BOOLEAN PoolValueFits(const DB_CHECK& Check, UINT64 Offset, UINT64 ValueSize) {
  UINT32 PoolOffset = 0;
  return Check.View.ReadU32(Offset, &PoolOffset) && Check.Pool.Fits(PoolOffset, ValueSize);
}

// Bytes a token's value occupies: its width, or the MaxSize of a buffer token.
BOOLEAN CheckTokenRecord(const DB_CHECK& Check, UINT32 Word, UINT64 ValueSize) {
  const UINT32 Offset = Word & TOKEN_OFFSET_MASK;
  switch (Word & TOKEN_KIND_MASK) {
    case TOKEN_KIND_INLINE:
      return Check.View.Fits(Offset, ValueSize);
    case TOKEN_KIND_VPD:
      return Check.View.Fits(Offset, 4);
    case TOKEN_KIND_STRING:
      return PoolValueFits(Check, Offset, ValueSize);
    case TOKEN_KIND_VARIABLE:
    case TOKEN_KIND_VARIABLE_STRING: {
      BYTE_VIEW Ref{};
      UINT32 NameOffset = 0;
      UINT32 DefaultOffset = 0;
      UINT16 GuidIndex = 0;
      if (!Check.View.Sub(Offset, PCD_VARIABLE_REF_SIZE, &Ref) || !Ref.ReadU32(0, &NameOffset) ||
          !Ref.ReadU32(4, &DefaultOffset) || !Ref.ReadU16(8, &GuidIndex)) {
        return FALSE;
      }
      if (GuidIndex >= Check.GuidCount || !Check.Pool.Ucs2Terminated(NameOffset)) {
        return FALSE;
      }
      if ((Word & TOKEN_KIND_MASK) == TOKEN_KIND_VARIABLE) {
        return Check.View.Fits(DefaultOffset, ValueSize);
      }
      return PoolValueFits(Check, DefaultOffset, ValueSize);
    }
    default:
      return TRUE;  // an invalid kind has no value: the members answer nothing for it
  }
}

// Every token's record and what it points at; buffer tokens take their size pairs in order.
BOOLEAN CheckTokenRecords(const DB_CHECK& Check, const BYTE_VIEW& TokenTable, const BYTE_VIEW& SizePairs) {
  UINT64 Pair = 0;
  UINT32 Word = 0;
  for (UINT64 At = 0; TokenTable.ReadU32(At, &Word); At += 4) {
    UINT64 ValueSize = TokenWidth(Word);
    if (ValueSize == 0) {
      UINT16 MaxSize = 0;
      UINT16 CurrentSize = 0;
      if (!SizePairs.ReadU16(Pair * 4, &MaxSize) || !SizePairs.ReadU16(Pair * 4 + 2, &CurrentSize)) {
        return FALSE;
      }
      // A current size above the maximum would let readers run past the value.
      if ((Word & TOKEN_VPD_BIT) == 0 && CurrentSize > MaxSize) {
        return FALSE;
      }
      ValueSize = MaxSize;
      Pair++;
    }
    if (!CheckTokenRecord(Check, Word, ValueSize)) {
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

BOOLEAN CheckDatabase(CONST UINT8* Database, UINT32 Size, BOOLEAN IsPei, UINT32 PeiTokens) {
  if (Size < sizeof(PCD_DB_HEADER)) {
    return FALSE;
  }
  const BYTE_VIEW View{Database, Size};
  const auto* Header = reinterpret_cast<CONST PCD_DB_HEADER*>(Database);
  const UINT32 Tokens = Header->TokenCount;
  // The tables lie inside the database.
  BYTE_VIEW TokenTable{};
  BYTE_VIEW KeyedMap{};
  if (Header->KeyedCount > Tokens ||
      !View.Sub(Header->TokenTableOffset, static_cast<UINT64>(Tokens) * 4, &TokenTable) ||
      !View.Sub(Header->KeyedMapOffset, static_cast<UINT64>(Header->KeyedCount) * 8, &KeyedMap) ||
      !View.FitsArray(Header->GuidListOffset, Header->GuidCount, sizeof(EFI_GUID)) ||
      !View.Fits(Header->StringPoolOffset, 0)) {
    return FALSE;
  }
  const DB_CHECK Check{View, View.Tail(Header->StringPoolOffset), Header->GuidCount};
  UINT64 Buffers = 0;
  UINT32 Word = 0;
  for (UINT64 At = 0; TokenTable.ReadU32(At, &Word); At += 4) {
    Buffers += (Word & TOKEN_WIDTH_MASK) == 0 ? 1 : 0;
  }
  BYTE_VIEW SizePairs{};
  if (Buffers != 0 && !View.Sub(Header->SizePairsOffset, Buffers * 4, &SizePairs)) {
    return FALSE;
  }
  // Only the DXE database's SKU list is read.
  UINT64 SkuCount = 0;
  if (!IsPei && (!View.ReadU64(Header->SkuListOffset, &SkuCount) ||
                 !View.FitsArray(static_cast<UINT64>(Header->SkuListOffset) + 8, SkuCount, 8))) {
    return FALSE;
  }
  if (Header->NameIndexOffset != 0) {
    BYTE_VIEW Names{};
    if (!View.Sub(Header->NameIndexOffset, static_cast<UINT64>(Tokens) * 8, &Names)) {
      return FALSE;
    }
    UINT32 SpaceName = 0;
    UINT32 TokenName = 0;
    for (UINT64 At = 0; Names.ReadU32(At, &SpaceName) && Names.ReadU32(At + 4, &TokenName); At += 8) {
      if (!Check.Pool.AsciiTerminated(SpaceName) || !Check.Pool.AsciiTerminated(TokenName)) {
        return FALSE;
      }
    }
  }
  if (!CheckTokenRecords(Check, TokenTable, SizePairs)) {
    return FALSE;
  }
  // Keyed entries name a token of this database and a GUID of its table.
  UINT16 TokenNumber = 0;
  UINT16 GuidIndex = 0;
  for (UINT64 At = 0; KeyedMap.ReadU16(At + 4, &TokenNumber) && KeyedMap.ReadU16(At + 6, &GuidIndex); At += 8) {
    if (GuidIndex >= Header->GuidCount || TokenNumber <= PeiTokens || TokenNumber - PeiTokens > Tokens) {
      return FALSE;
    }
  }
  return TRUE;
}
