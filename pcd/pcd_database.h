// The stored PCD database format, the service state and the lookups shared by the members.
#pragma once

#include "support/uefi/pcd.h"
#include "support/uefi/uefi.h"

// ---- Stored layout ----------------------------------------------------------------------------

struct PCD_DB_HEADER {
  UINT8 Producer[20];  // the build step's own bytes
  UINT32 ImageLength;
  UINT64 CurrentSku;
  UINT32 Reserved1;
  UINT32 ZeroFillLength;
  UINT32 TokenTableOffset;
  UINT32 KeyedMapOffset;
  UINT32 GuidListOffset;
  UINT32 StringPoolOffset;
  UINT32 SizePairsOffset;
  UINT32 SkuListOffset;
  UINT32 NameIndexOffset;
  UINT16 TokenCount;
  UINT16 KeyedCount;
  UINT16 GuidCount;
  UINT8 Reserved2[6];
};
static_assert(sizeof(PCD_DB_HEADER) == 80);
static_assert(offsetof(PCD_DB_HEADER, ImageLength) == 20 && offsetof(PCD_DB_HEADER, CurrentSku) == 24 &&
              offsetof(PCD_DB_HEADER, ZeroFillLength) == 36 && offsetof(PCD_DB_HEADER, TokenTableOffset) == 40 &&
              offsetof(PCD_DB_HEADER, KeyedMapOffset) == 44 && offsetof(PCD_DB_HEADER, GuidListOffset) == 48 &&
              offsetof(PCD_DB_HEADER, StringPoolOffset) == 52 && offsetof(PCD_DB_HEADER, SizePairsOffset) == 56 &&
              offsetof(PCD_DB_HEADER, SkuListOffset) == 60 && offsetof(PCD_DB_HEADER, NameIndexOffset) == 64 &&
              offsetof(PCD_DB_HEADER, TokenCount) == 68 && offsetof(PCD_DB_HEADER, KeyedCount) == 70 &&
              offsetof(PCD_DB_HEADER, GuidCount) == 72);

#define TOKEN_KIND_MASK 0xD0000000U
#define TOKEN_KIND_INLINE 0x00000000U
#define TOKEN_KIND_STRING 0x10000000U
#define TOKEN_KIND_VPD 0x40000000U
#define TOKEN_KIND_VARIABLE 0x80000000U
#define TOKEN_KIND_VARIABLE_STRING 0x90000000U
#define TOKEN_VARIABLE_BIT 0x80000000U  // bit 31: both variable kinds
#define TOKEN_VPD_BIT 0x40000000U       // bit 30
#define TOKEN_WIDTH_MASK 0x0F000000U
#define TOKEN_WIDTH_SHIFT 24
#define TOKEN_BOOLEAN_FLAG 0x00100000U
#define TOKEN_OFFSET_MASK 0x20EFFFFFU

struct PCD_VARIABLE_REF {
  UINT32 NameOffset;     // string pool
  UINT32 DefaultOffset;  // database
  UINT16 GuidIndex;
  UINT16 ValueOffset;
  UINT32 Attributes;
  UINT8 Flags;
};
static_assert(offsetof(PCD_VARIABLE_REF, DefaultOffset) == 4 && offsetof(PCD_VARIABLE_REF, GuidIndex) == 8 &&
              offsetof(PCD_VARIABLE_REF, ValueOffset) == 10 && offsetof(PCD_VARIABLE_REF, Attributes) == 12 &&
              offsetof(PCD_VARIABLE_REF, Flags) == 16);
// Bytes of a reference the service reads (the structure's tail padding is not stored).
#define PCD_VARIABLE_REF_SIZE 17U
#define PCD_VARIABLE_LOCK_FLAG 0x01U

struct PCD_KEYED_ENTRY {
  UINT32 KeyedToken;
  UINT16 TokenNumber;
  UINT16 GuidIndex;
};
static_assert(sizeof(PCD_KEYED_ENTRY) == 8 && offsetof(PCD_KEYED_ENTRY, TokenNumber) == 4 &&
              offsetof(PCD_KEYED_ENTRY, GuidIndex) == 6);

struct PCD_SIZE_PAIR {
  UINT16 MaxSize;
  UINT16 CurrentSize;
};
static_assert(sizeof(PCD_SIZE_PAIR) == 4 && offsetof(PCD_SIZE_PAIR, CurrentSize) == 2);

struct PCD_SKU_LIST {
  UINT64 Count;
  UINT64 SkuId[1];  // Count entries
};
static_assert(offsetof(PCD_SKU_LIST, SkuId) == 8);

struct PCD_NAME_ENTRY {
  UINT32 SpaceNameOffset;
  UINT32 TokenNameOffset;
};
static_assert(sizeof(PCD_NAME_ENTRY) == 8 && offsetof(PCD_NAME_ENTRY, TokenNameOffset) == 4);

struct PCD_SKU_PATCH {
  UINT64 SkuId;
  UINT64 Selector;
  UINT32 Length;  // bytes of the record, head included
};
static_assert(offsetof(PCD_SKU_PATCH, Selector) == 8 && offsetof(PCD_SKU_PATCH, Length) == 16);
#define PCD_SKU_PATCH_HEAD_SIZE 20U
#define PCD_BYTE_PATCH_OFFSET_MASK 0x00FFFFFFU
#define PCD_BYTE_PATCH_VALUE_SHIFT 24

inline constexpr EFI_GUID PEI_PCD_HANDOFF_GUID =
    EFI_GUID_INIT(0xEA296D92, 0x0B69, 0x423C, 0x8C, 0x28, 0x33, 0xB4, 0xE0, 0xA9, 0x12, 0x68);
inline constexpr EFI_GUID PCD_DRIVER_FILE_GUID =
    EFI_GUID_INIT(0x80CF7257, 0x87AB, 0x47F9, 0xA3, 0xFE, 0xD5, 0x0B, 0x76, 0xD8, 0x95, 0x41);
inline constexpr EFI_GUID PCD_VPD_BASE_SPACE_GUID =
    EFI_GUID_INIT(0xA1AFF049, 0xFDEB, 0x442A, 0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC);
#define PCD_VPD_BASE_KEYED_TOKEN 0x00030006U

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
  PCD_LIST_ENTRY Link;  // first: the list walks recover the entry from it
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
inline UINT32 DatabaseSize(BOOLEAN FromPei) {
  return FromPei ? PcdState.PeiDatabaseSize : PcdState.DxeDatabaseSize;
}
// Unaligned little-endian loads and stores inside a database.
UINT16 LoadU16(CONST UINT8* Address);
UINT32 LoadU32(CONST UINT8* Address);
VOID StoreU16(UINT8* Address, UINT16 Value);

// A token number names a token: 1 ... TotalTokenCount.
inline BOOLEAN IsTokenNumber(UINTN TokenNumber) {
  return TokenNumber != 0 && TokenNumber <= PcdState.TotalTokenCount;
}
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
