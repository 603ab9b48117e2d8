#include "pcd_layer.h"

#include "file_system.h"
#include "pcd/pcd_database.h"
#include "support/memory.h"
#include "support/uefi/firmware_volume.h"
#include "support/uefi/hob.h"

namespace {

// Larger than any database the platform's token file makes.
constexpr UINTN FileCapacity = 64 * 1024;

struct FILE_DATA {
  UINT8* Bytes;
  UINTN Size;
};

EFI_BOOT_SERVICES* Services;
FILE_DATA DxeSection;

// The whole file into a new pool buffer; EFI_NOT_FOUND when the disk has no such file.
EFI_STATUS ReadDiskFile(EFI_FILE_PROTOCOL* Root, CONST CHAR16* Name, FILE_DATA* Data) {
  EFI_FILE_PROTOCOL* File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  Status = Services->AllocatePool(EfiBootServicesData, FileCapacity, reinterpret_cast<VOID**>(&Data->Bytes));
  if (Status == EFI_SUCCESS) {
    Data->Size = FileCapacity;
    Status = File->Read(File, &Data->Size, Data->Bytes);
    // A full buffer may have left the rest of the file unread.
    if (Status == EFI_SUCCESS && Data->Size == FileCapacity) {
      Status = EFI_BAD_BUFFER_SIZE;
    }
    if (Status != EFI_SUCCESS) {
      Services->FreePool(Data->Bytes);
      Data->Bytes = nullptr;
    }
  }
  File->Close(File);
  return Status;
}

EFI_STATUS EFIAPI LayerReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL*, CONST EFI_GUID* NameGuid,
                                   EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                   UINTN* BufferSize, UINT32* AuthenticationStatus) {
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (MemCompare(NameGuid, &PCD_DRIVER_FILE_GUID, sizeof(EFI_GUID)) != 0 || SectionType != EFI_SECTION_RAW ||
      SectionInstance != 0) {
    return EFI_NOT_FOUND;
  }
  *AuthenticationStatus = 0;
  UINTN Copied = DxeSection.Size;
  EFI_STATUS Status = EFI_SUCCESS;
  if (*Buffer == nullptr) {
    Status = Services->AllocatePool(EfiBootServicesData, DxeSection.Size, Buffer);
    if (Status != EFI_SUCCESS) {
      return EFI_OUT_OF_RESOURCES;
    }
  } else if (*BufferSize < DxeSection.Size) {
    Copied = *BufferSize;
    Status = EFI_WARN_BUFFER_TOO_SMALL;
  }
  MemCopy(*Buffer, DxeSection.Bytes, Copied);
  *BufferSize = DxeSection.Size;
  return Status;
}

EFI_STATUS EFIAPI LayerUnsupportedAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI LayerUnsupportedReadFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL*, CONST EFI_GUID*, VOID**, UINTN*,
                                           EFI_FV_FILETYPE*, EFI_FV_FILE_ATTRIBUTES*, UINT32*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI LayerUnsupportedWriteFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL*, UINT32, EFI_FV_WRITE_POLICY,
                                            EFI_FV_WRITE_FILE_DATA*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI LayerUnsupportedGetNextFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL*, VOID*, EFI_FV_FILETYPE*, EFI_GUID*,
                                              EFI_FV_FILE_ATTRIBUTES*, UINTN*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI LayerUnsupportedGetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL*, CONST EFI_GUID*, UINTN*, VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI LayerUnsupportedSetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL*, CONST EFI_GUID*, UINTN, CONST VOID*) {
  return EFI_UNSUPPORTED;
}

extern const EFI_FIRMWARE_VOLUME2_PROTOCOL LayerVolume;

constexpr UINTN Align8(UINTN Size) { return (Size + 7) & ~static_cast<UINTN>(7); }

// One handoff HOB per PEI database, the live one first, then the end of the list; a HOB's
// length is a multiple of 8 and fits 16 bits.
EFI_STATUS BuildHobList(CONST FILE_DATA* Databases, UINTN Count, VOID** List) {
  UINTN Total = sizeof(EFI_HOB_GENERIC_HEADER);
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Databases[Index].Size > 0xFFF0 - sizeof(EFI_HOB_GUID_TYPE)) {
      return EFI_BAD_BUFFER_SIZE;
    }
    Total += Align8(sizeof(EFI_HOB_GUID_TYPE) + Databases[Index].Size);
  }
  UINT8* Bytes = nullptr;
  EFI_STATUS Status = Services->AllocatePool(EfiBootServicesData, Total, reinterpret_cast<VOID**>(&Bytes));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  MemZero(Bytes, Total);
  UINT8* Next = Bytes;
  for (UINTN Index = 0; Index < Count; Index++) {
    auto* Hob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(Next);
    const UINTN Length = Align8(sizeof(EFI_HOB_GUID_TYPE) + Databases[Index].Size);
    Hob->Header = {EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(Length), 0};
    MemCopy(&Hob->Name, &PEI_PCD_HANDOFF_GUID, sizeof(EFI_GUID));
    MemCopy(Hob + 1, Databases[Index].Bytes, Databases[Index].Size);
    Next += Length;
  }
  *reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Next) = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  *List = Bytes;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InstallPcdLayer(EFI_BOOT_SERVICES* BootServices, EFI_HANDLE DiskHandle) {
  Services = BootServices;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* FileSystem = nullptr;
  EFI_STATUS Status = BootServices->HandleProtocol(DiskHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                   reinterpret_cast<VOID**>(&FileSystem));
  EFI_FILE_PROTOCOL* Root = nullptr;
  if (Status == EFI_SUCCESS) {
    Status = FileSystem->OpenVolume(FileSystem, &Root);
  }
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  FILE_DATA Pei[2] = {};
  Status = ReadDiskFile(Root, u"\\pcd_dxe.bin", &DxeSection);
  // A platform without a PEI database has neither PEI file: the driver then starts without HOBs.
  CONST CHAR16* const PeiFiles[] = {u"\\pcd_pei.bin", u"\\pcd_pei_full.bin"};
  UINTN PeiCount = 0;
  while (Status == EFI_SUCCESS && PeiCount < 2) {
    const EFI_STATUS Reading = ReadDiskFile(Root, PeiFiles[PeiCount], &Pei[PeiCount]);
    if (Reading == EFI_NOT_FOUND) {
      break;
    }
    Status = Reading;
    PeiCount += Reading == EFI_SUCCESS ? 1 : 0;
  }
  Root->Close(Root);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (PeiCount != 0) {
    VOID* HobList = nullptr;
    Status = BuildHobList(Pei, PeiCount, &HobList);
    if (Status == EFI_SUCCESS) {
      Status = BootServices->InstallConfigurationTable(&EFI_HOB_LIST_GUID, HobList);
    }
    if (Status != EFI_SUCCESS) {
      return Status;
    }
  }
  EFI_HANDLE Handle = DiskHandle;
  return BootServices->InstallProtocolInterface(&Handle, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(&LayerVolume));
}

namespace {

const EFI_FIRMWARE_VOLUME2_PROTOCOL LayerVolume = {
    .GetVolumeAttributes = LayerUnsupportedAttributes,
    .SetVolumeAttributes = LayerUnsupportedAttributes,
    .ReadFile = LayerUnsupportedReadFile,
    .ReadSection = LayerReadSection,
    .WriteFile = LayerUnsupportedWriteFile,
    .GetNextFile = LayerUnsupportedGetNextFile,
    .KeySize = 0,
    .ParentHandle = nullptr,
    .GetInfo = LayerUnsupportedGetInfo,
    .SetInfo = LayerUnsupportedSetInfo,
};

}  // namespace
