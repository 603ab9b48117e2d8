// Enumeration of tokens and token spaces, and token information (type, size, name).
#include "pcd/pcd_database.h"

#include "support/memory.h"
#include "support/pool.h"
#include "support/strings.h"

namespace {

CONST UINT8* KeyedEntry(BOOLEAN FromPei, UINT32 Index) {
  return DatabaseBase(FromPei) + DatabaseHeader(FromPei)->KeyedMapOffset + static_cast<UINTN>(Index) * 8;
}
UINT16 EntryGuidIndex(CONST UINT8* Entry) { return LoadU16(Entry + 6); }

EFI_STATUS NextKeyedToken(BOOLEAN FromPei, CONST EFI_GUID* Guid, UINTN* KeyedToken) {
  const INT32 GuidIndex = FindGuidIndex(FromPei, Guid);
  if (GuidIndex < 0) {
    return EFI_NOT_FOUND;
  }
  const UINT32 Count = DatabaseHeader(FromPei)->KeyedCount;
  UINT32 First = 0;
  while (First < Count && EntryGuidIndex(KeyedEntry(FromPei, First)) != GuidIndex) {
    First++;
  }
  if (First == Count) {
    return EFI_NOT_FOUND;
  }
  if (*KeyedToken == 0) {
    *KeyedToken = LoadU32(KeyedEntry(FromPei, First));
    return EFI_SUCCESS;
  }
  UINT32 Index = First;
  while (Index < Count && !(EntryGuidIndex(KeyedEntry(FromPei, Index)) == GuidIndex &&
                            LoadU32(KeyedEntry(FromPei, Index)) == *KeyedToken)) {
    Index++;
  }
  if (Index == Count) {
    return EFI_NOT_FOUND;
  }
  for (Index++; Index < Count; Index++) {
    if (EntryGuidIndex(KeyedEntry(FromPei, Index)) == GuidIndex) {
      *KeyedToken = LoadU32(KeyedEntry(FromPei, Index));
      return EFI_SUCCESS;
    }
  }
  *KeyedToken = 0;
  return EFI_NOT_FOUND;
}

// Appends to the cache the distinct token spaces of one keyed map not yet in it (by value).
VOID CacheSpaces(BOOLEAN FromPei) {
  const UINT32 Count = DatabaseHeader(FromPei)->KeyedCount;
  for (UINT32 Index = 0; Index < Count; Index++) {
    CONST EFI_GUID* Space = GuidAt(FromPei, EntryGuidIndex(KeyedEntry(FromPei, Index)));
    BOOLEAN Known = FALSE;
    for (UINT32 Cached = 0; Cached < PcdState.TokenSpaceCacheCount && !Known; Cached++) {
      Known = MemCompare(PcdState.TokenSpaceCache[Cached], Space, sizeof(EFI_GUID)) == 0;
    }
    if (!Known) {
      PcdState.TokenSpaceCache[PcdState.TokenSpaceCacheCount++] = Space;
    }
  }
}

// A new pool string: "Space.Token", or the space's name alone; nothing without a name index.
CHAR8* ComposePcdName(BOOLEAN SpaceOnly, BOOLEAN FromPei, UINTN TokenNumber) {
  const PCD_DB_HEADER* Header = DatabaseHeader(FromPei);
  if (Header->NameIndexOffset == 0) {
    return nullptr;
  }
  const UINTN Index = FromPei ? TokenNumber - 1 : TokenNumber - 1 - PcdState.PeiTokenCount;
  const UINT8* Entry = DatabaseBase(FromPei) + Header->NameIndexOffset + Index * 8;
  const UINT8* Pool = DatabaseBase(FromPei) + Header->StringPoolOffset;
  const auto* SpaceName = reinterpret_cast<CONST CHAR8*>(Pool + LoadU32(Entry));
  const UINTN SpaceSize = AsciiSizeWithNul(SpaceName);
  if (SpaceOnly) {
    return static_cast<CHAR8*>(PoolAllocCopy(SpaceSize, SpaceName));
  }
  const auto* TokenName = reinterpret_cast<CONST CHAR8*>(Pool + LoadU32(Entry + 4));
  const UINTN Size = SpaceSize + AsciiSizeWithNul(TokenName);
  auto* Name = static_cast<CHAR8*>(PoolAllocZeroed(Size));
  if (Name == nullptr) {
    return nullptr;
  }
  AsciiAppendBounded(Name, Size, SpaceName);
  Name[SpaceSize - 1] = '.';
  AsciiAppendBounded(Name, Size, TokenName);
  return Name;
}

VOID Describe(UINTN TokenNumber, EFI_PCD_INFO* Info, BOOLEAN SpaceOnly) {
  const BOOLEAN FromPei = IsPeiToken(TokenNumber);
  if (SpaceOnly) {
    Info->PcdType = EFI_PCD_TYPE_8;
    Info->PcdSize = 0;
  } else {
    Info->PcdType = PcdTypeOfToken(ReadTokenWord(FromPei, TokenNumber));
    Info->PcdSize = PcdGetSize(TokenNumber);
  }
  Info->PcdName = ComposePcdName(SpaceOnly, FromPei, TokenNumber);
}

EFI_STATUS DescribeKeyedToken(BOOLEAN FromPei, CONST EFI_GUID* Guid, UINTN KeyedToken, EFI_PCD_INFO* Info) {
  const INT32 GuidIndex = FindGuidIndex(FromPei, Guid);
  if (GuidIndex < 0) {
    return EFI_NOT_FOUND;
  }
  const UINT32 Count = DatabaseHeader(FromPei)->KeyedCount;
  for (UINT32 Index = 0; Index < Count; Index++) {
    const UINT8* Entry = KeyedEntry(FromPei, Index);
    if (EntryGuidIndex(Entry) != GuidIndex) {
      continue;
    }
    if (KeyedToken == 0 || LoadU32(Entry) == KeyedToken) {
      Describe(LoadU16(Entry + 4), Info, KeyedToken == 0);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS EFIAPI PcdGetNextToken(CONST EFI_GUID* Guid, UINTN* TokenNumber) {
  if (TokenNumber == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN P = PcdState.PeiTokenCount;
  if (Guid == nullptr) {
    const UINTN Token = *TokenNumber;
    if ((Token > PcdState.PeiPlainCount && Token <= P) || Token > P + PcdState.DxePlainCount) {
      return EFI_NOT_FOUND;
    }
    const UINTN Next = Token + 1;
    if (Next > PcdState.PeiPlainCount && Next <= P) {
      *TokenNumber = PcdState.DxePlainCount > 0 ? P + 1 : 0;
      return PcdState.DxePlainCount > 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    if (Next > P + PcdState.DxePlainCount) {
      *TokenNumber = 0;
      return EFI_NOT_FOUND;
    }
    *TokenNumber = Next;
    return EFI_SUCCESS;
  }
  if (PcdState.PeiKeyedEmpty && PcdState.DxeKeyedEmpty) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (!PcdState.PeiKeyedEmpty) {
    Status = NextKeyedToken(TRUE, Guid, TokenNumber);
    if (Status == EFI_SUCCESS) {
      return Status;
    }
  }
  if (!PcdState.DxeKeyedEmpty) {
    return NextKeyedToken(FALSE, Guid, TokenNumber);
  }
  return Status;
}

EFI_STATUS EFIAPI PcdGetNextTokenSpace(CONST EFI_GUID** Guid) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (PcdState.PeiKeyedEmpty && PcdState.DxeKeyedEmpty) {
    return EFI_NOT_FOUND;
  }
  // Built once, PEI spaces first; the cache has room for one space per keyed entry, so no
  // further list is needed to find the distinct ones.
  if (PcdState.TokenSpaceCacheCount == 0) {
    CacheSpaces(TRUE);
    CacheSpaces(FALSE);
  }
  if (*Guid == nullptr) {
    *Guid = PcdState.TokenSpaceCache[0];
    return EFI_SUCCESS;
  }
  for (UINT32 Index = 0; Index < PcdState.TokenSpaceCacheCount; Index++) {
    if (MemCompare(PcdState.TokenSpaceCache[Index], *Guid, sizeof(EFI_GUID)) == 0) {
      if (Index + 1 == PcdState.TokenSpaceCacheCount) {
        *Guid = nullptr;
        return EFI_NOT_FOUND;
      }
      *Guid = PcdState.TokenSpaceCache[Index + 1];
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PcdGetInfoKeyed(CONST EFI_GUID* Guid, UINTN TokenNumber, EFI_PCD_INFO* PcdInfo) {
  if (PcdInfo == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Guid == nullptr) {
    const UINTN P = PcdState.PeiTokenCount;
    if ((TokenNumber > PcdState.PeiPlainCount && TokenNumber <= P) || TokenNumber > P + PcdState.DxePlainCount) {
      return EFI_NOT_FOUND;
    }
    if (TokenNumber == 0) {
      *PcdInfo = EFI_PCD_INFO{.PcdType = EFI_PCD_TYPE_8, .PcdSize = 0, .PcdName = nullptr};
      return EFI_SUCCESS;
    }
    Describe(TokenNumber, PcdInfo, FALSE);
    return EFI_SUCCESS;
  }
  if (PcdState.PeiKeyedEmpty && PcdState.DxeKeyedEmpty) {
    return EFI_NOT_FOUND;
  }
  if (!PcdState.PeiKeyedEmpty && DescribeKeyedToken(TRUE, Guid, TokenNumber, PcdInfo) == EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  if (!PcdState.DxeKeyedEmpty) {
    return DescribeKeyedToken(FALSE, Guid, TokenNumber, PcdInfo);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PcdGetInfo(UINTN TokenNumber, EFI_PCD_INFO* PcdInfo) {
  return PcdGetInfoKeyed(nullptr, TokenNumber, PcdInfo);
}

UINTN EFIAPI PcdGetSku() { return DatabaseHeader(FALSE)->CurrentSku; }
