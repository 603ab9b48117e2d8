/*
 * Puts wrappers in place of two functions of the core's HII database protocol, so that package
 * lists registered through it are passed on to the core and also described in a fixed table. The
 * description is parsed from the package bytes themselves, which gives the checks something to
 * hold the core's answers against. HiiRecorderInstall comes first, as it saves the core functions
 * that wrappers and probes call. HiiRecorderProbe must follow before drivers register: a list
 * refused with the status the forms probe got is tried again with its string packages alone, and
 * that status is known only after probing.
 */
#include "hii_recorder.h"

#include "marker.h"
#include "support/memory.h"

namespace {

// Once the table is full, further calls still reach the core but are neither logged, recorded nor
// tried again.
constexpr UINTN RegistrationCapacity = 16;

HII_REGISTRATION Registrations[RegistrationCapacity];
UINTN RegistrationCount;
EFI_SYSTEM_TABLE* LogTable;
EFI_HII_DATABASE_PROTOCOL* Database;
decltype(EFI_HII_DATABASE_PROTOCOL::NewPackageList) CoreNewPackageList;
decltype(EFI_HII_DATABASE_PROTOCOL::RemovePackageList) CoreRemovePackageList;
// EFI_NOT_STARTED marks a probe that has not run; it is also what HiiRecorderProbe returns when
// there is no database.
HII_PROBES Probes = {EFI_NOT_STARTED, EFI_NOT_STARTED, EFI_NOT_STARTED};

#pragma pack(push, 1)
// The smallest forms package the standard allows a form driver: a formset with one class GUID
// and no form.
struct FORMS_PROBE_LIST {
  EFI_HII_PACKAGE_LIST_HEADER Header;
  // A package header is kept as one number: the size in the low 24 bits, the type in the top 8.
  UINT32 FormsHeader;
  EFI_IFR_OP_HEADER FormSetOp;
  EFI_GUID FormSetGuid;
  EFI_STRING_ID Title;
  EFI_STRING_ID Help;
  UINT8 Flags;
  // Flags is a single byte, so this GUID starts at byte 47; without the packing the compiler could
  // move it.
  EFI_GUID ClassGuid;
  EFI_IFR_OP_HEADER EndOp;
  UINT32 EndPackage;
};
// One "en-US" string package of eight block bytes.
struct STRINGS_PROBE_LIST {
  EFI_HII_PACKAGE_LIST_HEADER Header;
  UINT32 PackageHeader;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  CHAR8 Language[6];
  UINT8 Blocks[8];
  UINT32 EndPackage;
};
#pragma pack(pop)
// 20 bytes of list header, 4 of package header and a 39-byte formset put EndOp at 63; its 2 bytes
// and the 4 of the end package make 69.
static_assert(sizeof(FORMS_PROBE_LIST) == 69 && offsetof(FORMS_PROBE_LIST, EndOp) == 63);
// Three 4-byte numbers after the 4-byte list position would give 12; with the 32-byte window and
// the 2-byte name the language starts at 46 within the package.
static_assert(offsetof(STRINGS_PROBE_LIST, Language) == sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 46);
static_assert(sizeof(STRINGS_PROBE_LIST) == 84);

// Declared here because HiiRecorderProbe uses the lists before their definitions at the end;
// extern makes these declarations only, as a const object would otherwise need its value at once.
extern const FORMS_PROBE_LIST FormsProbeList;
extern const STRINGS_PROBE_LIST Skip1ProbeList;
extern const STRINGS_PROBE_LIST PlainProbeList;

// Package fields can lie at odd addresses, so the value is copied out instead of read through a
// UINT16 pointer; Read32 does the same.
UINT16 Read16(CONST UINT8* At) {
  UINT16 Value = 0;
  MemCopy(&Value, At, sizeof(Value));
  return Value;
}

UINT32 Read32(CONST UINT8* At) {
  UINT32 Value = 0;
  MemCopy(&Value, At, sizeof(Value));
  return Value;
}

struct PACKAGE_VIEW {
  CONST UINT8* Bytes;
  UINTN Size;  // the whole package, its header included
};

// The bytes of the NUL-terminated UCS-2 text at Offset of Package; 0 when it runs past the end.
UINTN TextBytes(PACKAGE_VIEW Package, UINTN Offset) {
  // The subtraction is unsigned, so Offset must not be beyond the package's end; WalkStringBlocks
  // tests that before it calls.
  for (UINTN At = Offset; Package.Size - At >= sizeof(CHAR16); At += sizeof(CHAR16)) {
    if (Read16(Package.Bytes + At) == 0) {
      // The terminator is counted: "AB" gives 6 and an empty text 2, which leaves 0 free to mean
      // failure.
      return At - Offset + sizeof(CHAR16);
    }
  }
  return 0;
}

VOID CopyText(CHAR16* Out, CONST UINT8* Text, UINTN Bytes) {
  // Bytes comes from TextBytes and is at least 2, so this cannot wrap; 6 bytes make 2 characters.
  UINTN Chars = Bytes / sizeof(CHAR16) - 1;
  if (Chars >= HII_TEXT_CHARS) {
    Chars = HII_TEXT_CHARS - 1;
  }
  MemCopy(Out, Text, Chars * sizeof(CHAR16));
  Out[Chars] = 0;
}

// Walks the string blocks of Package: the text of Wanted goes to Out (when Out is not null) and
// a SKIP1 block sets *Skip1. FALSE when Wanted was not found or a block cannot be read.
BOOLEAN WalkStringBlocks(PACKAGE_VIEW Package, EFI_STRING_ID Wanted, CHAR16* Out, BOOLEAN* Skip1) {
  if (Package.Size < sizeof(EFI_HII_STRING_PACKAGE_HDR)) {
    return FALSE;
  }
  UINTN At = Read32(Package.Bytes + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset));
  // String identifiers count from 1 and are not stored in the blocks, so each block must move Id
  // on by exactly the strings it stands for.
  UINTN Id = 1;
  BOOLEAN Found = FALSE;
  while (At < Package.Size) {
    const UINT8 Type = Package.Bytes[At];
    const UINTN Left = Package.Size - At;
    UINTN TextAt = 0;
    UINTN Count = 1;
    switch (Type) {
      case EFI_HII_SIBT_END:
        // Only an end block reports Found; a walk that runs off the package returns FALSE even if
        // the text was already copied to Out.
        return Found;
      case EFI_HII_SIBT_STRING_UCS2:
        TextAt = At + 1;
        break;
      case EFI_HII_SIBT_STRING_UCS2_FONT:
        // The font variants hold one more byte, the font identifier, ahead of the text or the
        // count.
        TextAt = At + 2;
        break;
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT: {
        const UINTN CountAt = Type == EFI_HII_SIBT_STRINGS_UCS2 ? 1 : 2;
        if (Left < CountAt + sizeof(UINT16)) {
          return FALSE;
        }
        // A count of 0 is harmless: the loop below does not run and the walk goes on right after
        // the count.
        Count = Read16(Package.Bytes + At + CountAt);
        TextAt = At + CountAt + sizeof(UINT16);
        break;
      }
      case EFI_HII_SIBT_SKIP1:
        if (Left < sizeof(EFI_HII_SIBT_SKIP1_BLOCK)) {
          return FALSE;
        }
        *Skip1 = TRUE;
        // Skipped identifiers have no text: with Id at 1 and a skip of 1, the next text is string
        // 2.
        Id += Package.Bytes[At + 1];
        At += sizeof(EFI_HII_SIBT_SKIP1_BLOCK);
        continue;
      case EFI_HII_SIBT_SKIP2:
        if (Left < sizeof(EFI_HII_SIBT_SKIP2_BLOCK)) {
          return FALSE;
        }
        Id += Read16(Package.Bytes + At + 1);
        At += sizeof(EFI_HII_SIBT_SKIP2_BLOCK);
        continue;
      case EFI_HII_SIBT_DUPLICATE:
        // A duplicate uses up an identifier but holds no text of its own, so a Wanted string
        // defined this way is not found.
        Id++;
        At += sizeof(EFI_HII_SIBT_DUPLICATE_BLOCK);
        continue;
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // Two type bytes are followed by a length of 1, 2 or 4 bytes, hence 3, 4 or 6.
        const UINTN Header = Type == EFI_HII_SIBT_EXT1 ? 3 : Type == EFI_HII_SIBT_EXT2 ? 4 : 6;
        if (Left < Header) {
          return FALSE;
        }
        const UINTN Length = Type == EFI_HII_SIBT_EXT1   ? Package.Bytes[At + 2]
                             : Type == EFI_HII_SIBT_EXT2 ? Read16(Package.Bytes + At + 2)
                                                         : Read32(Package.Bytes + At + 2);
        // The length includes this header. Refusing smaller values also keeps a length of 0 from
        // leaving At in place for ever.
        if (Length < Header || Length > Left) {
          return FALSE;
        }
        At += Length;
        continue;
      }
      default:
        return FALSE;  // compressed texts and unknown blocks: nothing after them can be counted
    }
    // Single texts come here with Count 1 and lists with their stored count; TextAt ends just
    // after the last terminator, where the next block begins.
    for (; Count != 0; Count--, Id++) {
      const UINTN Bytes = TextAt < Package.Size ? TextBytes(Package, TextAt) : 0;
      if (Bytes == 0) {
        return FALSE;
      }
      if (Id == Wanted && Out != nullptr) {
        CopyText(Out, Package.Bytes + TextAt, Bytes);
        Found = TRUE;
      }
      TextAt += Bytes;
    }
    At = TextAt;
  }
  return FALSE;
}

