// The service state and the lookups shared by the members (the stored layout: pcd_database_format.h).
#pragma once

#include "pcd/pcd_database_format.h"
#include "support/byte_view.h"
#include "support/uefi/pcd.h"
#include "support/uefi/uefi.h"

// ---- Service state ----------------------------------------------------------------------------

#define PCD_LOCK_RELEASED 1U
#define PCD_LOCK_ACQUIRED 2U

struct PCD_LOCK {
  EFI_TPL SavedTpl;
  UINT32 State;
};

struct PCD_LIST_ENTRY {
  PCD_LIST_ENTRY* ForwardLink;
  PCD_LIST_ENTRY* BackLink;
};
static_assert(sizeof(PCD_LIST_ENTRY) == 16);

struct PCD_CALLBACK_ENTRY {
  PCD_LIST_ENTRY Link;                 // first: the list walks recover the entry from it
  EFI_PCD_PROTOCOL_CALLBACK Function;  // null once cancelled during a notification walk
};

struct PCD_SERVICE_STATE {
  UINT8* PeiDatabase;
  UINT8* DxeDatabase;
  UINT8* DxeFullImage;
  UINT64 DxeFullImageSize;
  UINT8* PeiFullImage;
  UINT16 PeiFullImageSize;
  BOOLEAN PeiHeaderAllocated;  // PeiDatabase is our zero header, not HOB memory
  UINT32 PeiDatabaseSize;      // bytes the start-up check vouched for
  UINT32 DxeDatabaseSize;
  UINT32 PeiTokenCount;
  UINT32 DxeTokenCount;
  UINT32 TotalTokenCount;
  UINT32 PeiPlainCount;
  UINT32 DxePlainCount;
  UINT32 PeiKeyedMapSize;
  UINT32 DxeKeyedMapSize;
  UINT32 PeiGuidTableSize;
  UINT32 DxeGuidTableSize;
  BOOLEAN PeiKeyedEmpty;
  BOOLEAN DxeKeyedEmpty;
  BOOLEAN PeiEmpty;
  UINT64 VpdBase;
  PCD_LIST_ENTRY* CallbackLists;
  CONST EFI_GUID** TokenSpaceCache;
  UINT32 TokenSpaceCacheCount;
  UINT32 NotifyDepth;        // notification walks in progress
  BOOLEAN CancelledPending;  // entries cancelled during a walk wait to be released
  PCD_LOCK PcdLock;
  EFI_HANDLE ProtocolHandle;
};

extern PCD_SERVICE_STATE PcdState;

// ---- Shared routines (none takes PcdLock) -----------------------------------------------------

inline CONST PCD_DB_HEADER* DatabaseHeader(BOOLEAN FromPei) {
  return reinterpret_cast<CONST PCD_DB_HEADER*>(FromPei ? PcdState.PeiDatabase : PcdState.DxeDatabase);
}
inline UINT8* DatabaseBase(BOOLEAN FromPei) { return FromPei ? PcdState.PeiDatabase : PcdState.DxeDatabase; }
inline UINT32 DatabaseSize(BOOLEAN FromPei) { return FromPei ? PcdState.PeiDatabaseSize : PcdState.DxeDatabaseSize; }

// A token number names a token: 1 ... TotalTokenCount.
inline BOOLEAN IsTokenNumber(UINTN TokenNumber) { return TokenNumber != 0 && TokenNumber <= PcdState.TotalTokenCount; }
// Token numbers 1 ... PeiPlainCount and P+1 ... P+DxePlainCount.
BOOLEAN IsPlainToken(UINTN TokenNumber);
inline BOOLEAN IsPeiToken(UINTN TokenNumber) { return TokenNumber <= PcdState.PeiTokenCount; }

UINT32 ReadTokenWord(BOOLEAN FromPei, UINTN TokenNumber);
UINTN ResolveKeyedToken(CONST EFI_GUID* Guid, UINTN KeyedToken);
UINT32 SizePairIndex(UINT32 Index, BOOLEAN FromPei);
UINTN QueryBufferSize(UINT32 Index, UINTN* MaxSize);
BOOLEAN UpdateBufferSize(UINT32 Index, UINTN* Size);
EFI_PCD_TYPE PcdTypeOfToken(UINT32 TokenWord);
EFI_STATUS ApplySkuPatches(UINT64 SkuId, BOOLEAN AlsoPei);
// Index of the first equal GUID in a database's GUID table, or -1.
INT32 FindGuidIndex(BOOLEAN FromPei, CONST EFI_GUID* Guid);
CONST EFI_GUID* GuidAt(BOOLEAN FromPei, UINT32 Index);
// Both variable kinds carry a PCD_VARIABLE_REF (0xC0000000 and 0xD0000000 are no kind).
inline BOOLEAN IsVariableKind(UINT32 TokenWord) { return (TokenWord & 0xC0000000U) == TOKEN_VARIABLE_BIT; }
// The token's value width in bytes (the width field as a number; 0 for a buffer token).
inline UINT32 TokenWidth(UINT32 TokenWord) { return (TokenWord & TOKEN_WIDTH_MASK) >> TOKEN_WIDTH_SHIFT; }

