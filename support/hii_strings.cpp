// HII texts, language choice and component names.
#include "hii_strings.h"

#include "memory.h"
#include "pool.h"
#include "startup.h"
#include "strings.h"

namespace {

constexpr UINTN ISO639_CODE_LENGTH = 3;

CHAR8* CopyLanguage(CONST CHAR8* Text, UINTN Length) {
  CHAR8* Copy = static_cast<CHAR8*>(PoolAllocZeroed(Length + 1));
  if (Copy != nullptr) {
    MemCopy(Copy, Text, Length);
  }
  return Copy;
}

CONST CHAR8* MatchIso639(CONST CHAR8* Supported, CONST CHAR8* Requested, UINTN* Length) {
  UINTN Compared = AsciiLengthBounded(Requested, ISO639_CODE_LENGTH);
  if (Compared == 0) {
    return nullptr;
  }
  // Three characters per code; a short tail is no code and is not read past its terminator.
  const UINTN Total = AsciiLengthBounded(Supported, MAX_STRING_CHARS);
  for (UINTN Position = 0; Total - Position >= ISO639_CODE_LENGTH; Position += ISO639_CODE_LENGTH) {
    if (AsciiCompareN(Supported + Position, Requested, Compared) == 0) {
      *Length = ISO639_CODE_LENGTH;
      return Supported + Position;
    }
  }
  return nullptr;
}

CONST CHAR8* MatchRfc4646(CONST CHAR8* Supported, CONST CHAR8* Requested, UINTN* Length) {
  UINTN Compared = LanguageEntryLength(Requested);
  while (Compared > 0) {
    for (CONST CHAR8* Entry = Supported; *Entry != 0;) {
      const UINTN EntryLength = LanguageEntryLength(Entry);
      if (EntryLength >= Compared && AsciiCompareN(Entry, Requested, Compared) == 0) {
        *Length = EntryLength;
        return Entry;
      }
      Entry += EntryLength;
      if (*Entry == ';') {
        Entry++;
      }
    }
    // Drop the last subtag and try again.
    UINTN Dash = Compared;
    while (Dash > 0 && Requested[Dash - 1] != '-') {
      Dash--;
    }
    Compared = Dash == 0 ? 0 : Dash - 1;
  }
  return nullptr;
}

}  // namespace

VOID* AllocServiceText(UINTN Size, UINTN UnitSize) {
  // No pool holds half the address space; below that the sum cannot wrap.
  if (Size > ~(UINTN)0 / 2) {
    return nullptr;
  }
  return PoolAllocZeroed((Size / UnitSize + 2) * UnitSize);
}

EFI_STATUS ReadGlobalVariable(CONST CHAR16* Name, VOID** Value) {
  *Value = nullptr;
  EFI_RUNTIME_SERVICES* Runtime = ModuleSystemTable->RuntimeServices;
  UINTN Size = 0;
  EFI_STATUS Status = Runtime->GetVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  // One zero byte more than the data, so that a text read is terminated.
  UINT8* Buffer = static_cast<UINT8*>(PoolAlloc(Size + 1));
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = Runtime->GetVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, &Size, Buffer);
  if (EFI_ERROR(Status)) {
    PoolFree(Buffer);
    return Status;
  }
  Buffer[Size] = 0;
  *Value = Buffer;
  return Status;
}

