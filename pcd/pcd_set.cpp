// Writes: the set members, write-through of variable-backed tokens, set notifications, SetSku.
#include "pcd/pcd_database.h"

#include "support/memory.h"
#include "support/pool.h"
#include "support/startup.h"

namespace {

// Attributes of a variable the service creates when the token's reference gives none.
constexpr UINT32 PCD_DEFAULT_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

PCD_LIST_ENTRY* CallbackHead(UINTN TokenNumber) { return &PcdState.CallbackLists[TokenNumber - 1]; }

// Runs every live registration of the token in list order. Entries cancelled meanwhile stay
// linked (their function cleared) until the outermost walk ends, so the walk never steps on a
// released entry.
VOID NotifySet(UINTN TokenNumber, CONST EFI_GUID* Guid, UINTN CallbackToken, VOID* Data, UINTN Size) {
  PCD_LIST_ENTRY* Head = CallbackHead(TokenNumber);
  PcdState.NotifyDepth++;
  for (PCD_LIST_ENTRY* Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    const EFI_PCD_PROTOCOL_CALLBACK Function = reinterpret_cast<PCD_CALLBACK_ENTRY*>(Link)->Function;
    if (Function != nullptr) {
      Function(Guid, CallbackToken, Data, Size);
    }
  }
  PcdState.NotifyDepth--;
  if (PcdState.NotifyDepth == 0 && PcdState.CancelledPending) {
    ReleaseCancelledCallbacks();
  }
}

PCD_CALLBACK_ENTRY* FindCallback(UINTN TokenNumber, EFI_PCD_PROTOCOL_CALLBACK Function) {
  PCD_LIST_ENTRY* Head = CallbackHead(TokenNumber);
  for (PCD_LIST_ENTRY* Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    auto* Entry = reinterpret_cast<PCD_CALLBACK_ENTRY*>(Link);
    if (Entry->Function == Function) {
      return Entry;
    }
  }
  return nullptr;
}

VOID Unlink(PCD_LIST_ENTRY* Link) {
  Link->BackLink->ForwardLink = Link->ForwardLink;
  Link->ForwardLink->BackLink = Link->BackLink;
}

// The default slot of a variable-backed token.
UINT8* DefaultSlot(BOOLEAN FromPei, UINT32 Word, CONST UINT8* Ref) {
  UINT8* Database = DatabaseBase(FromPei);
  const UINT32 StringPool = DatabaseHeader(FromPei)->StringPoolOffset;
  const UINT32 DefaultOffset = LoadU32(Ref + 4);
  if ((Word & TOKEN_KIND_MASK) == TOKEN_KIND_VARIABLE_STRING) {
    return Database + StringPool + LoadU32(Database + DefaultOffset);
  }
  return Database + DefaultOffset;
}

// The defaults of every token kept in the variable (VendorGuid, Name), laid out at their value
// offsets; Buffer null only measures.
VOID BuildVariableImage(CONST EFI_GUID* VendorGuid, CONST CHAR16* Name, UINTN* Size, UINT8* Buffer) {
  *Size = 0;
  for (UINTN TokenNumber = 1; TokenNumber <= PcdState.TotalTokenCount; TokenNumber++) {
    const BOOLEAN FromPei = IsPeiToken(TokenNumber);
    const UINT32 Word = ReadTokenWord(FromPei, TokenNumber);
    if (!IsVariableKind(Word)) {
      continue;
    }
    const UINT8* Database = DatabaseBase(FromPei);
    const UINT8* Ref = Database + (Word & TOKEN_OFFSET_MASK);
    const UINT8* TokenName = Database + DatabaseHeader(FromPei)->StringPoolOffset + LoadU32(Ref);
    if (MemCompare(GuidAt(FromPei, LoadU16(Ref + 8)), VendorGuid, sizeof(EFI_GUID)) != 0 ||
        !SameName(TokenName, reinterpret_cast<CONST UINT8*>(Name))) {
      continue;
    }
    const UINTN TokenSize = PcdGetSize(TokenNumber);
    const UINTN ValueOffset = LoadU16(Ref + 10);
    if (ValueOffset + TokenSize > *Size) {
      *Size = ValueOffset + TokenSize;
    }
    if (Buffer != nullptr) {
      MemCopy(Buffer + ValueOffset, DefaultSlot(FromPei, Word, Ref), TokenSize);
    }
  }
}

EFI_STATUS WriteVariableValue(CONST EFI_GUID* VendorGuid, CONST CHAR16* Name, UINT32 Attributes, CONST VOID* Data,
                              UINTN DataSize, UINTN ValueOffset) {
  UINTN Size = 0;
  EFI_STATUS Status = ModuleRuntimeServices->GetVariable(Name, VendorGuid, nullptr, &Size, nullptr);
  UINTN SetSize = DataSize + ValueOffset;
  UINT8* Buffer = nullptr;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    if (Size > SetSize) {
      SetSize = Size;
    }
    Buffer = static_cast<UINT8*>(PoolAllocZeroed(SetSize));
    if (Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    UINT32 ExistingAttributes = 0;
    Status = ModuleRuntimeServices->GetVariable(Name, VendorGuid, &ExistingAttributes, &Size, Buffer);
    // Without the variable's present content, the other tokens kept in it would be lost.
    if (EFI_ERROR(Status)) {
      PoolFree(Buffer);
      return Status;
    }
    if (Attributes == 0) {
      Attributes = ExistingAttributes;
    }
  } else if (Status == EFI_NOT_FOUND) {
    BuildVariableImage(VendorGuid, Name, &Size, nullptr);
    if (Size > SetSize) {
      SetSize = Size;
    }
    Buffer = static_cast<UINT8*>(PoolAllocZeroed(SetSize));
    if (Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    BuildVariableImage(VendorGuid, Name, &Size, Buffer);
    if (Attributes == 0) {
      Attributes = PCD_DEFAULT_VARIABLE_ATTRIBUTES;
    }
  } else {
    return Status;
  }
  MemCopy(Buffer + ValueOffset, Data, DataSize);
  Status = ModuleRuntimeServices->SetVariable(Name, VendorGuid, Attributes, SetSize, Buffer);
  PoolFree(Buffer);
  return Status;
}

// Stores a value (lock held); the size test has been passed.
EFI_STATUS StoreLocked(UINTN TokenNumber, VOID* Data, UINTN* Size, BOOLEAN IsBuffer) {
  const BOOLEAN FromPei = IsPeiToken(TokenNumber);
  const UINT32 Word = ReadTokenWord(FromPei, TokenNumber);
  UINT8* Database = DatabaseBase(FromPei);
  UINT8* Record = Database + (Word & TOKEN_OFFSET_MASK);
  UINT8* Pool = Database + DatabaseHeader(FromPei)->StringPoolOffset;
  const UINT32 Index = static_cast<UINT32>(TokenNumber - 1);
  switch (Word & TOKEN_KIND_MASK) {
    case TOKEN_KIND_VPD:
      return EFI_INVALID_PARAMETER;
    case TOKEN_KIND_STRING:
      // Only a buffer token has a size pair; a typed string token keeps its width.
      if (IsBuffer && !UpdateBufferSize(Index, Size)) {
        return EFI_INVALID_PARAMETER;
      }
      MemCopy(Pool + LoadU32(Record), Data, *Size);
      return EFI_SUCCESS;
    case TOKEN_KIND_VARIABLE:
    case TOKEN_KIND_VARIABLE_STRING: {
      if (IsBuffer && !UpdateBufferSize(Index, Size)) {
        return EFI_INVALID_PARAMETER;
      }
      const UINT8* Stored = Pool + LoadU32(Record);
      const CHAR16* Name = AlignedName(Stored);
      if (Name == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      const EFI_STATUS Status = WriteVariableValue(GuidAt(FromPei, LoadU16(Record + 8)), Name, LoadU32(Record + 12),
                                                   Data, *Size, LoadU16(Record + 10));
      ReleaseName(Stored, Name);
      return Status;
    }
    case TOKEN_KIND_INLINE:
      if (IsBuffer) {
        if (!UpdateBufferSize(Index, Size)) {
          return EFI_INVALID_PARAMETER;
        }
      } else if (*Size != 1 && *Size != 2 && *Size != 4 && *Size != 8) {
        return EFI_NOT_FOUND;
      }
      MemCopy(Record, Data, *Size);
      return EFI_SUCCESS;
    default:
      return EFI_NOT_FOUND;
  }
}

// Set worker. Notify: run the token's registrations (the plain members, for a plain token).
EFI_STATUS StoreValue(UINTN TokenNumber, VOID* Data, UINTN* Size, BOOLEAN IsBuffer, BOOLEAN Notify) {
  if (!IsTokenNumber(TokenNumber)) {
    return EFI_NOT_FOUND;
  }
  const UINT32 Word = ReadTokenWord(IsPeiToken(TokenNumber), TokenNumber);
  if (IsBuffer) {
    // A buffer set of a typed token would move another token's size pair.
    if (TokenWidth(Word) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN MaxSize;
    QueryBufferSize(static_cast<UINT32>(TokenNumber - 1), &MaxSize);
    if (*Size > MaxSize) {
      *Size = MaxSize;
      return EFI_INVALID_PARAMETER;
    }
  } else if (*Size != PcdGetSize(TokenNumber)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Notify && IsPlainToken(TokenNumber)) {
    NotifySet(TokenNumber, nullptr, TokenNumber, Data, *Size);
  }
  AcquirePcdLock();
  const EFI_STATUS Status = StoreLocked(TokenNumber, Data, Size, IsBuffer);
  ReleasePcdLock();
  return Status;
}

EFI_STATUS StoreKeyedValue(UINTN KeyedToken, CONST EFI_GUID* Guid, VOID* Data, UINTN* Size, BOOLEAN IsBuffer) {
  const UINTN TokenNumber = ResolveKeyedToken(Guid, static_cast<UINT32>(KeyedToken));
  if (TokenNumber == 0) {
    return EFI_NOT_FOUND;
  }
  // Told before the size test: the registrations learn even of a set that is then refused.
  NotifySet(TokenNumber, Guid, KeyedToken, Data, *Size);
  return StoreValue(TokenNumber, Data, Size, IsBuffer, FALSE);
}

template <typename T>
EFI_STATUS StoreTyped(UINTN TokenNumber, T Value) {
  UINTN Size = sizeof(T);
  return StoreValue(TokenNumber, &Value, &Size, FALSE, TRUE);
}

template <typename T>
EFI_STATUS StoreKeyedTyped(CONST EFI_GUID* Guid, UINTN TokenNumber, T Value) {
  UINTN Size = sizeof(T);
  return StoreKeyedValue(TokenNumber, Guid, &Value, &Size, FALSE);
}

// The token a registration names: keyed with a GUID, plain without; 0 when none.
UINTN RegistrationToken(CONST EFI_GUID* Guid, UINTN TokenNumber) {
  const UINTN Token = Guid != nullptr ? ResolveKeyedToken(Guid, TokenNumber) : TokenNumber;
  return IsTokenNumber(Token) ? Token : 0;
}

}  // namespace

EFI_STATUS EFIAPI PcdSet8(UINTN TokenNumber, UINT8 Value) { return StoreTyped(TokenNumber, Value); }
EFI_STATUS EFIAPI PcdSet16(UINTN TokenNumber, UINT16 Value) { return StoreTyped(TokenNumber, Value); }
EFI_STATUS EFIAPI PcdSet32(UINTN TokenNumber, UINT32 Value) { return StoreTyped(TokenNumber, Value); }
EFI_STATUS EFIAPI PcdSet64(UINTN TokenNumber, UINT64 Value) { return StoreTyped(TokenNumber, Value); }

EFI_STATUS EFIAPI PcdSetPtr(UINTN TokenNumber, UINTN* SizeOfBuffer, VOID* Buffer) {
  if (SizeOfBuffer == nullptr || (Buffer == nullptr && *SizeOfBuffer != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  return StoreValue(TokenNumber, Buffer, SizeOfBuffer, TRUE, TRUE);
}

EFI_STATUS EFIAPI PcdSet8Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT8 Value) {
  return StoreKeyedTyped(Guid, TokenNumber, Value);
}
EFI_STATUS EFIAPI PcdSet16Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT16 Value) {
  return StoreKeyedTyped(Guid, TokenNumber, Value);
}
EFI_STATUS EFIAPI PcdSet32Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT32 Value) {
  return StoreKeyedTyped(Guid, TokenNumber, Value);
}
EFI_STATUS EFIAPI PcdSet64Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT64 Value) {
  return StoreKeyedTyped(Guid, TokenNumber, Value);
}

EFI_STATUS EFIAPI PcdSetPtrKeyed(CONST EFI_GUID* Guid, UINTN TokenNumber, UINTN* SizeOfBuffer, VOID* Buffer) {
  if (SizeOfBuffer == nullptr || (Buffer == nullptr && *SizeOfBuffer != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  return StoreKeyedValue(TokenNumber, Guid, Buffer, SizeOfBuffer, TRUE);
}

namespace {

// Registering a function twice for a token is one registration.
EFI_STATUS AddCallback(UINTN Token, EFI_PCD_PROTOCOL_CALLBACK Function) {
  if (FindCallback(Token, Function) != nullptr) {
    return EFI_SUCCESS;
  }
  auto* Entry = static_cast<PCD_CALLBACK_ENTRY*>(PoolAlloc(sizeof(PCD_CALLBACK_ENTRY)));
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  PCD_LIST_ENTRY* Head = CallbackHead(Token);
  Entry->Function = Function;
  Entry->Link.ForwardLink = Head;
  Entry->Link.BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = &Entry->Link;
  Head->BackLink = &Entry->Link;
  return EFI_SUCCESS;
}

// During a notification the entry is only marked: the walk in progress still holds it.
EFI_STATUS RemoveCallback(UINTN Token, EFI_PCD_PROTOCOL_CALLBACK Function) {
  PCD_CALLBACK_ENTRY* Entry = FindCallback(Token, Function);
  if (Entry == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (PcdState.NotifyDepth != 0) {
    Entry->Function = nullptr;
    PcdState.CancelledPending = TRUE;
  } else {
    Unlink(&Entry->Link);
    PoolFree(Entry);
  }
  return EFI_SUCCESS;
}

// Change applied under the PCD lock to the token a registration names; EFI_NOT_FOUND for none.
EFI_STATUS ChangeCallbacks(CONST EFI_GUID* Guid, UINTN TokenNumber, EFI_PCD_PROTOCOL_CALLBACK Function,
                           EFI_STATUS (*Change)(UINTN Token, EFI_PCD_PROTOCOL_CALLBACK Function)) {
  if (Function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  AcquirePcdLock();
  const UINTN Token = RegistrationToken(Guid, TokenNumber);
  const EFI_STATUS Status = Token == 0 ? EFI_NOT_FOUND : Change(Token, Function);
  ReleasePcdLock();
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI PcdCallbackOnSet(CONST EFI_GUID* Guid, UINTN TokenNumber, EFI_PCD_PROTOCOL_CALLBACK Function) {
  return ChangeCallbacks(Guid, TokenNumber, Function, AddCallback);
}

EFI_STATUS EFIAPI PcdCancelCallback(CONST EFI_GUID* Guid, UINTN TokenNumber, EFI_PCD_PROTOCOL_CALLBACK Function) {
  return ChangeCallbacks(Guid, TokenNumber, Function, RemoveCallback);
}

VOID ReleaseCancelledCallbacks() {
  AcquirePcdLock();
  for (UINTN TokenNumber = 1; TokenNumber <= PcdState.TotalTokenCount; TokenNumber++) {
    PCD_LIST_ENTRY* Head = CallbackHead(TokenNumber);
    for (PCD_LIST_ENTRY* Link = Head->ForwardLink; Link != Head;) {
      PCD_LIST_ENTRY* Next = Link->ForwardLink;
      if (reinterpret_cast<PCD_CALLBACK_ENTRY*>(Link)->Function == nullptr) {
        Unlink(Link);
        PoolFree(Link);
      }
      Link = Next;
    }
  }
  PcdState.CancelledPending = FALSE;
  ReleasePcdLock();
}

VOID EFIAPI PcdSetSku(UINTN SkuId) {
  auto* Header = reinterpret_cast<PCD_DB_HEADER*>(PcdState.DxeDatabase);
  // The SKU changes only once, away from the default SKU 0.
  if (SkuId == Header->CurrentSku || Header->CurrentSku != 0) {
    return;
  }
  const UINT8* List = PcdState.DxeDatabase + Header->SkuListOffset;
  UINT64 Count;
  MemCopy(&Count, List, sizeof Count);
  for (UINT64 Index = 0; Index < Count; Index++) {
    UINT64 Entry;
    MemCopy(&Entry, List + 8 + Index * 8, sizeof Entry);
    if (Entry == SkuId && !EFI_ERROR(ApplySkuPatches(SkuId, TRUE))) {
      Header->CurrentSku = SkuId;
      return;
    }
  }
}
