// GUIDs the emulated platform defines for itself, here so that the GUID names (guid_names.cpp)
// know them without reading the parts that use them.
#pragma once

#include "support/uefi/base.h"

namespace zema {

// The network stack's stored VLAN lists (network_stack.h).
constexpr EFI_GUID VLAN_STORE_VARIABLE_GUID =
    EFI_GUID_INIT(0xF81723D2, 0xDEF4, 0x419F, 0xBE, 0xFA, 0x89, 0x58, 0xFD, 0x12, 0x82, 0x69);

}  // namespace zema
