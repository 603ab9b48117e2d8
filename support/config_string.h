// Configuration strings: headers that name a variable store, whole-store requests, the
// exchange of a store's bytes with the form browser, and package-list registration.
#pragma once

#include "uefi/uefi.h"

// Stands in front of browser results that lack a header, so that the router takes them as a
// whole configuration; its content means nothing.
inline constexpr CHAR16 PLACEHOLDER_CONFIG_HEADER[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";

// "GUID=<store GUID bytes>&NAME=<name units>&PATH=<device path of DriverHandle>", hex digits in
// lower case; DriverHandle may be null (then nothing follows "&PATH="). Null when the handle
// has no device path or the allocation fails. The caller frees the result.
CHAR16* BuildConfigHeader(CONST EFI_GUID* Guid, CONST CHAR16* Name, EFI_HANDLE DriverHandle);
// Whether the GUID and NAME parts of ConfigString equal those built for Guid and Name.
BOOLEAN ConfigHeaderMatches(CONST CHAR16* ConfigString, CONST EFI_GUID* Guid, CONST CHAR16* Name);
// Header + "&OFFSET=0&WIDTH=" + Size in 16 upper-case hex digits; null on allocation failure.
CHAR16* BuildBlockRequest(CONST CHAR16* Header, UINT64 Size);
// The request for a whole Size-byte store: its header (as BuildConfigHeader) with the block
// request behind it; null when either cannot be built. The caller frees the result.
CHAR16* BuildStoreRequest(CONST EFI_GUID* Guid, CONST CHAR16* Name, EFI_HANDLE DriverHandle, UINT64 Size);
// Copies the browser's uncommitted values of the store into Block (at most BlockSize bytes);
// bytes the browser reports nothing for keep their content.
VOID ReadBrowserBlock(CONST EFI_GUID* Guid, CONST CHAR16* Name, UINTN BlockSize, UINT8* Block);
// Hands the whole BlockSize-byte image to the browser as the store's uncommitted values.
VOID WriteBrowserBlock(CONST EFI_GUID* Guid, CONST CHAR16* Name, UINTN BlockSize, CONST UINT8* Block);

// Registers a package list made of the packages given (each stored behind its own 32-bit
// length, which counts itself), ended by a null entry. Null when there is nothing to register
// or the database refuses.
EFI_HII_HANDLE RegisterPackageListArray(CONST EFI_GUID* PackageListGuid, EFI_HANDLE DriverHandle,
                                        CONST VOID* CONST* Packages);

template <typename... PACKAGES>
EFI_HII_HANDLE RegisterPackageList(CONST EFI_GUID* PackageListGuid, EFI_HANDLE DriverHandle, PACKAGES... Packages) {
  CONST VOID* CONST List[] = {static_cast<CONST VOID*>(Packages)...};
  return RegisterPackageListArray(PackageListGuid, DriverHandle, List);
}
