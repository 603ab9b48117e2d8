// pcd_driver: start-up (the two databases into the service state, the four protocols on one
// handle), the variable-lock notification, and the constant protocol tables.
#include "pcd/pcd_database.h"
#include "support/config_table.h"
#include "support/hob_list.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/startup.h"
#include "support/uefi/firmware_volume.h"
#include "support/uefi/variable_lock.h"

extern const PCD_SERVICE_PROTOCOL PcdServiceProtocol;
extern const EFI_PCD_PROTOCOL PcdProtocol;
extern const PCD_SERVICE_INFO_PROTOCOL PcdServiceInfoProtocol;
extern const EFI_GET_PCD_INFO_PROTOCOL GetPcdInfoProtocol;

namespace {

VOID FreeIfAny(VOID* Buffer) {
  if (Buffer != nullptr) {
    PoolFree(Buffer);
  }
}

// Releases everything the start-up acquired, in reverse order.
VOID ReleaseState() {
  FreeIfAny(PcdState.CallbackLists);
  FreeIfAny(PcdState.TokenSpaceCache);
  if (PcdState.PeiHeaderAllocated) {
    FreeIfAny(PcdState.PeiDatabase);
  }
  FreeIfAny(PcdState.DxeDatabase);
  FreeIfAny(PcdState.DxeFullImage);
  MemZero(&PcdState, sizeof PcdState);
}

// Steps 1 and 2: the raw section of the driver's own file, and the live DXE database made of its
// image and the zero fill.
EFI_STATUS LoadDxeDatabase(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Volume = nullptr;
  if (EFI_ERROR(ModuleBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                   reinterpret_cast<VOID**>(&Loaded))) ||
      Loaded->DeviceHandle == nullptr ||
      EFI_ERROR(ModuleBootServices->HandleProtocol(Loaded->DeviceHandle, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                                   reinterpret_cast<VOID**>(&Volume)))) {
    return EFI_NOT_FOUND;
  }
  VOID* Section = nullptr;
  UINTN SectionSize = 0;
  UINT32 AuthenticationStatus = 0;
  const EFI_STATUS Status = Volume->ReadSection(Volume, &PCD_DRIVER_FILE_GUID, EFI_SECTION_RAW, 0, &Section,
                                                &SectionSize, &AuthenticationStatus);
  if (EFI_ERROR(Status) || Section == nullptr) {
    // The volume allocates the section: its failure to do so is ours.
    return Status == EFI_OUT_OF_RESOURCES ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
  }
  PcdState.DxeFullImage = static_cast<UINT8*>(Section);
  PcdState.DxeFullImageSize = SectionSize;
  // The header and the initialised image lie inside the section, and image plus zero fill is
  // a 32-bit size.
  if (SectionSize < sizeof(PCD_DB_HEADER)) {
    return EFI_NOT_FOUND;
  }
  PCD_DB_HEADER Header;
  MemCopy(&Header, Section, sizeof Header);
  if (Header.ImageLength < sizeof(PCD_DB_HEADER) || Header.ImageLength > SectionSize ||
      Header.ZeroFillLength > 0xFFFFFFFFU - Header.ImageLength) {
    return EFI_NOT_FOUND;
  }
  const UINT32 Size = Header.ImageLength + Header.ZeroFillLength;
  PcdState.DxeDatabase = static_cast<UINT8*>(PoolAllocZeroed(Size));
  if (PcdState.DxeDatabase == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  MemCopy(PcdState.DxeDatabase, Section, Header.ImageLength);
  PcdState.DxeDatabaseSize = Size;
  return EFI_SUCCESS;
}

// Steps 3 to 5: the PEI database from the first handoff HOB (its full image from the second),
// or an empty header.
EFI_STATUS LoadPeiDatabase() {
  EFI_HOB_GUID_TYPE* First = FindGuidHob(&PEI_PCD_HANDOFF_GUID, CachedHobList());
  if (First == nullptr) {
    PcdState.PeiDatabase = static_cast<UINT8*>(PoolAllocZeroed(sizeof(PCD_DB_HEADER)));
    if (PcdState.PeiDatabase == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    PcdState.PeiHeaderAllocated = TRUE;
    PcdState.PeiDatabaseSize = sizeof(PCD_DB_HEADER);
    return EFI_SUCCESS;
  }
  EFI_HOB_GUID_TYPE* Second = FindGuidHob(&PEI_PCD_HANDOFF_GUID, NextHob(First));
  if (Second != nullptr) {
    PcdState.PeiFullImage = reinterpret_cast<UINT8*>(Second + 1);
    PcdState.PeiFullImageSize = static_cast<UINT16>(Second->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE));
  }
  PcdState.PeiDatabase = reinterpret_cast<UINT8*>(First + 1);
  PcdState.PeiDatabaseSize = First->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
  return EFI_SUCCESS;
}

// Step 6 after the check of both databases; steps 4.3 and 4.4 need the counts, so they follow.
EFI_STATUS DeriveState(BOOLEAN FromHob) {
  const PCD_DB_HEADER* Pei = DatabaseHeader(TRUE);
  auto* Dxe = reinterpret_cast<PCD_DB_HEADER*>(PcdState.DxeDatabase);
  // Token numbers are 16-bit in the keyed maps.
  if (!CheckDatabase(PcdState.PeiDatabase, PcdState.PeiDatabaseSize, TRUE, 0) ||
      static_cast<UINT32>(Pei->TokenCount) + Dxe->TokenCount > 0xFFFFU ||
      !CheckDatabase(PcdState.DxeDatabase, PcdState.DxeDatabaseSize, FALSE, Pei->TokenCount)) {
    return EFI_NOT_FOUND;
  }
  PcdState.PeiTokenCount = Pei->TokenCount;
  PcdState.DxeTokenCount = Dxe->TokenCount;
  PcdState.TotalTokenCount = PcdState.PeiTokenCount + PcdState.DxeTokenCount;
  PcdState.PeiPlainCount = static_cast<UINT32>(Pei->TokenCount - Pei->KeyedCount);
  PcdState.DxePlainCount = static_cast<UINT32>(Dxe->TokenCount - Dxe->KeyedCount);
  PcdState.PeiKeyedMapSize = static_cast<UINT32>(Pei->KeyedCount) * 8;
  PcdState.DxeKeyedMapSize = static_cast<UINT32>(Dxe->KeyedCount) * 8;
  PcdState.PeiGuidTableSize = static_cast<UINT32>(Pei->GuidCount) * 16;
  PcdState.DxeGuidTableSize = static_cast<UINT32>(Dxe->GuidCount) * 16;
  PcdState.PeiKeyedEmpty = Pei->KeyedCount == 0;
  PcdState.DxeKeyedEmpty = Dxe->KeyedCount == 0;
  PcdState.PeiEmpty = Pei->TokenCount == 0;
  if (FromHob) {
    if (Pei->CurrentSku != 0) {
      ApplySkuPatches(Pei->CurrentSku, FALSE);
    }
    Dxe->CurrentSku = Pei->CurrentSku;
  }
  return EFI_SUCCESS;
}

// Steps 7 and 8.
EFI_STATUS AllocateLists() {
  const UINT32 Keyed = DatabaseHeader(TRUE)->KeyedCount + DatabaseHeader(FALSE)->KeyedCount;
  if (Keyed != 0) {
    PcdState.TokenSpaceCache = static_cast<CONST EFI_GUID**>(PoolAllocZeroed(static_cast<UINTN>(Keyed) * 8));
    if (PcdState.TokenSpaceCache == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  PcdState.TokenSpaceCacheCount = 0;  // filled on first use
  const UINT32 Total = PcdState.TotalTokenCount;
  PcdState.CallbackLists =
      static_cast<PCD_LIST_ENTRY*>(PoolAllocZeroed(static_cast<UINTN>(Total) * sizeof(PCD_LIST_ENTRY)));
  if (PcdState.CallbackLists == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINT32 Index = 0; Index < Total; Index++) {
    PcdState.CallbackLists[Index].ForwardLink = &PcdState.CallbackLists[Index];
    PcdState.CallbackLists[Index].BackLink = &PcdState.CallbackLists[Index];
  }
  return EFI_SUCCESS;
}

VOID LockReadOnlyVariables(BOOLEAN FromPei, VARIABLE_WRITE_LOCK_PROTOCOL* LockApi) {
  const UINT32 Count = DatabaseHeader(FromPei)->TokenCount;
  const UINT8* Database = DatabaseBase(FromPei);
  const UINT8* Pool = Database + DatabaseHeader(FromPei)->StringPoolOffset;
  for (UINT32 Token = 1; Token <= Count; Token++) {
    const UINTN TokenNumber = FromPei ? Token : PcdState.PeiTokenCount + Token;
    const UINT32 Word = ReadTokenWord(FromPei, TokenNumber);
    if (!IsVariableKind(Word)) {
      continue;
    }
    const UINT8* Ref = Database + (Word & TOKEN_OFFSET_MASK);
    if ((Ref[16] & PCD_VARIABLE_LOCK_FLAG) == 0) {
      continue;
    }
    const UINT8* Stored = Pool + LoadU32(Ref);
    const CHAR16* Name = AlignedName(Stored);
    if (Name != nullptr) {
      LockApi->LockVariable(LockApi, Name, GuidAt(FromPei, LoadU16(Ref + 8)));
      ReleaseName(Stored, Name);
    }
  }
}

VOID EFIAPI VariableLockNotify(EFI_EVENT, VOID*) {
  VARIABLE_WRITE_LOCK_PROTOCOL* LockApi = nullptr;
  if (EFI_ERROR(ModuleBootServices->LocateProtocol(&VARIABLE_WRITE_LOCK_PROTOCOL_GUID, nullptr,
                                                   reinterpret_cast<VOID**>(&LockApi)))) {
    return;
  }
  LockReadOnlyVariables(TRUE, LockApi);
  LockReadOnlyVariables(FALSE, LockApi);
}

EFI_STATUS BuildState(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = LoadDxeDatabase(ImageHandle);
  if (!EFI_ERROR(Status)) {
    Status = LoadPeiDatabase();
  }
  if (!EFI_ERROR(Status)) {
    Status = DeriveState(!PcdState.PeiHeaderAllocated);
  }
  if (!EFI_ERROR(Status)) {
    Status = AllocateLists();
  }
  // The VPD base is read before any other driver can see the protocols (a notification of
  // their installation may already read a VPD token).
  if (!EFI_ERROR(Status)) {
    // The base token itself cannot be of the VPD kind: it would be read at an offset from the
    // base that is still 0.
    const UINTN VpdToken = ResolveKeyedToken(&PCD_VPD_BASE_SPACE_GUID, PCD_VPD_BASE_KEYED_TOKEN);
    if (VpdToken == 0 || PcdGetSize(VpdToken) != sizeof(UINT64) ||
        (ReadTokenWord(IsPeiToken(VpdToken), VpdToken) & TOKEN_KIND_MASK) == TOKEN_KIND_VPD) {
      Status = EFI_NOT_FOUND;
    } else {
      PcdState.VpdBase = PcdGet64(VpdToken);
    }
  }
  return Status;
}

EFI_STATUS PcdServiceEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  MemZero(&PcdState, sizeof PcdState);
  PcdState.PcdLock = PCD_LOCK{.SavedTpl = TPL_APPLICATION, .State = PCD_LOCK_RELEASED};
  EFI_STATUS Status = BuildState(ImageHandle);
  if (EFI_ERROR(Status)) {
    ReleaseState();
    return Status;
  }
  // An entry that fails is unloaded: protocols left behind would point into freed code, so a
  // failed installation is undone instead of ignored.
  Status = ModuleBootServices->InstallMultipleProtocolInterfaces(&PcdState.ProtocolHandle, &PCD_SERVICE_PROTOCOL_GUID,
                                                                 &PcdServiceProtocol, &EFI_PCD_PROTOCOL_GUID,
                                                                 &PcdProtocol, nullptr);
  if (EFI_ERROR(Status)) {
    ReleaseState();
    return Status;
  }
  Status = ModuleBootServices->InstallMultipleProtocolInterfaces(
      &PcdState.ProtocolHandle, &PCD_SERVICE_INFO_PROTOCOL_GUID, &PcdServiceInfoProtocol,
      &EFI_GET_PCD_INFO_PROTOCOL_GUID, &GetPcdInfoProtocol, nullptr);
  if (EFI_ERROR(Status)) {
    ModuleBootServices->UninstallMultipleProtocolInterfaces(PcdState.ProtocolHandle, &PCD_SERVICE_PROTOCOL_GUID,
                                                            &PcdServiceProtocol, &EFI_PCD_PROTOCOL_GUID, &PcdProtocol,
                                                            nullptr);
    ReleaseState();
    return Status;
  }
  EFI_EVENT Event = nullptr;
  if (!EFI_ERROR(
          ModuleBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, VariableLockNotify, nullptr, &Event))) {
    VOID* Registration = nullptr;
    ModuleBootServices->RegisterProtocolNotify(&VARIABLE_WRITE_LOCK_PROTOCOL_GUID, Event, &Registration);
    ModuleBootServices->SignalEvent(Event);
  }
  return Status;
}

}  // namespace