CHAR8* ListPackageLanguages(EFI_HII_HANDLE HiiHandle) {
  UINTN Size = 0;
  CHAR8 Scratch[1] = {0};
  if (HiiStringApi->GetLanguages(HiiStringApi, HiiHandle, Scratch, &Size) != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  CHAR8* Languages = static_cast<CHAR8*>(AllocServiceText(Size, sizeof(CHAR8)));
  if (Languages == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(HiiStringApi->GetLanguages(HiiStringApi, HiiHandle, Languages, &Size))) {
    PoolFree(Languages);
    return nullptr;
  }
  return Languages;
}

UINTN LanguageEntryLength(CONST CHAR8* Text) {
  UINTN Length = 0;
  while (Text[Length] != 0 && Text[Length] != ';') {
    Length++;
  }
  return Length;
}

CONST CHAR8* MatchLanguage(CONST CHAR8* Supported, BOOLEAN Iso639, CONST CHAR8* Requested, UINTN* Length) {
  if (Supported == nullptr) {
    return nullptr;
  }
  return Iso639 ? MatchIso639(Supported, Requested, Length) : MatchRfc4646(Supported, Requested, Length);
}

// Kept out of line: inlined into each caller it would grow every image that names languages.
__attribute__((noinline)) CHAR8* PickLanguageArray(CONST CHAR8* Supported, BOOLEAN Iso639,
                                                   CONST CHAR8* CONST* Requested) {
  for (UINTN Index = 0; Requested[Index] != nullptr; Index++) {
    UINTN Length = 0;
    CONST CHAR8* Match = MatchLanguage(Supported, Iso639, Requested[Index], &Length);
    if (Match != nullptr) {
      return CopyLanguage(Match, Length);  // null when the copy cannot be allocated
    }
  }
  return nullptr;
}

CHAR16* FetchHiiText(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId) {
  CHAR8* Supported = ListPackageLanguages(HiiHandle);
  if (Supported == nullptr) {
    return nullptr;
  }
  VOID* PlatformLang = nullptr;
  ReadGlobalVariable(u"PlatformLang", &PlatformLang);
  CONST CHAR8* Platform = PlatformLang != nullptr ? static_cast<CONST CHAR8*>(PlatformLang) : "";
  CHAR8* Language = PickLanguage(Supported, FALSE, Platform, static_cast<CONST CHAR8*>(Supported));

  CHAR16* Text = nullptr;
  if (Language != nullptr) {
    UINTN Size = 0;
    CHAR16 Scratch[1] = {0};
    if (HiiStringApi->GetString(HiiStringApi, Language, HiiHandle, StringId, Scratch, &Size, nullptr) ==
        EFI_BUFFER_TOO_SMALL) {
      Text = static_cast<CHAR16*>(AllocServiceText(Size, sizeof(CHAR16)));
      if (Text != nullptr &&
          EFI_ERROR(HiiStringApi->GetString(HiiStringApi, Language, HiiHandle, StringId, Text, &Size, nullptr))) {
        PoolFree(Text);
        Text = nullptr;
      }
    }
    PoolFree(Language);
  }
  if (PlatformLang != nullptr) {
    PoolFree(PlatformLang);
  }
  PoolFree(Supported);
  return Text;
}

EFI_STRING_ID StoreHiiText(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, CONST CHAR16* Text) {
  CHAR8* Supported = ListPackageLanguages(HiiHandle);
  if (Supported == nullptr) {
    return 0;
  }
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  CHAR8* Entry = Supported;
  while (*Entry != 0) {
    // Cut the entry out of the list in place.
    const UINTN Length = LanguageEntryLength(Entry);
    CHAR8* Next = Entry + Length;
    if (*Next == ';') {
      *Next = 0;
      Next++;
    }
    // Private string sets, and empty entries, get no text.
    if (Length != 0 && !(Length >= 6 && AsciiCompareN(Entry, "x-UEFI", 6) == 0)) {
      if (StringId == 0) {
        Status = HiiStringApi->NewString(HiiStringApi, HiiHandle, &StringId, Entry, nullptr, Text, nullptr);
      } else {
        Status = HiiStringApi->SetString(HiiStringApi, HiiHandle, StringId, Entry, Text, nullptr);
      }
      if (EFI_ERROR(Status)) {
        break;
      }
    }
    Entry = Next;
  }
  PoolFree(Supported);
  return EFI_ERROR(Status) ? 0 : StringId;
}

EFI_STATUS OpenNameProtocol(CONST EFI_GUID* ProtocolGuid, EFI_HANDLE DriverHandle,
                            EFI_COMPONENT_NAME2_PROTOCOL** NameApi, CHAR8** Language) {
  *Language = nullptr;
  const EFI_STATUS Status = ModuleBootServices->OpenProtocol(DriverHandle, ProtocolGuid, (VOID**)NameApi, nullptr,
                                                             nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Another driver's protocol may name no languages at all.
  if (*NameApi == nullptr || (*NameApi)->SupportedLanguages == nullptr) {
    return EFI_UNSUPPORTED;
  }
  const BOOLEAN Iso639 = MemCompare(ProtocolGuid, &EFI_COMPONENT_NAME_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0;
  VOID* Variable = nullptr;
  ReadGlobalVariable(Iso639 ? u"Lang" : u"PlatformLang", &Variable);
  CONST CHAR8* Current = Variable != nullptr ? static_cast<CONST CHAR8*>(Variable) : "";
  *Language = PickLanguage((*NameApi)->SupportedLanguages, Iso639, Current, Iso639 ? "eng" : "en-US");
  if (Variable != nullptr) {
    PoolFree(Variable);
  }
  return *Language == nullptr ? EFI_UNSUPPORTED : Status;
}

EFI_STATUS QueryDriverName(CONST EFI_GUID* ProtocolGuid, EFI_HANDLE DriverHandle, CHAR16** Name) {
  EFI_COMPONENT_NAME2_PROTOCOL* NameApi = nullptr;
  CHAR8* Language = nullptr;
  EFI_STATUS Status = OpenNameProtocol(ProtocolGuid, DriverHandle, &NameApi, &Language);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = NameApi->GetDriverName(NameApi, Language, Name);
  PoolFree(Language);
  return Status;
}

EFI_STATUS QueryControllerName(CONST EFI_GUID* ProtocolGuid, EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle,
                               EFI_HANDLE ChildHandle, CHAR16** Name) {
  EFI_COMPONENT_NAME2_PROTOCOL* NameApi = nullptr;
  CHAR8* Language = nullptr;
  EFI_STATUS Status = OpenNameProtocol(ProtocolGuid, DriverHandle, &NameApi, &Language);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = NameApi->GetControllerName(NameApi, ControllerHandle, ChildHandle, Language, Name);
  PoolFree(Language);
  return Status;
}
