// EFI_COMPONENT_NAME2_PROTOCOL (RFC 4646 language tags) and EFI_COMPONENT_NAME_PROTOCOL
// (ISO 639-2 codes): the same members, in the same order.
#pragma once

#include "base.h"

inline constexpr EFI_GUID EFI_COMPONENT_NAME2_PROTOCOL_GUID =
    EFI_GUID_INIT(0x6A7A5CFF, 0xE8D9, 0x4F70, 0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14);
inline constexpr EFI_GUID EFI_COMPONENT_NAME_PROTOCOL_GUID =
    EFI_GUID_INIT(0x107A772C, 0xD5E1, 0x11D4, 0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);

struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetDriverName)(EFI_COMPONENT_NAME2_PROTOCOL* This, CONST CHAR8* Language, CHAR16** DriverName);
  EFI_STATUS(EFIAPI* GetControllerName)
  (EFI_COMPONENT_NAME2_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, CONST CHAR8* Language,
   CHAR16** ControllerName);
  CONST CHAR8* SupportedLanguages;
};
static_assert(offsetof(EFI_COMPONENT_NAME2_PROTOCOL, GetControllerName) == 8);
static_assert(offsetof(EFI_COMPONENT_NAME2_PROTOCOL, SupportedLanguages) == 16);
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 24);

// The older protocol differs only in the form of its language codes.
typedef EFI_COMPONENT_NAME2_PROTOCOL EFI_COMPONENT_NAME_PROTOCOL;
