// What tests, benchmarks and fuzz targets know of the platform settings driver's form from
// outside, stated once here and apart from the driver's own headers.
#pragma once

#include "support/uefi/uefi.h"

namespace zema::testing {

inline constexpr EFI_GUID kPlatformFormSetGuid =
    EFI_GUID_INIT(0x7235C51C, 0x0C80, 0x4CAB, 0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1);
inline constexpr EFI_GUID kPlatformPackageListGuid =
    EFI_GUID_INIT(0xD9DCC5DF, 0x4007, 0x435E, 0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2);
inline constexpr char16_t kPlatformVariableName[] = u"PlatformConfig";

}  // namespace zema::testing
