// Growable buffers of IFR opcodes, and the replacement of a form's section between two labels
// in a registered package list.
#pragma once

#include "uefi/uefi.h"

struct OPCODE_BUFFER {
  UINT8* Data;     // the opcodes built so far, back to back
  UINTN Capacity;  // bytes at Data
  UINTN Used;      // bytes of Data holding opcodes
};
static_assert(sizeof(OPCODE_BUFFER) == 24 && offsetof(OPCODE_BUFFER, Used) == 16);

// The initial capacity, and the room added beyond each request when the buffer grows.
constexpr UINTN OPCODE_GROWTH = 512;

// A new, empty buffer; null when an allocation fails (nothing is left allocated).
OPCODE_BUFFER* NewOpcodeBuffer();
// Size bytes at the end of the buffer (growing it when needed), or null with the buffer as it was.
VOID* ReserveOpcodeSpace(OPCODE_BUFFER* Buffer, UINTN Size);
// Sets Template's header to OpCode and Length (no scope) and appends its Length bytes.
VOID* AppendOpcode(OPCODE_BUFFER* Buffer, VOID* Template, UINT8 OpCode, UINT8 Length);
// Appends the opcode in Template as its header gives it (scope bit included).
VOID* AppendRawOpcode(OPCODE_BUFFER* Buffer, CONST VOID* Template);
// Appends a label opcode (FORM_LABEL_GUID) with Number.
VOID* AppendLabel(OPCODE_BUFFER* Buffer, UINT16 Number);
// Appends EFI_IFR_END_OP.
VOID* AppendEndOpcode(OPCODE_BUFFER* Buffer);
// Appends every opcode of Source.
VOID* AppendOpcodeBuffer(OPCODE_BUFFER* Target, CONST OPCODE_BUFFER* Source);
VOID FreeOpcodeBuffer(OPCODE_BUFFER* Buffer);

// The package list registered under HiiHandle, exported into a new buffer of *Size bytes.
// EFI_NOT_FOUND when the size probe answers success; EFI_OUT_OF_RESOURCES; else the error of
// the export. *List is null on failure.
EFI_STATUS ExportPackageList(EFI_HII_HANDLE HiiHandle, UINT8** List, UINTN* Size);

// Replaces, in the list registered under HiiHandle, the opcodes between the start label (the
// first opcode of StartOpcodes) and the end label (the first opcode of EndOpcodes) of form
// FormId of formset FormSetGuid with the rest of StartOpcodes; without EndOpcodes the rest is
// inserted behind the start label. The list is updated at most once per call. EFI_NOT_FOUND
// (list unchanged) when the formset, form or labels are not found or the list cannot be read;
// EFI_OUT_OF_RESOURCES; the error of the export; else the status of UpdatePackageList.
EFI_STATUS ReplaceFormSection(EFI_HII_HANDLE HiiHandle, CONST EFI_GUID* FormSetGuid, EFI_FORM_ID FormId,
                              CONST OPCODE_BUFFER* StartOpcodes, CONST OPCODE_BUFFER* EndOpcodes);
