// EFI_HII_DATABASE_PROTOCOL.
#pragma once

#include "hii.h"

typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;
#define EFI_HII_DATABASE_NOTIFY_NEW_PACK 0x01
#define EFI_HII_DATABASE_NOTIFY_REMOVE_PACK 0x02
#define EFI_HII_DATABASE_NOTIFY_EXPORT_PACK 0x04
#define EFI_HII_DATABASE_NOTIFY_ADD_PACK 0x08

struct EFI_HII_DATABASE_PROTOCOL;
struct EFI_HII_KEYBOARD_LAYOUT;

typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_NOTIFY)(UINT8 PackageType, CONST EFI_GUID* PackageGuid,
                                                    CONST EFI_HII_PACKAGE_HEADER* Package, EFI_HII_HANDLE Handle,
                                                    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

struct EFI_HII_DATABASE_PROTOCOL {
  EFI_STATUS(EFIAPI* NewPackageList)(CONST EFI_HII_DATABASE_PROTOCOL* This,
                                     CONST EFI_HII_PACKAGE_LIST_HEADER* PackageList, EFI_HANDLE DriverHandle,
                                     EFI_HII_HANDLE* Handle);
  EFI_STATUS(EFIAPI* RemovePackageList)(CONST EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle);
  EFI_STATUS(EFIAPI* UpdatePackageList)(CONST EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle,
                                        CONST EFI_HII_PACKAGE_LIST_HEADER* PackageList);
  EFI_STATUS(EFIAPI* ListPackageLists)(CONST EFI_HII_DATABASE_PROTOCOL* This, UINT8 PackageType,
                                       CONST EFI_GUID* PackageGuid, UINTN* HandleBufferLength,
                                       EFI_HII_HANDLE* Handle);
  EFI_STATUS(EFIAPI* ExportPackageLists)(CONST EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle,
                                         UINTN* BufferSize, EFI_HII_PACKAGE_LIST_HEADER* Buffer);
  EFI_STATUS(EFIAPI* RegisterPackageNotify)(CONST EFI_HII_DATABASE_PROTOCOL* This, UINT8 PackageType,
                                            CONST EFI_GUID* PackageGuid, EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                            EFI_HII_DATABASE_NOTIFY_TYPE NotifyType, EFI_HANDLE* NotifyHandle);
  EFI_STATUS(EFIAPI* UnregisterPackageNotify)(CONST EFI_HII_DATABASE_PROTOCOL* This, EFI_HANDLE NotificationHandle);
  EFI_STATUS(EFIAPI* FindKeyboardLayouts)(CONST EFI_HII_DATABASE_PROTOCOL* This, UINT16* KeyGuidBufferLength,
                                          EFI_GUID* KeyGuidBuffer);
  EFI_STATUS(EFIAPI* GetKeyboardLayout)(CONST EFI_HII_DATABASE_PROTOCOL* This, CONST EFI_GUID* KeyGuid,
                                        UINT16* KeyboardLayoutLength, EFI_HII_KEYBOARD_LAYOUT* KeyboardLayout);
  EFI_STATUS(EFIAPI* SetKeyboardLayout)(CONST EFI_HII_DATABASE_PROTOCOL* This, CONST EFI_GUID* KeyGuid);
  EFI_STATUS(EFIAPI* GetPackageListHandle)(CONST EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE PackageListHandle,
                                           EFI_HANDLE* DriverHandle);
};
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, UpdatePackageList) == 16);
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, ExportPackageLists) == 32);
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, GetPackageListHandle) == 80);
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 88);
