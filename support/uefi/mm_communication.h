// PI pre-memory MM communication: a message with a GUID header handed to the MM code.
#pragma once

#include "pei.h"

inline constexpr EFI_GUID EFI_PEI_MM_COMMUNICATION_PPI_GUID =
    EFI_GUID_INIT(0xAE933E1C, 0xCC47, 0x4E38, 0x8F, 0x0E, 0xE2, 0xF6, 0x1D, 0x26, 0x05, 0xDF);

struct EFI_MM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  // Data[MessageLength] follows.
};
static_assert(sizeof(EFI_MM_COMMUNICATE_HEADER) == 24 && offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength) == 16);

struct EFI_PEI_MM_COMMUNICATION_PPI;
struct EFI_PEI_MM_COMMUNICATION_PPI {
  EFI_STATUS(EFIAPI* Communicate)(CONST EFI_PEI_MM_COMMUNICATION_PPI* This, VOID* CommBuffer, UINTN* CommSize);
};
static_assert(sizeof(EFI_PEI_MM_COMMUNICATION_PPI) == 8);
