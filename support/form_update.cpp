// Opcode buffers and form section replacement.
#include "form_update.h"

#include "byte_view.h"
#include "memory.h"
#include "pool.h"
#include "startup.h"

namespace {

constexpr UINTN OPCODE_HEADER_SIZE = sizeof(EFI_IFR_OP_HEADER);
constexpr UINTN PACKAGE_HEADER_SIZE = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr UINTN LIST_HEADER_SIZE = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINT32 MAX_PACKAGE_LENGTH = 0xFFFFFF;

// The length of the opcode at Offset of an area, or 0 when it is not a whole opcode.
UINTN CheckedOpcode(const BYTE_VIEW& Area, UINTN Offset) {
  return Area.RecordAt(Offset, OPCODE_HEADER_SIZE, OpcodeRecordLength);
}

// The first opcode of a buffer, or 0 when the buffer holds no whole opcode.
UINTN FirstOpcode(CONST OPCODE_BUFFER* Buffer) {
  return Buffer == nullptr ? 0 : CheckedOpcode(BYTE_VIEW{Buffer->Data, Buffer->Used}, 0);
}

// What to replace: the section of a form that starts at the first opcode of StartOpcodes and
// ends before the first opcode of EndOpcodes (or at the form's end when there is none).
struct SECTION_EDIT {
  CONST EFI_GUID* FormSetGuid;
  EFI_FORM_ID FormId;
  CONST OPCODE_BUFFER* StartOpcodes;
  UINTN StartLength;
  CONST OPCODE_BUFFER* EndOpcodes;
  UINTN EndLength;
};

enum SCAN_RESULT { SCAN_REPLACED, SCAN_NO_SECTION, SCAN_MALFORMED };

BOOLEAN IsOpcode(const BYTE_VIEW& Package, UINTN Offset, UINTN Length, CONST OPCODE_BUFFER* Reference,
                 UINTN ReferenceLength) {
  return Length == ReferenceLength && Package.Holds(Offset, Reference->Data, Length);
}

// Where the section that begins at Offset ends: at the end label, or right there when none is
// given (the new opcodes are inserted). SCAN_NO_SECTION when the end label is missing,
// SCAN_MALFORMED when what follows is not made of whole opcodes (the rest is copied whole).
SCAN_RESULT FindSectionEnd(const BYTE_VIEW& Package, UINTN Offset, const SECTION_EDIT& Edit, UINTN* Rest) {
  *Rest = Offset;
  if (Edit.EndOpcodes != nullptr) {
    const RECORD_WALK_END End =
        Package.WalkRecords(Offset, OPCODE_HEADER_SIZE, OpcodeRecordLength, [&](UINT64 At, UINT64 Length) {
          *Rest = At;
          return IsOpcode(Package, At, Length, Edit.EndOpcodes, Edit.EndLength);
        });
    if (End != RECORDS_STOPPED) {
      return End == RECORDS_BROKEN ? SCAN_MALFORMED : SCAN_NO_SECTION;
    }
  }
  if (Package.WalkRecords(*Rest, OPCODE_HEADER_SIZE, OpcodeRecordLength, [](UINT64, UINT64) { return FALSE; }) ==
      RECORDS_BROKEN) {
    return SCAN_MALFORMED;
  }
  return SCAN_REPLACED;
}

// Scans one forms package into Scratch (copying each opcode as it is scanned) and, at the
// start label of the named form, writes the replaced package there. *ScratchUsed is the size
// of the package written.
SCAN_RESULT ScanFormsPackage(const BYTE_VIEW& Package, const SECTION_EDIT& Edit, UINT8* Scratch, UINTN* ScratchUsed) {
  CONST OPCODE_BUFFER* StartOpcodes = Edit.StartOpcodes;
  MemCopy(Scratch, Package.Base, PACKAGE_HEADER_SIZE);
  UINTN Used = PACKAGE_HEADER_SIZE;
  BOOLEAN InFormSet = FALSE;
  BOOLEAN InForm = FALSE;
  SCAN_RESULT Result = SCAN_NO_SECTION;
  const RECORD_WALK_END End =
      Package.WalkRecords(PACKAGE_HEADER_SIZE, OPCODE_HEADER_SIZE, OpcodeRecordLength, [&](UINT64 At, UINT64 Length) {
        const BYTE_VIEW Opcode{Package.Base + At, Length};
        MemCopy(Scratch + Used, Opcode.Base, Length);
        Used += Length;

        // Conditions read only fields that lie inside the opcode.
        if (Opcode.Base[0] == EFI_IFR_FORM_SET_OP) {
          InFormSet = Opcode.Holds(OPCODE_HEADER_SIZE, Edit.FormSetGuid, sizeof(EFI_GUID));
        } else if (Opcode.Base[0] == EFI_IFR_FORM_OP || Opcode.Base[0] == EFI_IFR_FORM_MAP_OP) {
          UINT16 Id = 0;
          InForm = Opcode.ReadU16(OPCODE_HEADER_SIZE, &Id) && Id == Edit.FormId;
        }
        if (!InFormSet || !InForm || !IsOpcode(Package, At, Length, StartOpcodes, Edit.StartLength)) {
          return FALSE;
        }

        // The start label: the section runs to the end label behind it.
        UINTN Rest = 0;
        Result = FindSectionEnd(Package, At + Length, Edit, &Rest);
        if (Result == SCAN_REPLACED) {
          MemCopy(Scratch + Used, StartOpcodes->Data + Edit.StartLength, StartOpcodes->Used - Edit.StartLength);
          Used += StartOpcodes->Used - Edit.StartLength;
          MemCopy(Scratch + Used, Package.Base + Rest, Package.Size - Rest);
          Used += Package.Size - Rest;
          *ScratchUsed = Used;
        }
        return TRUE;
      });
  return End == RECORDS_BROKEN ? SCAN_MALFORMED : Result;
}

// Copies a package list into NewList with the section replaced in the first forms package that
// has it (built in Scratch), and sets the new list's length. EFI_SUCCESS when the section was
// replaced; EFI_NOT_FOUND when no package has it or the list is malformed; EFI_OUT_OF_RESOURCES
// when the replaced package outgrows a package's length field.
EFI_STATUS RebuildList(const BYTE_VIEW& List, const SECTION_EDIT& Edit, UINT8* NewList, UINT8* Scratch) {
  MemCopy(NewList, List.Base, LIST_HEADER_SIZE);
  UINTN Written = LIST_HEADER_SIZE;
  BOOLEAN Updated = FALSE;
  EFI_STATUS Status = EFI_SUCCESS;
  // A package is at least its header and runs no further than the list.
  const RECORD_WALK_END End =
      List.WalkRecords(LIST_HEADER_SIZE, PACKAGE_HEADER_SIZE, PackageRecordLength, [&](UINT64 At, UINT64 Length) {
        const BYTE_VIEW Package{List.Base + At, Length};
        const UINT32 Word = LoadU32(Package.Base);
        UINTN ScratchUsed = 0;
        SCAN_RESULT Result = SCAN_NO_SECTION;
        if (!Updated && (Word >> 24) == EFI_HII_PACKAGE_FORMS) {
          Result = ScanFormsPackage(Package, Edit, Scratch, &ScratchUsed);
        }
        if (Result == SCAN_MALFORMED) {
          Status = EFI_NOT_FOUND;
          return TRUE;
        }
        if (Result == SCAN_REPLACED) {
          if (ScratchUsed > MAX_PACKAGE_LENGTH) {
            Status = EFI_OUT_OF_RESOURCES;
            return TRUE;
          }
          const UINT32 NewWord = (UINT32)ScratchUsed | (Word & ~MAX_PACKAGE_LENGTH);
          MemCopy(Scratch, &NewWord, sizeof(NewWord));
          MemCopy(NewList + Written, Scratch, ScratchUsed);
          Written += ScratchUsed;
          Updated = TRUE;
        } else {
          MemCopy(NewList + Written, Package.Base, Length);
          Written += Length;
        }
        return FALSE;
      });
  if (End == RECORDS_BROKEN) {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!Updated) {
    return EFI_NOT_FOUND;
  }
  const UINT32 Total = (UINT32)Written;
  MemCopy(NewList + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), &Total, sizeof(Total));
  return EFI_SUCCESS;
}

}  // namespace

