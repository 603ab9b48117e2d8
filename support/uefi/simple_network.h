// EFI_SIMPLE_NETWORK_PROTOCOL and its mode data.
#pragma once

#include "base.h"

inline constexpr EFI_GUID EFI_SIMPLE_NETWORK_PROTOCOL_GUID =
    EFI_GUID_INIT(0xA19832B9, 0xAC25, 0x11D3, 0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);

#define MAX_MCAST_FILTER_CNT 16

struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};
union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  UINT8 v4[4];
  UINT8 v6[16];
};
static_assert(sizeof(EFI_MAC_ADDRESS) == 32 && sizeof(EFI_IP_ADDRESS) == 16);

enum EFI_SIMPLE_NETWORK_STATE : UINT32 {
  EfiSimpleNetworkStopped,
  EfiSimpleNetworkStarted,
  EfiSimpleNetworkInitialized,
};

struct EFI_SIMPLE_NETWORK_MODE {
  UINT32 State;
  UINT32 HwAddressSize;
  UINT32 MediaHeaderSize;
  UINT32 MaxPacketSize;
  UINT32 NvRamSize;
  UINT32 NvRamAccessSize;
  UINT32 ReceiveFilterMask;
  UINT32 ReceiveFilterSetting;
  UINT32 MaxMCastFilterCount;
  UINT32 MCastFilterCount;
  EFI_MAC_ADDRESS MCastFilter[MAX_MCAST_FILTER_CNT];
  EFI_MAC_ADDRESS CurrentAddress;
  EFI_MAC_ADDRESS BroadcastAddress;
  EFI_MAC_ADDRESS PermanentAddress;
  UINT8 IfType;
  BOOLEAN MacAddressChangeable;
  BOOLEAN MultipleTxSupported;
  BOOLEAN MediaPresentSupported;
  BOOLEAN MediaPresent;
};
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, HwAddressSize) == 4);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MCastFilter) == 40);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, CurrentAddress) == 552);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, PermanentAddress) == 616);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MediaPresent) == 652);
static_assert(sizeof(EFI_SIMPLE_NETWORK_MODE) == 656);

struct EFI_NETWORK_STATISTICS;

struct EFI_SIMPLE_NETWORK_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* Start)(EFI_SIMPLE_NETWORK_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Stop)(EFI_SIMPLE_NETWORK_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Initialize)(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN ExtraRxBufferSize, UINTN ExtraTxBufferSize);
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI* Shutdown)(EFI_SIMPLE_NETWORK_PROTOCOL* This);
  EFI_STATUS(EFIAPI* ReceiveFilters)
  (EFI_SIMPLE_NETWORK_PROTOCOL* This, UINT32 Enable, UINT32 Disable, BOOLEAN ResetMCastFilter, UINTN MCastFilterCnt,
   EFI_MAC_ADDRESS* MCastFilter);
  EFI_STATUS(EFIAPI* StationAddress)(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN Reset, EFI_MAC_ADDRESS* New);
  EFI_STATUS(EFIAPI* Statistics)
  (EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN Reset, UINTN* StatisticsSize, EFI_NETWORK_STATISTICS* StatisticsTable);
  EFI_STATUS(EFIAPI* MCastIpToMac)
  (EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN IPv6, EFI_IP_ADDRESS* IP, EFI_MAC_ADDRESS* MAC);
  EFI_STATUS(EFIAPI* NvData)
  (EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN ReadWrite, UINTN Offset, UINTN BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* GetStatus)(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINT32* InterruptStatus, VOID** TxBuf);
  EFI_STATUS(EFIAPI* Transmit)
  (EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN HeaderSize, UINTN BufferSize, VOID* Buffer, EFI_MAC_ADDRESS* SrcAddr,
   EFI_MAC_ADDRESS* DestAddr, UINT16* Protocol);
  EFI_STATUS(EFIAPI* Receive)
  (EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN* HeaderSize, UINTN* BufferSize, VOID* Buffer, EFI_MAC_ADDRESS* SrcAddr,
   EFI_MAC_ADDRESS* DestAddr, UINT16* Protocol);
  EFI_EVENT WaitForPacket;
  EFI_SIMPLE_NETWORK_MODE* Mode;
};
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Receive) == 104);
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Mode) == 120);
static_assert(sizeof(EFI_SIMPLE_NETWORK_PROTOCOL) == 128);