VOID AppendLanguage(HII_REGISTRATION* Entry, PACKAGE_VIEW Package) {
  const UINTN HeaderSize = Read32(Package.Bytes + offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize));
  // The language is read no further than the header's stated size or the package's end, whichever
  // comes first.
  const UINTN End = HeaderSize < Package.Size ? HeaderSize : Package.Size;
  UINTN Used = 0;
  // Finds the end of what earlier string packages added, so "en-US" followed by "fr-FR" becomes
  // "en-US;fr-FR". It relies on the entry having been zeroed before the first package.
  while (Used < HII_TEXT_CHARS && Entry->Languages[Used] != 0) {
    Used++;
  }
  if (Used != 0 && Used < HII_TEXT_CHARS - 1) {
    Entry->Languages[Used++] = ';';
  }
  for (UINTN At = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language); At < End && Package.Bytes[At] != 0; At++) {
    if (Used < HII_TEXT_CHARS - 1) {
      Entry->Languages[Used++] = static_cast<CHAR8>(Package.Bytes[At]);
    }
  }
  Entry->Languages[Used] = 0;
}

// The packages of List in order; FALSE when a package header does not fit what is left.
template <typename VISIT>
BOOLEAN EachPackage(CONST EFI_HII_PACKAGE_LIST_HEADER* List, VISIT Visit) {
  CONST UINT8* Bytes = reinterpret_cast<CONST UINT8*>(List);
  UINTN At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (List->PackageLength - At >= sizeof(EFI_HII_PACKAGE_HEADER)) {
    // A strings package of 60 bytes reads as 0x0400003C: size 0x3C, type 4.
    const UINT32 Header = Read32(Bytes + At);
    const UINTN Size = Header & 0xFFFFFF;
    const UINT8 Type = static_cast<UINT8>(Header >> 24);
    // A size below the header's own, 0 included, would stop At from moving past the package.
    if (Size < sizeof(EFI_HII_PACKAGE_HEADER) || Size > List->PackageLength - At) {
      return FALSE;
    }
    if (Type == EFI_HII_PACKAGE_END) {
      return TRUE;
    }
    Visit(Type, PACKAGE_VIEW{Bytes + At, Size});
    At += Size;
  }
  // The list ended without an end package; the packages before that point have already been
  // visited.
  return FALSE;
}