const MODULE_STARTUP ModuleStartup = {
    .Services = MODULE_KEEPS_IMAGE | MODULE_USES_RUNTIME | MODULE_USES_HOB_LIST,
    .Entry = PcdServiceEntry,
};

const PCD_SERVICE_PROTOCOL PcdServiceProtocol = {
    .SetSku = PcdSetSku,
    .Get8 = PcdGet8,
    .Get16 = PcdGet16,
    .Get32 = PcdGet32,
    .Get64 = PcdGet64,
    .GetPtr = PcdGetPtr,
    .GetBool = PcdGet8,
    .GetSize = PcdGetSize,
    .Get8Keyed = PcdGet8Keyed,
    .Get16Keyed = PcdGet16Keyed,
    .Get32Keyed = PcdGet32Keyed,
    .Get64Keyed = PcdGet64Keyed,
    .GetPtrKeyed = PcdGetPtrKeyed,
    .GetBoolKeyed = PcdGet8Keyed,
    .GetSizeKeyed = PcdGetSizeKeyed,
    .Set8 = PcdSet8,
    .Set16 = PcdSet16,
    .Set32 = PcdSet32,
    .Set64 = PcdSet64,
    .SetPtr = PcdSetPtr,
    .SetBool = PcdSet8,
    .Set8Keyed = PcdSet8Keyed,
    .Set16Keyed = PcdSet16Keyed,
    .Set32Keyed = PcdSet32Keyed,
    .Set64Keyed = PcdSet64Keyed,
    .SetPtrKeyed = PcdSetPtrKeyed,
    .SetBoolKeyed = PcdSet8Keyed,
    .CallbackOnSet = PcdCallbackOnSet,
    .CancelCallback = PcdCancelCallback,
    .GetNextToken = PcdGetNextToken,
    .GetNextTokenSpace = PcdGetNextTokenSpace,
};

