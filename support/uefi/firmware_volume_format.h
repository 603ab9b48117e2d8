// Firmware volumes (PI standard): the volume header with its block map, the extended header,
// the block attributes, and the file system GUIDs of the two firmware file systems.
#pragma once

#include "base.h"

inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID =
    EFI_GUID_INIT(0x8C8CE578, 0x8A3D, 0x4F1C, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3);
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID =
    EFI_GUID_INIT(0x5473C07A, 0x3DCB, 0x4DCA, 0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A);

typedef UINT32 EFI_FVB_ATTRIBUTES_2;

#define EFI_FVB2_READ_DISABLED_CAP 0x00000001U
#define EFI_FVB2_READ_ENABLED_CAP 0x00000002U
#define EFI_FVB2_READ_STATUS 0x00000004U
#define EFI_FVB2_WRITE_DISABLED_CAP 0x00000008U
#define EFI_FVB2_WRITE_ENABLED_CAP 0x00000010U
#define EFI_FVB2_WRITE_STATUS 0x00000020U
#define EFI_FVB2_LOCK_CAP 0x00000040U
#define EFI_FVB2_LOCK_STATUS 0x00000080U
#define EFI_FVB2_STICKY_WRITE 0x00000200U
#define EFI_FVB2_MEMORY_MAPPED 0x00000400U
#define EFI_FVB2_ERASE_POLARITY 0x00000800U
#define EFI_FVB2_READ_LOCK_CAP 0x00001000U
#define EFI_FVB2_READ_LOCK_STATUS 0x00002000U
#define EFI_FVB2_WRITE_LOCK_CAP 0x00004000U
#define EFI_FVB2_WRITE_LOCK_STATUS 0x00008000U
// The volume's alignment: 2 to the power of this field (bits 16-20).
#define EFI_FVB2_ALIGNMENT 0x001F0000U
#define EFI_FVB2_ALIGNMENT_SHIFT 16
#define EFI_FVB2_WEAK_ALIGNMENT 0x80000000U

#define EFI_FVH_SIGNATURE 0x4856465FU  // "_FVH"
#define EFI_FVH_REVISION 0x02

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

// The block map runs from BlockMap to an entry of zeros; HeaderLength counts it whole.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16 &&
              offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32 &&
              offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40 &&
              offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 44 &&
              offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48 &&
              offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50 &&
              offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52 &&
              offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55 &&
              offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56);

struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20 &&
              offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize) == 16);
