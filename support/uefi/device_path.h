// Device paths and the device-path utility and text protocols.
#pragma once

#include "base.h"

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

#define HARDWARE_DEVICE_PATH 0x01
#define HW_PCI_DP 0x01
#define HW_VENDOR_DP 0x04
#define ACPI_DEVICE_PATH 0x02
#define ACPI_DP 0x01
#define MESSAGING_DEVICE_PATH 0x03
#define MSG_MAC_ADDR_DP 0x0B
#define MSG_VLAN_DP 0x14
#define MSG_VENDOR_DP 0x0A
#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define END_DEVICE_PATH_TYPE 0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
#define END_DEVICE_PATH_LENGTH 4

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID =
    EFI_GUID_INIT(0x09576E91, 0x6D3F, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
inline constexpr EFI_GUID EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID =
    EFI_GUID_INIT(0x0379BE4E, 0xD706, 0x437D, 0xB0, 0x37, 0xED, 0xB8, 0x2F, 0xB7, 0x72, 0xA4);
inline constexpr EFI_GUID EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x8B843E20, 0x8132, 0x4852, 0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C);

struct EFI_DEVICE_PATH_UTILITIES_PROTOCOL {
  UINTN(EFIAPI* GetDevicePathSize)(CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* DuplicateDevicePath)(CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* AppendDevicePath)(CONST EFI_DEVICE_PATH_PROTOCOL* Src1,
                                                      CONST EFI_DEVICE_PATH_PROTOCOL* Src2);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* AppendDeviceNode)(CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                      CONST EFI_DEVICE_PATH_PROTOCOL* DeviceNode);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* AppendDevicePathInstance)(CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                              CONST EFI_DEVICE_PATH_PROTOCOL* DevicePathInstance);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* GetNextDevicePathInstance)(EFI_DEVICE_PATH_PROTOCOL** DevicePathInstance,
                                                               UINTN* DevicePathInstanceSize);
  BOOLEAN(EFIAPI* IsDevicePathMultiInstance)(CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* CreateDeviceNode)(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength);
};
static_assert(sizeof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL) == 64);
static_assert(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, AppendDeviceNode) == 24);

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  CHAR16*(EFIAPI* ConvertDeviceNodeToText)(CONST EFI_DEVICE_PATH_PROTOCOL* DeviceNode, BOOLEAN DisplayOnly,
                                           BOOLEAN AllowShortcuts);
  CHAR16*(EFIAPI* ConvertDevicePathToText)(CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath, BOOLEAN DisplayOnly,
                                           BOOLEAN AllowShortcuts);
};
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 16);
