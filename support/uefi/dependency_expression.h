// Dependency expressions (PI standard): the opcodes of the DXE_DEPEX and PEI_DEPEX sections.
// BEFORE, AFTER, PUSH take a 16-byte GUID operand; the others stand alone. PEI expressions use
// PUSH, AND, OR, NOT, TRUE, FALSE and END only.
#pragma once

#include "base.h"

#define EFI_DEP_BEFORE ((UINT8)0x00)
#define EFI_DEP_AFTER ((UINT8)0x01)
#define EFI_DEP_PUSH ((UINT8)0x02)
#define EFI_DEP_AND ((UINT8)0x03)
#define EFI_DEP_OR ((UINT8)0x04)
#define EFI_DEP_NOT ((UINT8)0x05)
#define EFI_DEP_TRUE ((UINT8)0x06)
#define EFI_DEP_FALSE ((UINT8)0x07)
#define EFI_DEP_END ((UINT8)0x08)
#define EFI_DEP_SOR ((UINT8)0x09)

// BEFORE, AFTER and PUSH: the opcode byte, then the GUID unaligned (17 bytes in all).
#define EFI_DEP_GUID_OPERATION_SIZE (1 + sizeof(EFI_GUID))
static_assert(EFI_DEP_GUID_OPERATION_SIZE == 17);
