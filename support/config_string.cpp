// Configuration headers, block requests, the browser exchange and package-list registration.
#include "config_string.h"

#include "config_table.h"
#include "hii_strings.h"
#include "memory.h"
#include "pool.h"
#include "print.h"
#include "startup.h"
#include "strings.h"

namespace {

constexpr UINTN PLACEHOLDER_LENGTH = sizeof(PLACEHOLDER_CONFIG_HEADER) / sizeof(CHAR16) - 1;

// Writes Count values, Width hex digits each, at End and advances End past them.
template <typename UNIT>
VOID AppendHexUnits(CHAR16* Buffer, UINTN Size, CHAR16** End, CONST UNIT* Values, UINTN Count, UINTN Width) {
  for (UINTN Index = 0; Index < Count; Index++) {
    const UINTN Left = Size - (UINTN)(*End - Buffer);
    ValueToUnicode(*End, Left * sizeof(CHAR16), PF_HEX | PF_ZERO, Values[Index], Width);
    *End += Utf16LengthBounded(*End, Left);
  }
}

// The sections from Start to before Stop in both strings are present and equal.
BOOLEAN SectionsEqual(CONST CHAR16* First, CONST CHAR16* Second, CONST CHAR16* Start, CONST CHAR16* Stop) {
  CONST CHAR16* FirstStart = Utf16Find(First, Start);
  CONST CHAR16* SecondStart = Utf16Find(Second, Start);
  if (FirstStart == nullptr || SecondStart == nullptr) {
    return FALSE;
  }
  CONST CHAR16* FirstStop = Utf16Find(FirstStart, Stop);
  CONST CHAR16* SecondStop = Utf16Find(SecondStart, Stop);
  if (FirstStop == nullptr || SecondStop == nullptr) {
    return FALSE;
  }
  const UINTN Length = (UINTN)(FirstStop - FirstStart);
  if (Length != (UINTN)(SecondStop - SecondStart)) {
    return FALSE;
  }
  return MemCompare(FirstStart, SecondStart, Length * sizeof(CHAR16)) == 0;
}

// Locates the browser on first use; false when there is none.
BOOLEAN HaveBrowser() {
  if (FormBrowserApi == nullptr && EFI_ERROR(ModuleBootServices->LocateProtocol(&EFI_FORM_BROWSER2_PROTOCOL_GUID,
                                                                                nullptr, (VOID**)&FormBrowserApi))) {
    FormBrowserApi = nullptr;  // whatever a failed lookup left there is nothing to call
  }
  return FormBrowserApi != nullptr;
}

// Retrieve mode of the browser exchange: a new results text (possibly empty), or null.
CHAR16* RetrieveBrowserResults(CONST EFI_GUID* Guid, CONST CHAR16* Name) {
  if (!HaveBrowser()) {
    return nullptr;
  }
  UINTN Size = 0;
  CHAR16 Scratch[1] = {0};
  EFI_STATUS Status = FormBrowserApi->BrowserCallback(FormBrowserApi, &Size, Scratch, TRUE, Guid, Name);
  if (Status == EFI_SUCCESS) {
    return static_cast<CHAR16*>(PoolAllocZeroed(sizeof(CHAR16)));
  }
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  CHAR16* Results = static_cast<CHAR16*>(AllocServiceText(Size, sizeof(CHAR16)));
  if (Results == nullptr) {
    return nullptr;
  }
  Status = FormBrowserApi->BrowserCallback(FormBrowserApi, &Size, Results, TRUE, Guid, Name);
  if (EFI_ERROR(Status)) {
    PoolFree(Results);
    return nullptr;
  }
  return Results;
}

}  // namespace

