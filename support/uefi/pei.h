// PI pre-memory services: EFI_PEI_SERVICES with every slot in order, PPI descriptors.
#pragma once

#include "base.h"

struct EFI_PEI_SERVICES;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

#define EFI_PEI_PPI_DESCRIPTOR_PIC 0x00000001U
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010U
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020U
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040U
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000U

struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  CONST EFI_GUID* Guid;
  VOID* Ppi;
};
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24 && offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 16);

typedef EFI_STATUS(EFIAPI* EFI_PEIM_NOTIFY_ENTRY_POINT)(CONST EFI_PEI_SERVICES** PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, VOID* Ppi);
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  CONST EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 24);

typedef UINT32 EFI_BOOT_MODE;
#define BOOT_WITH_FULL_CONFIGURATION 0x00
#define BOOT_ON_S3_RESUME 0x11

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;
#define EFI_PROGRESS_CODE 0x00000001U
#define EFI_ERROR_CODE 0x00000002U
#define EFI_DEBUG_CODE 0x00000003U

struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);

typedef VOID* EFI_PEI_FILE_HANDLE;
typedef VOID* EFI_PEI_FV_HANDLE;

typedef CONST EFI_PEI_SERVICES** PEI_SERVICES_POINTER;

struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;

  EFI_STATUS(EFIAPI* InstallPpi)(PEI_SERVICES_POINTER PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR* PpiList);
  EFI_STATUS(EFIAPI* ReInstallPpi)
  (PEI_SERVICES_POINTER PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR* OldPpi, CONST EFI_PEI_PPI_DESCRIPTOR* NewPpi);
  EFI_STATUS(EFIAPI* LocatePpi)
  (PEI_SERVICES_POINTER PeiServices, CONST EFI_GUID* Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor,
   VOID** Ppi);
  EFI_STATUS(EFIAPI* NotifyPpi)(PEI_SERVICES_POINTER PeiServices, CONST EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);

  EFI_STATUS(EFIAPI* GetBootMode)(PEI_SERVICES_POINTER PeiServices, EFI_BOOT_MODE* BootMode);
  EFI_STATUS(EFIAPI* SetBootMode)(PEI_SERVICES_POINTER PeiServices, EFI_BOOT_MODE BootMode);

  EFI_STATUS(EFIAPI* GetHobList)(PEI_SERVICES_POINTER PeiServices, VOID** HobList);
  EFI_STATUS(EFIAPI* CreateHob)(PEI_SERVICES_POINTER PeiServices, UINT16 Type, UINT16 Length, VOID** Hob);

  EFI_STATUS(EFIAPI* FfsFindNextVolume)
  (PEI_SERVICES_POINTER PeiServices, UINTN Instance, EFI_PEI_FV_HANDLE* VolumeHandle);
  EFI_STATUS(EFIAPI* FfsFindNextFile)
  (PEI_SERVICES_POINTER PeiServices, UINT8 SearchType, EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE* FileHandle);
  EFI_STATUS(EFIAPI* FfsFindSectionData)
  (PEI_SERVICES_POINTER PeiServices, UINT8 SectionType, EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData);

  EFI_STATUS(EFIAPI* InstallPeiMemory)
  (PEI_SERVICES_POINTER PeiServices, EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength);
  EFI_STATUS(EFIAPI* AllocatePages)
  (PEI_SERVICES_POINTER PeiServices, UINT32 MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
  EFI_STATUS(EFIAPI* AllocatePool)(PEI_SERVICES_POINTER PeiServices, UINTN Size, VOID** Buffer);
  VOID(EFIAPI* CopyMem)(VOID* Destination, CONST VOID* Source, UINTN Length);
  VOID(EFIAPI* SetMem)(VOID* Buffer, UINTN Size, UINT8 Value);

  EFI_STATUS(EFIAPI* ReportStatusCode)
  (PEI_SERVICES_POINTER PeiServices, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
   CONST EFI_GUID* CallerId, CONST EFI_STATUS_CODE_DATA* Data);
  EFI_STATUS(EFIAPI* ResetSystem)(PEI_SERVICES_POINTER PeiServices);

  VOID* CpuIo;
  VOID* PciCfg;

  EFI_STATUS(EFIAPI* FfsFindFileByName)
  (CONST EFI_GUID* FileName, EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE* FileHandle);
  VOID* FfsGetFileInfo;
  VOID* FfsGetVolumeInfo;
  EFI_STATUS(EFIAPI* RegisterForShadow)(EFI_PEI_FILE_HANDLE FileHandle);
  VOID* FindSectionData3;
  VOID* FfsGetFileInfo2;
  VOID* ResetSystem2;
};

#define PEI_SERVICES_SIGNATURE 0x5652455320494550ULL
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 40);
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 48);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 72);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 128);
static_assert(offsetof(EFI_PEI_SERVICES, ReportStatusCode) == 152);
static_assert(offsetof(EFI_PEI_SERVICES, CpuIo) == 168);
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem2) == 232);
static_assert(sizeof(EFI_PEI_SERVICES) == 240);

typedef EFI_STATUS(EFIAPI* EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle, PEI_SERVICES_POINTER PeiServices);