// Title and help of the first formset, languages, SKIP1 blocks and the title's text.
VOID Describe(CONST EFI_HII_PACKAGE_LIST_HEADER* List, HII_REGISTRATION* Entry) {
  // The title can be looked up only after all packages are seen, since the forms may come before
  // or after the strings; so the first string package is remembered.
  PACKAGE_VIEW FirstStrings = {nullptr, 0};
  EachPackage(List, [&](UINT8 Type, PACKAGE_VIEW Package) {
    if (Type == EFI_HII_PACKAGE_STRINGS) {
      FirstStrings = FirstStrings.Bytes == nullptr ? Package : FirstStrings;
      AppendLanguage(Entry, Package);
      // No string has identifier 0, so this walk copies nothing and only looks for SKIP1 blocks.
      WalkStringBlocks(Package, 0, nullptr, &Entry->HasSkip1);
    } else if (Type == EFI_HII_PACKAGE_FORMS && Entry->TitleId == 0 &&
               Package.Size - sizeof(EFI_HII_PACKAGE_HEADER) >= sizeof(EFI_IFR_FORM_SET)) {
      CONST UINT8* Op = Package.Bytes + sizeof(EFI_HII_PACKAGE_HEADER);
      // The second opcode byte holds the length in its low seven bits and the scope in the top
      // one: 39 with scope is 0xA7, and the mask gives 39 back.
      if (Op[0] == EFI_IFR_FORM_SET_OP && (Op[1] & 0x7F) >= sizeof(EFI_IFR_FORM_SET)) {
        Entry->TitleId = Read16(Op + offsetof(EFI_IFR_FORM_SET, FormSetTitle));
        Entry->HelpId = Read16(Op + offsetof(EFI_IFR_FORM_SET, Help));
      }
    }
  });
  BOOLEAN Ignored = FALSE;
  if (FirstStrings.Bytes != nullptr && Entry->TitleId != 0) {
    WalkStringBlocks(FirstStrings, Entry->TitleId, Entry->Title, &Ignored);
  }
}

