// Opcode buffers and form section replacement.
#include "form_update.h"

#include "memory.h"
#include "pool.h"
#include "startup.h"

namespace {

constexpr UINTN OPCODE_HEADER_SIZE = sizeof(EFI_IFR_OP_HEADER);
constexpr UINTN PACKAGE_HEADER_SIZE = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr UINTN LIST_HEADER_SIZE = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINT32 MAX_PACKAGE_LENGTH = 0xFFFFFF;

UINTN OpcodeLength(CONST UINT8* Opcode) { return Opcode[1] & 0x7F; }

UINT32 ReadU32(CONST UINT8* Bytes) {
  UINT32 Value = 0;
  MemCopy(&Value, Bytes, sizeof(Value));
  return Value;
}

// The length of the opcode at Offset of a Size-byte area, or 0 when it is shorter than its
// header or runs past the area (so a walk can neither stall nor overrun).
UINTN CheckedOpcode(CONST UINT8* Area, UINTN Size, UINTN Offset) {
  if (Size - Offset < OPCODE_HEADER_SIZE) {
    return 0;
  }
  const UINTN Length = OpcodeLength(Area + Offset);
  if (Length < OPCODE_HEADER_SIZE || Length > Size - Offset) {
    return 0;
  }
  return Length;
}

BOOLEAN SameOpcode(CONST UINT8* Opcode, UINTN Length, CONST UINT8* Reference, UINTN ReferenceLength) {
  return Length == ReferenceLength && MemCompare(Opcode, Reference, Length) == 0;
}

// The first opcode of a buffer, or 0 when the buffer holds no whole opcode.
UINTN FirstOpcode(CONST OPCODE_BUFFER* Buffer) {
  return Buffer == nullptr ? 0 : CheckedOpcode(Buffer->Data, Buffer->Used, 0);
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

// Scans one forms package into Scratch (copying each opcode as it is scanned) and, at the
// start label of the named form, writes the replaced package there. *ScratchUsed is the size
// of the package written.
SCAN_RESULT ScanFormsPackage(CONST UINT8* Package, UINTN PackageLength, const SECTION_EDIT& Edit, UINT8* Scratch,
                             UINTN* ScratchUsed) {
  CONST OPCODE_BUFFER* StartOpcodes = Edit.StartOpcodes;
  CONST OPCODE_BUFFER* EndOpcodes = Edit.EndOpcodes;
  MemCopy(Scratch, Package, PACKAGE_HEADER_SIZE);
  UINTN Used = PACKAGE_HEADER_SIZE;
  BOOLEAN InFormSet = FALSE;
  BOOLEAN InForm = FALSE;
  UINTN Offset = PACKAGE_HEADER_SIZE;
  while (Offset < PackageLength) {
    const UINTN Length = CheckedOpcode(Package, PackageLength, Offset);
    if (Length == 0) {
      return SCAN_MALFORMED;
    }
    CONST UINT8* Opcode = Package + Offset;
    MemCopy(Scratch + Used, Opcode, Length);
    Used += Length;
    Offset += Length;

    // Conditions read only fields that lie inside the opcode.
    if (Opcode[0] == EFI_IFR_FORM_SET_OP) {
      InFormSet = Length >= OPCODE_HEADER_SIZE + sizeof(EFI_GUID) &&
                  MemCompare(Opcode + OPCODE_HEADER_SIZE, Edit.FormSetGuid, sizeof(EFI_GUID)) == 0;
    } else if (Opcode[0] == EFI_IFR_FORM_OP || Opcode[0] == EFI_IFR_FORM_MAP_OP) {
      UINT16 Id = 0;
      if (Length >= OPCODE_HEADER_SIZE + sizeof(Id)) {
        MemCopy(&Id, Opcode + OPCODE_HEADER_SIZE, sizeof(Id));
      }
      InForm = Length >= OPCODE_HEADER_SIZE + sizeof(Id) && Id == Edit.FormId;
    }
    if (!InFormSet || !InForm || !SameOpcode(Opcode, Length, StartOpcodes->Data, Edit.StartLength)) {
      continue;
    }

    // The start label: find the end label behind it, when one is given.
    UINTN Rest = Offset;
    if (EndOpcodes != nullptr) {
      while (Rest < PackageLength) {
        const UINTN Skipped = CheckedOpcode(Package, PackageLength, Rest);
        if (Skipped == 0) {
          return SCAN_MALFORMED;
        }
        if (SameOpcode(Package + Rest, Skipped, EndOpcodes->Data, Edit.EndLength)) {
          break;
        }
        Rest += Skipped;
      }
      if (Rest >= PackageLength) {
        return SCAN_NO_SECTION;
      }
    }
    // The rest is copied whole, but only when it is made of whole opcodes too.
    for (UINTN Check = Rest; Check < PackageLength;) {
      const UINTN Checked = CheckedOpcode(Package, PackageLength, Check);
      if (Checked == 0) {
        return SCAN_MALFORMED;
      }
      Check += Checked;
    }
    MemCopy(Scratch + Used, StartOpcodes->Data + Edit.StartLength, StartOpcodes->Used - Edit.StartLength);
    Used += StartOpcodes->Used - Edit.StartLength;
    MemCopy(Scratch + Used, Package + Rest, PackageLength - Rest);
    Used += PackageLength - Rest;
    *ScratchUsed = Used;
    return SCAN_REPLACED;
  }
  return SCAN_NO_SECTION;
}

// Copies a ListLength-byte package list into NewList with the section replaced in the first
// forms package that has it (built in Scratch), and sets the new list's length. EFI_SUCCESS when
// the section was replaced; EFI_NOT_FOUND when no package has it or the list is malformed;
// EFI_OUT_OF_RESOURCES when the replaced package outgrows a package's length field.
EFI_STATUS RebuildList(CONST UINT8* List, UINTN ListLength, const SECTION_EDIT& Edit, UINT8* NewList,
                       UINT8* Scratch) {
  MemCopy(NewList, List, LIST_HEADER_SIZE);
  UINTN Written = LIST_HEADER_SIZE;
  BOOLEAN Updated = FALSE;
  UINTN Offset = LIST_HEADER_SIZE;
  while (Offset < ListLength) {
    // A package is at least its header and runs no further than the list.
    if (ListLength - Offset < PACKAGE_HEADER_SIZE) {
      return EFI_NOT_FOUND;
    }
    CONST UINT8* Package = List + Offset;
    const UINT32 Word = ReadU32(Package);
    const UINTN Length = Word & MAX_PACKAGE_LENGTH;
    if (Length < PACKAGE_HEADER_SIZE || Length > ListLength - Offset) {
      return EFI_NOT_FOUND;
    }
    UINTN ScratchUsed = 0;
    SCAN_RESULT Result = SCAN_NO_SECTION;
    if (!Updated && (Word >> 24) == EFI_HII_PACKAGE_FORMS) {
      Result = ScanFormsPackage(Package, Length, Edit, Scratch, &ScratchUsed);
    }
    if (Result == SCAN_MALFORMED) {
      return EFI_NOT_FOUND;
    }
    if (Result == SCAN_REPLACED) {
      if (ScratchUsed > MAX_PACKAGE_LENGTH) {
        return EFI_OUT_OF_RESOURCES;
      }
      const UINT32 NewWord = (UINT32)ScratchUsed | (Word & ~MAX_PACKAGE_LENGTH);
      MemCopy(Scratch, &NewWord, sizeof(NewWord));
      MemCopy(NewList + Written, Scratch, ScratchUsed);
      Written += ScratchUsed;
      Updated = TRUE;
    } else {
      MemCopy(NewList + Written, Package, Length);
      Written += Length;
    }
    Offset += Length;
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
  const UINTN Length = OpcodeLength(static_cast<CONST UINT8*>(Template));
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
  UINTN ListLength = 0;
  if (ExportSize >= LIST_HEADER_SIZE) {
    ListLength = ReadU32(Exported + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
  }
  if (ListLength < LIST_HEADER_SIZE || ListLength > ExportSize) {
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
    Status = RebuildList(Exported, ListLength, Edit, NewList, Scratch);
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
