// The stored resolution preference: the "PlatformConfig" variable and its 8-byte record.
#pragma once

#include "support/uefi/uefi.h"

inline constexpr EFI_GUID PLATFORM_SETTINGS_FORMSET_GUID =
    EFI_GUID_INIT(0x7235C51C, 0x0C80, 0x4CAB, 0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1);
inline constexpr CHAR16 PLATFORM_CONFIG_NAME[] = u"PlatformConfig";
inline constexpr UINT32 PLATFORM_CONFIG_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct PLATFORM_CONFIG {
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
};
static_assert(sizeof(PLATFORM_CONFIG) == 8 && offsetof(PLATFORM_CONFIG, VerticalResolution) == 4);

// Flags of LoadPlatformConfig.
inline constexpr UINT64 PLATFORM_CONFIG_HAS_RESOLUTION = 1ULL << 0;
inline constexpr UINT64 PLATFORM_CONFIG_EXTRA_DATA = 1ULL << 63;

// Reads the stored record; a shorter one is zero-filled (no HAS_RESOLUTION), a longer one cut to
// 8 bytes (EXTRA_DATA). On failure Config and Flags are left as they were.
EFI_STATUS LoadPlatformConfig(PLATFORM_CONFIG* Config, UINT64* Flags);
// Writes the 8-byte record non-volatile; the status of SetVariable.
EFI_STATUS SavePlatformConfig(CONST PLATFORM_CONFIG* Config);
