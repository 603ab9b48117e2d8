// The token-space and vendor GUIDs of the test token files, for tests, benchmarks and fuzz
// targets of the PCD service.
#pragma once

#include "support/uefi/uefi.h"

namespace zema::testing {

inline constexpr const char* kSpaceGuidText = "5C7A1E2D-3B4F-4A6C-8D9E-0F1A2B3C4D5E";
inline constexpr EFI_GUID kSpaceGuid =
    EFI_GUID_INIT(0x5C7A1E2D, 0x3B4F, 0x4A6C, 0x8D, 0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E);
inline constexpr const char* kVendorGuidText = "9E8D7C6B-5A49-4837-A625-1403F2E1D0C9";
inline constexpr EFI_GUID kVendorGuid =
    EFI_GUID_INIT(0x9E8D7C6B, 0x5A49, 0x4837, 0xA6, 0x25, 0x14, 0x03, 0xF2, 0xE1, 0xD0, 0xC9);

}  // namespace zema::testing
