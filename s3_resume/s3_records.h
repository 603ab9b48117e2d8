// The records the resume shares with the previous boot, the SMM resume code and the boot-script
// executor, and the GUIDs that name them.
#pragma once

#include "support/uefi/base.h"

inline constexpr EFI_GUID S3_RESUME_ANCHOR_GUID =
    EFI_GUID_INIT(0xAF9FFD67, 0xEC10, 0x488A, 0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E);
inline constexpr EFI_GUID S3_CONTEXT_SAVE_GUID =
    EFI_GUID_INIT(0x0E6C1C5F, 0x209D, 0x461C, 0x94, 0xB9, 0xDC, 0xB0, 0x6A, 0x16, 0x24, 0xDE);
inline constexpr EFI_GUID EXECUTOR_RECORD_SAVE_GUID =
    EFI_GUID_INIT(0x304EFCC6, 0xE94F, 0x448D, 0x87, 0x39, 0xBE, 0x95, 0xB2, 0xC7, 0xE6, 0xA9);
inline constexpr EFI_GUID EXECUTOR_IMAGE_SAVE_GUID =
    EFI_GUID_INIT(0xFFAEB5F5, 0x76E1, 0x4F6A, 0xA7, 0x34, 0xFA, 0x75, 0x1A, 0xE4, 0x76, 0x1C);
inline constexpr EFI_GUID S3_SMM_READY_GUID =
    EFI_GUID_INIT(0x8F9D4825, 0x797D, 0x48FC, 0x84, 0x71, 0x84, 0x50, 0x25, 0x79, 0x2E, 0xF6);
inline constexpr EFI_GUID BOOT_SCRIPT_DONE_GUID =
    EFI_GUID_INIT(0x88C9D306, 0x0900, 0x4EB5, 0x82, 0x60, 0x3E, 0x2D, 0xBE, 0xDA, 0x1F, 0x89);
inline constexpr EFI_GUID S3_RESUME_END_GUID =
    EFI_GUID_INIT(0x96F5296D, 0x05F7, 0x4F3C, 0x84, 0x67, 0xE4, 0x56, 0x89, 0x0E, 0x0C, 0xB5);
inline constexpr EFI_GUID S3_RESUME_CALLER_ID =
    EFI_GUID_INIT(0x89E549B0, 0x7CFE, 0x449D, 0x9B, 0xA3, 0x10, 0xD8, 0xB2, 0x31, 0x2D, 0x71);

// Fixed physical addresses written by earlier firmware.
#define SAVED_DATA_TABLE_ADDRESS 0x806000ULL
#define SAVED_DATA_FIRST_SLOT 0x80600CULL
#define SAVED_DATA_END_SLOT 0x806FDCULL
#define SAVED_DATA_SIGNATURE 0x5347424CU  // "LBGS"
#define GUEST_TYPE_BYTE_ADDRESS 0x80B000ULL
#define GUEST_TYPE_TDX 2

#define RESTORE_IN_PLACE 0x1ULL

struct SAVED_DATA_ENTRY {
  EFI_GUID Guid;
  UINT64 HomeAddress;
  UINT64 CopyAddress;
  UINT32 Size;
  UINT64 Attributes;
} __attribute__((packed));
static_assert(sizeof(SAVED_DATA_ENTRY) == 44 && offsetof(SAVED_DATA_ENTRY, HomeAddress) == 16 &&
              offsetof(SAVED_DATA_ENTRY, CopyAddress) == 24 && offsetof(SAVED_DATA_ENTRY, Size) == 32 &&
              offsetof(SAVED_DATA_ENTRY, Attributes) == 36);

struct S3_CONTEXT {
  UINT64 FacsAddress;
  UINT64 Unused;
  UINT64 PageTableArea;
  UINT64 ScriptStackBase;
  UINT64 ScriptStackSize;
};
static_assert(sizeof(S3_CONTEXT) == 40 && offsetof(S3_CONTEXT, PageTableArea) == 16 &&
              offsetof(S3_CONTEXT, ScriptStackSize) == 32);

struct EXECUTOR_RECORD {
  UINT64 ExecutorEntry;
};
static_assert(sizeof(EXECUTOR_RECORD) == 8);

typedef VOID(EFIAPI* REAL_MODE_JUMP)(UINT64 Vector, UINT64 Zero);

struct RESUME_RECORD {
  UINT16 CodeSelector;
  UINT64 ScriptStatus;
  UINT64 ContinueAt;
  UINT64 ContinueStack;
  UINT64 RealModeJump;
  UINT16 SavedIdtrLimit;
  UINT64 SavedIdtrBase;
} __attribute__((packed));
static_assert(sizeof(RESUME_RECORD) == 44 && offsetof(RESUME_RECORD, ScriptStatus) == 2 &&
              offsetof(RESUME_RECORD, ContinueAt) == 10 && offsetof(RESUME_RECORD, ContinueStack) == 18 &&
              offsetof(RESUME_RECORD, RealModeJump) == 26 && offsetof(RESUME_RECORD, SavedIdtrLimit) == 34);

#define SMM_RESUME_SIGNATURE 0x34365F33534D4D53ULL  // "SMMS3_64"

struct SMM_RESUME_RECORD {
  UINT64 Signature;
  UINT64 SmmEntry;
  UINT64 SmmStackBase;
  UINT64 SmmStackSize;
  UINT8 Unused[24];
  UINT16 CodeSelector;
  UINT64 ContinueAt;
  UINT64 ContinueArg1;
  UINT64 ContinueArg2;
  UINT64 ContinueStack;
} __attribute__((packed));
static_assert(sizeof(SMM_RESUME_RECORD) == 90 && offsetof(SMM_RESUME_RECORD, CodeSelector) == 56 &&
              offsetof(SMM_RESUME_RECORD, ContinueAt) == 58 && offsetof(SMM_RESUME_RECORD, ContinueArg1) == 66 &&
              offsetof(SMM_RESUME_RECORD, ContinueArg2) == 74 && offsetof(SMM_RESUME_RECORD, ContinueStack) == 82);