const EFI_PCD_PROTOCOL PcdProtocol = {
    .SetSku = PcdSetSku,
    .Get8 = PcdGet8Keyed,
    .Get16 = PcdGet16Keyed,
    .Get32 = PcdGet32Keyed,
    .Get64 = PcdGet64Keyed,
    .GetPtr = PcdGetPtrKeyed,
    .GetBool = PcdGet8Keyed,
    .GetSize = PcdGetSizeKeyed,
    .Set8 = PcdSet8Keyed,
    .Set16 = PcdSet16Keyed,
    .Set32 = PcdSet32Keyed,
    .Set64 = PcdSet64Keyed,
    .SetPtr = PcdSetPtrKeyed,
    .SetBool = PcdSet8Keyed,
    .CallbackOnSet = PcdCallbackOnSet,
    .CancelCallback = PcdCancelCallback,
    .GetNextToken = PcdGetNextToken,
    .GetNextTokenSpace = PcdGetNextTokenSpace,
};

const PCD_SERVICE_INFO_PROTOCOL PcdServiceInfoProtocol = {
    .GetInfo = PcdGetInfo,
    .GetInfoKeyed = PcdGetInfoKeyed,
    .GetSku = PcdGetSku,
};

const EFI_GET_PCD_INFO_PROTOCOL GetPcdInfoProtocol = {
    .GetInfo = PcdGetInfoKeyed,
    .GetSku = PcdGetSku,
};