// A variable's UCS-2 name as stored may start at any byte. The platform's services take it in
// place when it is aligned, else as an aligned pool copy (null when that cannot be made), which
// ReleaseName frees.
CONST CHAR16* AlignedName(CONST UINT8* Stored);
VOID ReleaseName(CONST UINT8* Stored, CONST CHAR16* Name);
// Two UCS-2 names equal code unit by code unit, both read byte-wise.
BOOLEAN SameName(CONST UINT8* First, CONST UINT8* Second);

VOID AcquirePcdLock();
VOID ReleasePcdLock();

// Start-up check: every count, offset and record of a database lies inside its Size bytes.
// PeiTokens is P, the numbering base of the DXE keyed map (0 for the PEI database itself).
BOOLEAN CheckDatabase(CONST UINT8* Database, UINT32 Size, BOOLEAN IsPei, UINT32 PeiTokens);

// Members (pcd_get.cpp, pcd_set.cpp, pcd_info.cpp).
UINT8 EFIAPI PcdGet8(UINTN TokenNumber);
UINT16 EFIAPI PcdGet16(UINTN TokenNumber);
UINT32 EFIAPI PcdGet32(UINTN TokenNumber);
UINT64 EFIAPI PcdGet64(UINTN TokenNumber);
VOID* EFIAPI PcdGetPtr(UINTN TokenNumber);
UINTN EFIAPI PcdGetSize(UINTN TokenNumber);
UINT8 EFIAPI PcdGet8Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber);
UINT16 EFIAPI PcdGet16Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber);
UINT32 EFIAPI PcdGet32Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber);
UINT64 EFIAPI PcdGet64Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber);
VOID* EFIAPI PcdGetPtrKeyed(CONST EFI_GUID* Guid, UINTN TokenNumber);
UINTN EFIAPI PcdGetSizeKeyed(CONST EFI_GUID* Guid, UINTN TokenNumber);
EFI_STATUS EFIAPI PcdSet8(UINTN TokenNumber, UINT8 Value);
EFI_STATUS EFIAPI PcdSet16(UINTN TokenNumber, UINT16 Value);
EFI_STATUS EFIAPI PcdSet32(UINTN TokenNumber, UINT32 Value);
EFI_STATUS EFIAPI PcdSet64(UINTN TokenNumber, UINT64 Value);
EFI_STATUS EFIAPI PcdSetPtr(UINTN TokenNumber, UINTN* SizeOfBuffer, VOID* Buffer);
EFI_STATUS EFIAPI PcdSet8Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT8 Value);
EFI_STATUS EFIAPI PcdSet16Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT16 Value);
EFI_STATUS EFIAPI PcdSet32Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT32 Value);
EFI_STATUS EFIAPI PcdSet64Keyed(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT64 Value);
EFI_STATUS EFIAPI PcdSetPtrKeyed(CONST EFI_GUID* Guid, UINTN TokenNumber, UINTN* SizeOfBuffer, VOID* Buffer);
EFI_STATUS EFIAPI PcdCallbackOnSet(CONST EFI_GUID* Guid, UINTN TokenNumber, EFI_PCD_PROTOCOL_CALLBACK Function);
EFI_STATUS EFIAPI PcdCancelCallback(CONST EFI_GUID* Guid, UINTN TokenNumber, EFI_PCD_PROTOCOL_CALLBACK Function);
VOID EFIAPI PcdSetSku(UINTN SkuId);
EFI_STATUS EFIAPI PcdGetNextToken(CONST EFI_GUID* Guid, UINTN* TokenNumber);
EFI_STATUS EFIAPI PcdGetNextTokenSpace(CONST EFI_GUID** Guid);
EFI_STATUS EFIAPI PcdGetInfo(UINTN TokenNumber, EFI_PCD_INFO* PcdInfo);
EFI_STATUS EFIAPI PcdGetInfoKeyed(CONST EFI_GUID* Guid, UINTN TokenNumber, EFI_PCD_INFO* PcdInfo);
UINTN EFIAPI PcdGetSku();

// Releases the callback entries cancelled while a notification walk was running.
VOID ReleaseCancelledCallbacks();