OPCODE_BUFFER* NewOpcodeBuffer() {
  OPCODE_BUFFER* Buffer = static_cast<OPCODE_BUFFER*>(PoolAlloc(sizeof(OPCODE_BUFFER)));
  if (Buffer == nullptr) {
    return nullptr;
  }
  Buffer->Data = static_cast<UINT8*>(PoolAlloc(OPCODE_GROWTH));
  if (Buffer->Data == nullptr) {
    PoolFree(Buffer);
    return nullptr;
  }
  Buffer->Capacity = OPCODE_GROWTH;
  Buffer->Used = 0;
  return Buffer;
}

VOID* ReserveOpcodeSpace(OPCODE_BUFFER* Buffer, UINTN Size) {
  if (Size > Buffer->Capacity - Buffer->Used) {
    // Room for this request and OPCODE_GROWTH more; a size that cannot be added is refused.
    if (Size > ~(UINTN)0 - Buffer->Capacity - OPCODE_GROWTH) {
      return nullptr;
    }
    const UINTN Capacity = Buffer->Capacity + Size + OPCODE_GROWTH;
    UINT8* Data = static_cast<UINT8*>(PoolAllocZeroed(Capacity));
    if (Data == nullptr) {
      return nullptr;
    }
    MemCopy(Data, Buffer->Data, Buffer->Capacity);
    PoolFree(Buffer->Data);
    Buffer->Data = Data;
    Buffer->Capacity = Capacity;
  }
  VOID* Space = Buffer->Data + Buffer->Used;
  Buffer->Used += Size;
  return Space;
}

