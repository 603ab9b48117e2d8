// GUIDs of the HII protocols that the module start-up locates. The protocol members are
// declared where the HII support code needs them.
#pragma once

#include "base.h"

inline constexpr EFI_GUID EFI_HII_DATABASE_PROTOCOL_GUID =
    EFI_GUID_INIT(0xEF9FC172, 0xA1B2, 0x4693, 0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42);
inline constexpr EFI_GUID EFI_HII_STRING_PROTOCOL_GUID =
    EFI_GUID_INIT(0x0FD96974, 0x23AA, 0x4CDC, 0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A);
inline constexpr EFI_GUID EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID =
    EFI_GUID_INIT(0x587E72D7, 0xCC50, 0x4F79, 0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F);
inline constexpr EFI_GUID EFI_FORM_BROWSER2_PROTOCOL_GUID =
    EFI_GUID_INIT(0xB9D4C360, 0xBCFB, 0x4F9B, 0x92, 0x98, 0x53, 0xC1, 0x36, 0x98, 0x22, 0x58);

struct EFI_HII_DATABASE_PROTOCOL;
struct EFI_HII_STRING_PROTOCOL;
struct EFI_HII_CONFIG_ROUTING_PROTOCOL;
struct EFI_FORM_BROWSER2_PROTOCOL;