// A new list of List's string packages alone; null when it has none or the pool is out.
EFI_HII_PACKAGE_LIST_HEADER* StringsOnly(CONST EFI_HII_PACKAGE_LIST_HEADER* List) {
  // Starts with the list header and the closing end package; one 60-byte string package then makes
  // 20 + 4 + 60 = 84.
  UINTN Total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
  UINTN Strings = 0;
  EachPackage(List, [&](UINT8 Type, PACKAGE_VIEW Package) {
    Total += Type == EFI_HII_PACKAGE_STRINGS ? Package.Size : 0;
    Strings += Type == EFI_HII_PACKAGE_STRINGS ? 1 : 0;
  });
  UINT8* Bytes = nullptr;
  if (Strings == 0 || LogTable->BootServices->AllocatePool(EfiBootServicesData, Total,
                                                           reinterpret_cast<VOID**>(&Bytes)) != EFI_SUCCESS) {
    return nullptr;
  }
  auto* Copy = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(Bytes);
  MemCopy(&Copy->PackageListGuid, &List->PackageListGuid, sizeof(EFI_GUID));
  Copy->PackageLength = static_cast<UINT32>(Total);
  UINTN At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  // This second pass must select the same packages as the one that summed their sizes, or the copy
  // would not fit the pool block.
  EachPackage(List, [&](UINT8 Type, PACKAGE_VIEW Package) {
    if (Type == EFI_HII_PACKAGE_STRINGS) {
      MemCopy(Bytes + At, Package.Bytes, Package.Size);
      At += Package.Size;
    }
  });
  const UINT32 End = sizeof(EFI_HII_PACKAGE_HEADER) | (static_cast<UINT32>(EFI_HII_PACKAGE_END) << 24);
  MemCopy(Bytes + At, &End, sizeof(End));
  return Copy;
}

