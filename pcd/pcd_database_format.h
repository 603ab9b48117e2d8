// The stored PCD database: the layout the build step writes, the module reads, and the
// platform hands over (in a HOB before memory, as a firmware file after it).
#pragma once

#include "support/uefi/pcd.h"
#include "support/uefi/uefi.h"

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
