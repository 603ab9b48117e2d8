// The driver health manager: its health table, the form built from it and the form's callbacks.
#pragma once

#include "support/uefi/uefi.h"

struct HEALTH_RECORD {
  EFI_DRIVER_HEALTH_PROTOCOL* DriverHealth;
  EFI_HANDLE DriverHandle;
  EFI_HANDLE ControllerHandle;                 // null: the driver as a whole
  EFI_HANDLE ChildHandle;                      // null: the controller itself
  EFI_DRIVER_HEALTH_HII_MESSAGE* MessageList;  // owned by the table
  EFI_HII_HANDLE FormHiiHandle;
  EFI_DRIVER_HEALTH_STATUS HealthStatus;
};
static_assert(sizeof(HEALTH_RECORD) == 56 && offsetof(HEALTH_RECORD, HealthStatus) == 48);

extern HEALTH_RECORD* HealthRecords;
extern UINTN HealthRecordCount;
extern EFI_HII_HANDLE ManagerHiiHandle;

// Asks one driver about one (controller, child) pair and records the answer: the error of the
// query; EFI_ABORTED when the driver as a whole is healthy (recorded, its controllers not to be
// asked); else success.
EFI_STATUS AddHealthRecord(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle);
// Discards the table and asks every driver with the health protocol again.
VOID CollectHealthRecords();
// Frees every record's message list and the table.
VOID DiscardHealthRecords();

// Rebuilds the table and the list section of the full list or of the configuration-only form;
// when the section cannot be replaced the table is left empty.
VOID BuildHealthForm(BOOLEAN ConfigurationOnly);
// In an exported package list of Size bytes, the GUID of the first formset opcode whose class
// GUIDs (no more than the opcode holds) include the driver-health class; FALSE when none.
BOOLEAN FindHealthClassFormSet(CONST UINT8* List, UINTN Size, EFI_GUID* FormSetId);
// The text of the handle's device path, new; null when there is none.
CHAR16* DevicePathText(EFI_HANDLE Handle);

extern const EFI_HII_CONFIG_ACCESS_PROTOCOL ManagerConfigAccess;