VOID LogRegistration(CONST CHAR8* What, CONST EFI_HII_PACKAGE_LIST_HEADER* List, EFI_STATUS Status) {
  MARKER_LINE Line;
  MarkerBegin(&Line, "log ");
  MarkerAscii(&Line, What);
  MarkerAscii(&Line, " list=");
  MarkerHex(&Line, List->PackageListGuid.Data1);
  MarkerAscii(&Line, " length=");
  MarkerDecimal(&Line, List->PackageLength);
  MarkerAscii(&Line, " status=");
  MarkerHex(&Line, Status);
  MarkerWrite(&Line, LogTable);
}

EFI_STATUS EFIAPI RecordingNewPackageList(CONST EFI_HII_DATABASE_PROTOCOL* This,
                                          CONST EFI_HII_PACKAGE_LIST_HEADER* PackageList, EFI_HANDLE DriverHandle,
                                          EFI_HII_HANDLE* Handle) {
  // The core sees the driver's arguments unchanged and answers first, so the entry holds its real
  // status.
  EFI_STATUS Status = CoreNewPackageList(This, PackageList, DriverHandle, Handle);
  if (PackageList == nullptr || Handle == nullptr || RegistrationCount == RegistrationCapacity) {
    return Status;
  }
  LogRegistration("NewPackageList", PackageList, Status);
  HII_REGISTRATION& Entry = Registrations[RegistrationCount++];
  MemZero(&Entry, sizeof(Entry));
  MemCopy(&Entry.ListGuid, &PackageList->PackageListGuid, sizeof(EFI_GUID));
  Entry.Length = PackageList->PackageLength;
  Entry.Status = Status;
  Entry.StringsStatus = EFI_NOT_STARTED;
  // Handle is read only after success, as a failed call need not have set it.
  Entry.Handle = Status == EFI_SUCCESS ? *Handle : nullptr;
  Describe(PackageList, &Entry);
  // Only the refusal the forms probe measured is this core's missing forms support.
  if (Status == EFI_SUCCESS || Probes.Forms == EFI_SUCCESS || Status != Probes.Forms) {
    return Status;
  }
  EFI_HII_PACKAGE_LIST_HEADER* Strings = StringsOnly(PackageList);
  if (Strings == nullptr) {
    return Status;
  }
  EFI_HII_HANDLE StringsHandle = nullptr;
  // Calling the saved function instead of the protocol's member keeps this second try from being
  // recorded as a registration of its own.
  Entry.StringsStatus = CoreNewPackageList(This, Strings, DriverHandle, &StringsHandle);
  LogRegistration("strings alone", Strings, Entry.StringsStatus);
  if (Entry.StringsStatus != EFI_SUCCESS) {
    LogTable->BootServices->FreePool(Strings);
    return Status;
  }
  // Kept for as long as the application runs: a core may go on reading the list it was given.
  Entry.Handle = StringsHandle;
  *Handle = StringsHandle;
  // The driver carries on with the handle of its strings, while Entry.Status keeps the core's
  // refusal of the whole list for the hii check.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecordingRemovePackageList(CONST EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle) {
  MARKER_LINE Line;
  MarkerBegin(&Line, "log RemovePackageList handle=");
  MarkerHex(&Line, reinterpret_cast<UINTN>(Handle));
  MarkerWrite(&Line, LogTable);
  const EFI_STATUS Status = CoreRemovePackageList(This, Handle);
  for (UINTN Index = 0; Status == EFI_SUCCESS && Handle != nullptr && Index < RegistrationCount; Index++) {
    // Entries already removed are passed over, so a handle value the core gives out again matches
    // the later registration.
    if (Registrations[Index].Handle == Handle && !Registrations[Index].Removed) {
      Registrations[Index].Removed = TRUE;
      break;
    }
  }
  return Status;
}