VOID* AppendOpcode(OPCODE_BUFFER* Buffer, VOID* Template, UINT8 OpCode, UINT8 Length) {
  UINT8* Header = static_cast<UINT8*>(Template);
  Header[0] = OpCode;
  Header[1] = (UINT8)(Length & 0x7F);
  return AppendRawOpcode(Buffer, Template);
}

VOID* AppendRawOpcode(OPCODE_BUFFER* Buffer, CONST VOID* Template) {
  const UINTN Length = OpcodeRecordLength(static_cast<CONST UINT8*>(Template));
  VOID* Space = ReserveOpcodeSpace(Buffer, Length);
  if (Space != nullptr) {
    MemCopy(Space, Template, Length);
  }
  return Space;
}

VOID* AppendLabel(OPCODE_BUFFER* Buffer, UINT16 Number) {
  EFI_IFR_GUID_LABEL Label;
  MemZero(&Label, sizeof(Label));
  MemCopy(&Label.Guid, &FORM_LABEL_GUID, sizeof(EFI_GUID));
  Label.ExtendOpCode = EFI_IFR_EXTEND_OP_LABEL;
  Label.Number = Number;
  return AppendOpcode(Buffer, &Label, EFI_IFR_GUID_OP, sizeof(Label));
}

VOID* AppendEndOpcode(OPCODE_BUFFER* Buffer) {
  EFI_IFR_END End;
  return AppendOpcode(Buffer, &End, EFI_IFR_END_OP, sizeof(End));
}

VOID* AppendOpcodeBuffer(OPCODE_BUFFER* Target, CONST OPCODE_BUFFER* Source) {
  VOID* Space = ReserveOpcodeSpace(Target, Source->Used);
  if (Space != nullptr) {
    MemCopy(Space, Source->Data, Source->Used);
  }
  return Space;
}

VOID FreeOpcodeBuffer(OPCODE_BUFFER* Buffer) {
  if (Buffer != nullptr) {
    PoolFree(Buffer->Data);
    PoolFree(Buffer);
  }
}

EFI_STATUS ExportPackageList(EFI_HII_HANDLE HiiHandle, UINT8** List, UINTN* Size) {
  *List = nullptr;
  *Size = 0;
  UINTN ExportSize = 0;
  EFI_STATUS Status = HiiDatabaseApi->ExportPackageLists(HiiDatabaseApi, HiiHandle, &ExportSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  UINT8* Exported = static_cast<UINT8*>(PoolAlloc(ExportSize));
  if (Exported == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = HiiDatabaseApi->ExportPackageLists(HiiDatabaseApi, HiiHandle, &ExportSize,
                                              reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(Exported));
  if (EFI_ERROR(Status)) {
    PoolFree(Exported);
    return Status;
  }
  *List = Exported;
  *Size = ExportSize;
  return EFI_SUCCESS;
}

EFI_STATUS ReplaceFormSection(EFI_HII_HANDLE HiiHandle, CONST EFI_GUID* FormSetGuid, EFI_FORM_ID FormId,
                              CONST OPCODE_BUFFER* StartOpcodes, CONST OPCODE_BUFFER* EndOpcodes) {
  const UINTN StartLength = FirstOpcode(StartOpcodes);
  const UINTN EndLength = FirstOpcode(EndOpcodes);
  // Each given buffer begins with a whole opcode: its label.
  if (StartLength == 0 || (EndOpcodes != nullptr && EndLength == 0)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8* Exported = nullptr;
  UINTN ExportSize = 0;
  EFI_STATUS Status = ExportPackageList(HiiHandle, &Exported, &ExportSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // The walk stays within the stated list length, and that within what was exported.
  const BYTE_VIEW Export{Exported, ExportSize};
  UINT32 ListLength = 0;
  if (!Export.ReadU32(offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), &ListLength) ||
      ListLength < LIST_HEADER_SIZE || ListLength > ExportSize) {
    PoolFree(Exported);
    return EFI_NOT_FOUND;
  }

  // One insertion at most: the list grows by the new opcodes once.
  const UINTN NewSize = ListLength + StartOpcodes->Used;
  UINT8* NewList = static_cast<UINT8*>(PoolAllocZeroed(NewSize));
  UINT8* Scratch = static_cast<UINT8*>(PoolAllocZeroed(NewSize));
  if (NewList == nullptr || Scratch == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    const SECTION_EDIT Edit = {FormSetGuid, FormId, StartOpcodes, StartLength, EndOpcodes, EndLength};
    Status = RebuildList(BYTE_VIEW{Exported, ListLength}, Edit, NewList, Scratch);
    if (!EFI_ERROR(Status)) {
      Status = HiiDatabaseApi->UpdatePackageList(HiiDatabaseApi, HiiHandle,
                                                 reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(NewList));
    }
  }
  if (Scratch != nullptr) {
    PoolFree(Scratch);
  }
  if (NewList != nullptr) {
    PoolFree(NewList);
  }
  PoolFree(Exported);
  return Status;
}