CHAR16* BuildConfigHeader(CONST EFI_GUID* Guid, CONST CHAR16* Name, EFI_HANDLE DriverHandle) {
  const UINTN NameLength = Utf16Length(Name);
  CONST UINT8* Path = nullptr;
  UINTN PathSize = 0;
  if (DriverHandle != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL* DevicePath = HandleDevicePath(DriverHandle);
    if (DevicePath == nullptr || DevicePathUtilApi == nullptr) {
      return nullptr;
    }
    Path = reinterpret_cast<CONST UINT8*>(DevicePath);
    PathSize = DevicePathUtilApi->GetDevicePathSize(DevicePath);
  }

  // "GUID=", 32 digits, "&NAME=", 4 per name unit, "&PATH=", 2 per path byte, terminator.
  const UINTN Size = 50 + 4 * NameLength + 2 * PathSize;
  CHAR16* Header = static_cast<CHAR16*>(PoolAllocZeroed(Size * sizeof(CHAR16)));
  if (Header == nullptr) {
    return nullptr;
  }
  Utf16CopyBounded(Header, Size, u"GUID=");
  CHAR16* End = Header + Utf16LengthBounded(Header, Size);
  AppendHexUnits(Header, Size, &End, reinterpret_cast<CONST UINT8*>(Guid), sizeof(EFI_GUID), 2);
  Utf16AppendBounded(Header, Size, u"&NAME=");
  End = Header + Utf16LengthBounded(Header, Size);
  AppendHexUnits(Header, Size, &End, Name, NameLength, 4);
  Utf16AppendBounded(Header, Size, u"&PATH=");
  End = Header + Utf16LengthBounded(Header, Size);
  AppendHexUnits(Header, Size, &End, Path, PathSize, 2);
  *End = 0;

  // Values in lower case; the element names between '&' and '=' stay as they are.
  BOOLEAN InValue = FALSE;
  for (CHAR16* Cursor = Header; *Cursor != 0; Cursor++) {
    if (*Cursor == u'=') {
      InValue = TRUE;
    } else if (*Cursor == u'&') {
      InValue = FALSE;
    } else if (InValue && *Cursor >= u'A' && *Cursor <= u'F') {
      *Cursor = (CHAR16)(*Cursor - u'A' + u'a');
    }
  }
  return Header;
}

BOOLEAN ConfigHeaderMatches(CONST CHAR16* ConfigString, CONST EFI_GUID* Guid, CONST CHAR16* Name) {
  CHAR16* Reference = BuildConfigHeader(Guid, Name, nullptr);
  if (Reference == nullptr) {
    return FALSE;
  }
  const BOOLEAN Match = SectionsEqual(ConfigString, Reference, u"GUID=", u"&NAME=") &&
                        SectionsEqual(ConfigString, Reference, u"&NAME=", u"&PATH=");
  PoolFree(Reference);
  return Match;
}

CHAR16* BuildBlockRequest(CONST CHAR16* Header, UINT64 Size) {
  // 16 characters of literal text, 16 digits and the terminator behind the header.
  const UINTN Length = Utf16Length(Header) + 33;
  CHAR16* Request = static_cast<CHAR16*>(PoolAllocZeroed(Length * sizeof(CHAR16)));
  if (Request == nullptr) {
    return nullptr;
  }
  PrintToUnicode(Request, Length * sizeof(CHAR16), u"%s&OFFSET=0&WIDTH=%016LX", Header, Size);
  return Request;
}

CHAR16* BuildStoreRequest(CONST EFI_GUID* Guid, CONST CHAR16* Name, EFI_HANDLE DriverHandle, UINT64 Size) {
  CHAR16* Header = BuildConfigHeader(Guid, Name, DriverHandle);
  if (Header == nullptr) {
    return nullptr;
  }
  CHAR16* Request = BuildBlockRequest(Header, Size);
  PoolFree(Header);
  return Request;
}