// Goes straight to the core's functions, so probes never take a place in the table, and an
// accepted list is removed again at once.
EFI_STATUS ProbeList(CONST EFI_HII_PACKAGE_LIST_HEADER* List) {
  EFI_HII_HANDLE Handle = nullptr;
  const EFI_STATUS Status = CoreNewPackageList(Database, List, nullptr, &Handle);
  LogRegistration("probe", List, Status);
  if (Status == EFI_SUCCESS) {
    CoreRemovePackageList(Database, Handle);
  }
  return Status;
}

}  // namespace

EFI_STATUS HiiRecorderInstall(EFI_SYSTEM_TABLE* SystemTable) {
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr,
                                                                reinterpret_cast<VOID**>(&Database));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  LogTable = SystemTable;
  // The core's functions must be saved before they are replaced. Install only once: a second call
  // would save the wrappers, which would then call themselves without end.
  CoreNewPackageList = Database->NewPackageList;
  CoreRemovePackageList = Database->RemovePackageList;
  Database->NewPackageList = RecordingNewPackageList;
  Database->RemovePackageList = RecordingRemovePackageList;
  return EFI_SUCCESS;
}

HII_PROBES HiiRecorderProbe() {
  if (Database != nullptr) {
    Probes = {ProbeList(&FormsProbeList.Header), ProbeList(&Skip1ProbeList.Header), ProbeList(&PlainProbeList.Header)};
  }
  return Probes;
}

UINTN HiiRecorderCount() { return RegistrationCount; }

CONST HII_REGISTRATION* HiiRecorderAt(UINTN Index) {
  // The pointer leads into the static table, so it stays valid while later registrations are
  // added.
  return Index < RegistrationCount ? &Registrations[Index] : nullptr;
}

namespace {

// The length of the ';'-separated item at Text.
UINTN ItemLength(CONST CHAR8* Text) {
  UINTN Length = 0;
  while (Text[Length] != 0 && Text[Length] != ';') {
    Length++;
  }
  return Length;
}

// Every item of A is an item of B; *Count is A's number of items.
BOOLEAN ItemsWithin(CONST CHAR8* A, CONST CHAR8* B, UINTN* Count) {
  *Count = 0;
  // The body moves Item to the end of its text; the step then passes a ';' but stays on the NUL,
  // which ends the loop.
  for (CONST CHAR8* Item = A; *Item != 0; Item += *Item == ';' ? 1 : 0) {
    const UINTN Length = ItemLength(Item);
    BOOLEAN Found = FALSE;
    for (CONST CHAR8* Other = B; *Other != 0 && !Found; Other += *Other == ';' ? 1 : 0) {
      const UINTN OtherLength = ItemLength(Other);
      // Lengths are compared first, so "en" does not match "en-US".
      Found = OtherLength == Length && MemCompare(Item, Other, Length) == 0;
      Other += OtherLength;
    }
    if (!Found) {
      return FALSE;
    }
    (*Count)++;
    Item += Length;
  }
  return TRUE;
}

}  // namespace

BOOLEAN SameLanguages(CONST CHAR8* A, CONST CHAR8* B) {
  UINTN CountA = 0;
  UINTN CountB = 0;
  // Order does not matter: "en;fr" equals "fr;en". The counts catch repeats, as "en;en;fr" and
  // "en;fr" contain each other but count 3 and 2. Two empty lists are not the same.
  return ItemsWithin(A, B, &CountA) && ItemsWithin(B, A, &CountB) && CountA == CountB && CountA != 0;
}

