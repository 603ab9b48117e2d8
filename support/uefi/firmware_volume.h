// EFI_FIRMWARE_VOLUME2_PROTOCOL (PI standard): every slot in order; the PCD service calls ReadSection.
#pragma once

#include "base.h"
#include "firmware_file.h"

inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID =
    EFI_GUID_INIT(0x220E73B6, 0x6BDB, 0x4413, 0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A);

typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT32 EFI_FV_WRITE_POLICY;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

struct EFI_FV_WRITE_FILE_DATA {
  EFI_GUID* NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID* Buffer;
  UINT32 BufferSize;
};
static_assert(sizeof(EFI_FV_WRITE_FILE_DATA) == 32 && offsetof(EFI_FV_WRITE_FILE_DATA, Buffer) == 16);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetVolumeAttributes)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes);
  EFI_STATUS(EFIAPI* SetVolumeAttributes)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes);
  EFI_STATUS(EFIAPI* ReadFile)
  (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This, CONST EFI_GUID* NameGuid, VOID** Buffer, UINTN* BufferSize,
   EFI_FV_FILETYPE* FoundType, EFI_FV_FILE_ATTRIBUTES* FileAttributes, UINT32* AuthenticationStatus);
  EFI_STATUS(EFIAPI* ReadSection)
  (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This, CONST EFI_GUID* NameGuid, EFI_SECTION_TYPE SectionType,
   UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize, UINT32* AuthenticationStatus);
  EFI_STATUS(EFIAPI* WriteFile)
  (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This, UINT32 NumberOfFiles, EFI_FV_WRITE_POLICY WritePolicy,
   EFI_FV_WRITE_FILE_DATA* FileData);
  EFI_STATUS(EFIAPI* GetNextFile)
  (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key, EFI_FV_FILETYPE* FileType, EFI_GUID* NameGuid,
   EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size);
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_STATUS(EFIAPI* GetInfo)
  (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This, CONST EFI_GUID* InformationType, UINTN* BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* SetInfo)
  (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This, CONST EFI_GUID* InformationType, UINTN BufferSize, CONST VOID* Buffer);
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24 &&
              offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48 &&
              offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56 &&
              offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 72);
