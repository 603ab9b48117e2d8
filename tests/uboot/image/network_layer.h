// A network controller for the VLAN driver to bind to, which this core does not have: a handle
// with a device path ending in a MAC node, a simple-network protocol whose mode data carries the
// address (the driver reads nothing else of it) and a VLAN configuration protocol over a small
// table, whose Find calls are counted.
#pragma once

#include "support/uefi/uefi.h"

// The controller's address, and its text as the VLAN driver writes it into the form's help.
inline constexpr UINT8 NETWORK_MAC[6] = {0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF};
inline constexpr UINTN NETWORK_MAC_TEXT_CHARS = 2 * sizeof(NETWORK_MAC) + 1;

EFI_STATUS InstallNetworkController(EFI_BOOT_SERVICES* BootServices, EFI_HANDLE* Controller);
// Adds a VLAN to the table as the protocol's Set would.
EFI_STATUS NetworkSetVlan(UINT16 VlanId, UINT8 Priority);
UINTN NetworkFindCalls();
// NETWORK_MAC in upper-case hex digits, NUL-terminated (NETWORK_MAC_TEXT_CHARS).
VOID NetworkMacText(CHAR16* Text);