namespace {

// The package without list header and end package: 69 - 20 - 4 = 45, which is the 4-byte header,
// the 39-byte formset and the 2-byte end opcode.
constexpr UINT8 FormsProbeSize = sizeof(FORMS_PROBE_LIST) - sizeof(EFI_HII_PACKAGE_LIST_HEADER) - sizeof(UINT32);
constexpr UINT32 StringsProbeSize = sizeof(STRINGS_PROBE_LIST) - sizeof(EFI_HII_PACKAGE_LIST_HEADER) - sizeof(UINT32);
constexpr UINT32 EndPackageHeader = sizeof(UINT32) | (static_cast<UINT32>(EFI_HII_PACKAGE_END) << 24);
// 46 bytes up to the language and 6 for "en-US" with its NUL give 52; the blocks follow directly,
// so the lists use it for StringInfoOffset too.
constexpr UINT32 StringsHdrSize = offsetof(STRINGS_PROBE_LIST, Blocks) - offsetof(STRINGS_PROBE_LIST, PackageHeader);

// The formset's length of 39 is 23 bytes of fixed fields and one 16-byte class GUID. It opens a
// scope, which EndOp must close.
const FORMS_PROBE_LIST FormsProbeList = {
    .Header = {.PackageListGuid =
                   EFI_GUID_INIT(0x3B0D61F2, 0x7C4E, 0x4A19, 0x8E, 0x53, 0x21, 0x9F, 0x6A, 0xD0, 0x4C, 0x87),
               .PackageLength = sizeof(FORMS_PROBE_LIST)},
    .FormsHeader = FormsProbeSize | (static_cast<UINT32>(EFI_HII_PACKAGE_FORMS) << 24),
    .FormSetOp = {.OpCode = EFI_IFR_FORM_SET_OP, .Length = 39, .Scope = 1},
    .FormSetGuid = EFI_GUID_INIT(0x9E27C4A5, 0x61B3, 0x4F0D, 0xA2, 0x7C, 0x5D, 0x18, 0xE6, 0x03, 0xB9, 0x4A),
    .Title = 1,
    .Help = 1,
    .Flags = 1,  // one class GUID follows
    .ClassGuid = EFI_GUID_INIT(0x93039971, 0x8545, 0x4B04, 0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E),
    .EndOp = {.OpCode = EFI_IFR_END_OP, .Length = 2, .Scope = 0},
    .EndPackage = EndPackageHeader,
};

// Strings 2 ("A") after a skipped string 1.
const STRINGS_PROBE_LIST Skip1ProbeList = {
    .Header = {.PackageListGuid =
                   EFI_GUID_INIT(0x5C2E9B14, 0x0A7D, 0x4E63, 0x9B, 0x11, 0x7F, 0x42, 0xC8, 0x3D, 0x6E, 0x20),
               .PackageLength = sizeof(STRINGS_PROBE_LIST)},
    .PackageHeader = StringsProbeSize | (static_cast<UINT32>(EFI_HII_PACKAGE_STRINGS) << 24),
    .HdrSize = StringsHdrSize,
    .StringInfoOffset = StringsHdrSize,
    .LanguageWindow = {},
    .LanguageName = 2,
    .Language = "en-US",
    .Blocks = {EFI_HII_SIBT_SKIP1, 1, EFI_HII_SIBT_STRING_UCS2, 'A', 0, 0, 0, EFI_HII_SIBT_END},
    .EndPackage = EndPackageHeader,
};

// The same package without the skip: string 1 is "AB".
const STRINGS_PROBE_LIST PlainProbeList = {
    .Header = {.PackageListGuid =
                   EFI_GUID_INIT(0x5C2E9B14, 0x0A7D, 0x4E63, 0x9B, 0x11, 0x7F, 0x42, 0xC8, 0x3D, 0x6E, 0x21),
               .PackageLength = sizeof(STRINGS_PROBE_LIST)},
    .PackageHeader = StringsProbeSize | (static_cast<UINT32>(EFI_HII_PACKAGE_STRINGS) << 24),
    .HdrSize = StringsHdrSize,
    .StringInfoOffset = StringsHdrSize,
    .LanguageWindow = {},
    .LanguageName = 1,
    .Language = "en-US",
    .Blocks = {EFI_HII_SIBT_STRING_UCS2, 'A', 0, 'B', 0, 0, 0, EFI_HII_SIBT_END},
    .EndPackage = EndPackageHeader,
};

}  // namespace