VOID ReadBrowserBlock(CONST EFI_GUID* Guid, CONST CHAR16* Name, UINTN BlockSize, UINT8* Block) {
  CHAR16* Results = RetrieveBrowserResults(Guid, Name);
  if (Results == nullptr) {
    return;
  }
  const UINTN Length = PLACEHOLDER_LENGTH + Utf16Length(Results) + 2;
  CHAR16* Response = static_cast<CHAR16*>(PoolAllocZeroed(Length * sizeof(CHAR16)));
  if (Response != nullptr) {
    PrintToUnicode(Response, Length * sizeof(CHAR16), u"%s&%s", PLACEHOLDER_CONFIG_HEADER, Results);
  }
  PoolFree(Results);
  if (Response == nullptr) {
    return;
  }
  // Errors leave the block with what was written before them.
  UINTN Size = BlockSize;
  EFI_STRING Progress = nullptr;
  ConfigRoutingApi->ConfigToBlock(ConfigRoutingApi, Response, Block, &Size, &Progress);
  PoolFree(Response);
}

VOID WriteBrowserBlock(CONST EFI_GUID* Guid, CONST CHAR16* Name, UINTN BlockSize, CONST UINT8* Block) {
  CHAR16* Request = BuildBlockRequest(PLACEHOLDER_CONFIG_HEADER, BlockSize);
  if (Request == nullptr) {
    return;
  }
  EFI_STRING Config = nullptr;
  EFI_STRING Progress = nullptr;
  const EFI_STATUS Status =
      ConfigRoutingApi->BlockToConfig(ConfigRoutingApi, Request, Block, BlockSize, &Config, &Progress);
  PoolFree(Request);
  if (EFI_ERROR(Status) || Config == nullptr) {
    return;
  }
  // The text behind the placeholder and its '&' begins with "OFFSET=".
  if (Utf16Length(Config) > PLACEHOLDER_LENGTH && HaveBrowser()) {
    UINTN Size = 0;
    FormBrowserApi->BrowserCallback(FormBrowserApi, &Size, Config + PLACEHOLDER_LENGTH + 1, FALSE, Guid, Name);
  }
  PoolFree(Config);
}

EFI_HII_HANDLE RegisterPackageListArray(CONST EFI_GUID* PackageListGuid, EFI_HANDLE DriverHandle,
                                        CONST VOID* CONST* Packages) {
  // Each package sits behind a 32-bit length that counts itself, read without alignment.
  // A length below its own 4 bytes is no package, and the list length has 32 bits.
  UINTN Sum = 0;
  for (UINTN Index = 0; Packages[Index] != nullptr; Index++) {
    UINT32 Length = 0;
    MemCopy(&Length, Packages[Index], sizeof(Length));
    if (Length < sizeof(UINT32)) {
      return nullptr;
    }
    Sum += Length - sizeof(UINT32);
  }
  const UINTN Total = Sum + sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
  if (Sum == 0 || Total > 0xFFFFFFFFULL) {
    return nullptr;
  }
  UINT8* List = static_cast<UINT8*>(PoolAllocZeroed(Total));
  if (List == nullptr) {
    return nullptr;
  }
  auto* Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(List);
  MemCopy(&Header->PackageListGuid, PackageListGuid, sizeof(EFI_GUID));
  Header->PackageLength = (UINT32)Total;
  UINT8* End = List + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (UINTN Index = 0; Packages[Index] != nullptr; Index++) {
    UINT32 Length = 0;
    MemCopy(&Length, Packages[Index], sizeof(Length));
    MemCopy(End, static_cast<CONST UINT8*>(Packages[Index]) + sizeof(UINT32), Length - sizeof(UINT32));
    End += Length - sizeof(UINT32);
  }
  const UINT32 EndPackage = sizeof(EFI_HII_PACKAGE_HEADER) | ((UINT32)EFI_HII_PACKAGE_END << 24);
  MemCopy(End, &EndPackage, sizeof(EndPackage));

  EFI_HII_HANDLE Handle = nullptr;
  if (EFI_ERROR(HiiDatabaseApi->NewPackageList(HiiDatabaseApi, Header, DriverHandle, &Handle))) {
    Handle = nullptr;
  }
  PoolFree(List);
  return Handle;
}
