// ACPI firmware ACPI control structure (FACS): the fields the S3 resume path reads.
#pragma once

#include "base.h"

#define EFI_ACPI_FACS_SIGNATURE 0x53434146U  // "FACS"
#define EFI_ACPI_FACS_64BIT_WAKE_SUPPORTED_F 0x00000002U
#define EFI_ACPI_OSPM_64BIT_WAKE_F 0x00000001U

struct EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE {
  UINT32 Signature;
  UINT32 Length;
  UINT32 HardwareSignature;
  UINT32 FirmwareWakingVector;
  UINT32 GlobalLock;
  UINT32 Flags;
  UINT64 XFirmwareWakingVector;
  UINT8 Version;
  UINT8 Reserved0[3];
  UINT32 OspmFlags;
  UINT8 Reserved1[24];
};
static_assert(offsetof(EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE, FirmwareWakingVector) == 12 &&
              offsetof(EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE, Flags) == 20 &&
              offsetof(EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE, XFirmwareWakingVector) == 24 &&
              offsetof(EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE, Version) == 32 &&
              offsetof(EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE, OspmFlags) == 36 &&
              sizeof(EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE) == 64);
