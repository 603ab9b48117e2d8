// What the VLAN driver shows outside itself: the protocol GUID that marks a controller it manages
// (installed on the controller with its record; the platform names it in traces).
#pragma once

#include "support/uefi/base.h"

inline constexpr EFI_GUID VLAN_DRIVER_ID_GUID =
    EFI_GUID_INIT(0xE4F61863, 0xFE2C, 0x4B56, 0xA8, 0xF4, 0x08, 0x51, 0x9B, 0xC4, 0x39, 0xDF);
