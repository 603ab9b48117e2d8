// PCD protocols: the PI standard's keyed protocol and information protocol, and the platform's
// own service protocols with plain and keyed access, each in its slot order.
#pragma once

#include "base.h"

inline constexpr EFI_GUID PCD_SERVICE_PROTOCOL_GUID =
    EFI_GUID_INIT(0x11B34006, 0xD85B, 0x4D0A, 0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7);
inline constexpr EFI_GUID EFI_PCD_PROTOCOL_GUID =
    EFI_GUID_INIT(0x13A3F0F6, 0x264A, 0x3EF0, 0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34);
inline constexpr EFI_GUID PCD_SERVICE_INFO_PROTOCOL_GUID =
    EFI_GUID_INIT(0x5BE40F57, 0xFA68, 0x4610, 0xBB, 0xBF, 0xE9, 0xC5, 0xFC, 0xDA, 0xD3, 0x65);
inline constexpr EFI_GUID EFI_GET_PCD_INFO_PROTOCOL_GUID =
    EFI_GUID_INIT(0xFD0F4478, 0x0EFD, 0x461D, 0xBA, 0x2D, 0xE5, 0x8C, 0x45, 0xFD, 0x5F, 0x5E);

enum EFI_PCD_TYPE : UINT32 {
  EFI_PCD_TYPE_8 = 0,
  EFI_PCD_TYPE_16 = 1,
  EFI_PCD_TYPE_32 = 2,
  EFI_PCD_TYPE_64 = 3,
  EFI_PCD_TYPE_BOOL = 4,
  EFI_PCD_TYPE_PTR = 5,
};

struct EFI_PCD_INFO {
  EFI_PCD_TYPE PcdType;
  UINTN PcdSize;
  CHAR8* PcdName;
};
static_assert(sizeof(EFI_PCD_INFO) == 24 && offsetof(EFI_PCD_INFO, PcdSize) == 8 &&
              offsetof(EFI_PCD_INFO, PcdName) == 16);

typedef VOID(EFIAPI* EFI_PCD_PROTOCOL_CALLBACK)(CONST EFI_GUID* Guid, UINTN CallBackToken, VOID* TokenData,
                                                UINTN TokenDataSize);

typedef VOID(EFIAPI* PCD_SET_SKU)(UINTN SkuId);
typedef UINT8(EFIAPI* PCD_GET8)(UINTN TokenNumber);
typedef UINT16(EFIAPI* PCD_GET16)(UINTN TokenNumber);
typedef UINT32(EFIAPI* PCD_GET32)(UINTN TokenNumber);
typedef UINT64(EFIAPI* PCD_GET64)(UINTN TokenNumber);
typedef VOID*(EFIAPI* PCD_GET_PTR)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI* PCD_GET_BOOL)(UINTN TokenNumber);
typedef UINTN(EFIAPI* PCD_GET_SIZE)(UINTN TokenNumber);
typedef UINT8(EFIAPI* PCD_GET8_KEYED)(CONST EFI_GUID* Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI* PCD_GET16_KEYED)(CONST EFI_GUID* Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI* PCD_GET32_KEYED)(CONST EFI_GUID* Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI* PCD_GET64_KEYED)(CONST EFI_GUID* Guid, UINTN TokenNumber);
typedef VOID*(EFIAPI* PCD_GET_PTR_KEYED)(CONST EFI_GUID* Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI* PCD_GET_BOOL_KEYED)(CONST EFI_GUID* Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI* PCD_GET_SIZE_KEYED)(CONST EFI_GUID* Guid, UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI* PCD_SET8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI* PCD_SET16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI* PCD_SET32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI* PCD_SET64)(UINTN TokenNumber, UINT64 Value);
typedef EFI_STATUS(EFIAPI* PCD_SET_PTR)(UINTN TokenNumber, UINTN* SizeOfBuffer, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* PCD_SET_BOOL)(UINTN TokenNumber, BOOLEAN Value);
typedef EFI_STATUS(EFIAPI* PCD_SET8_KEYED)(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI* PCD_SET16_KEYED)(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI* PCD_SET32_KEYED)(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI* PCD_SET64_KEYED)(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT64 Value);
typedef EFI_STATUS(EFIAPI* PCD_SET_PTR_KEYED)(CONST EFI_GUID* Guid, UINTN TokenNumber, UINTN* SizeOfBuffer,
                                              VOID* Buffer);
typedef EFI_STATUS(EFIAPI* PCD_SET_BOOL_KEYED)(CONST EFI_GUID* Guid, UINTN TokenNumber, BOOLEAN Value);
typedef EFI_STATUS(EFIAPI* PCD_CALLBACK_ON_SET)(CONST EFI_GUID* Guid, UINTN TokenNumber,
                                                EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
typedef EFI_STATUS(EFIAPI* PCD_CANCEL_CALLBACK)(CONST EFI_GUID* Guid, UINTN TokenNumber,
                                                EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
typedef EFI_STATUS(EFIAPI* PCD_GET_NEXT_TOKEN)(CONST EFI_GUID* Guid, UINTN* TokenNumber);
typedef EFI_STATUS(EFIAPI* PCD_GET_NEXT_TOKEN_SPACE)(CONST EFI_GUID** Guid);
typedef EFI_STATUS(EFIAPI* PCD_GET_INFO)(UINTN TokenNumber, EFI_PCD_INFO* PcdInfo);
typedef EFI_STATUS(EFIAPI* PCD_GET_INFO_KEYED)(CONST EFI_GUID* Guid, UINTN TokenNumber, EFI_PCD_INFO* PcdInfo);
typedef UINTN(EFIAPI* PCD_GET_SKU)();

struct PCD_SERVICE_PROTOCOL {
  PCD_SET_SKU SetSku;
  PCD_GET8 Get8;
  PCD_GET16 Get16;
  PCD_GET32 Get32;
  PCD_GET64 Get64;
  PCD_GET_PTR GetPtr;
  PCD_GET_BOOL GetBool;
  PCD_GET_SIZE GetSize;
  PCD_GET8_KEYED Get8Keyed;
  PCD_GET16_KEYED Get16Keyed;
  PCD_GET32_KEYED Get32Keyed;
  PCD_GET64_KEYED Get64Keyed;
  PCD_GET_PTR_KEYED GetPtrKeyed;
  PCD_GET_BOOL_KEYED GetBoolKeyed;
  PCD_GET_SIZE_KEYED GetSizeKeyed;
  PCD_SET8 Set8;
  PCD_SET16 Set16;
  PCD_SET32 Set32;
  PCD_SET64 Set64;
  PCD_SET_PTR SetPtr;
  PCD_SET_BOOL SetBool;
  PCD_SET8_KEYED Set8Keyed;
  PCD_SET16_KEYED Set16Keyed;
  PCD_SET32_KEYED Set32Keyed;
  PCD_SET64_KEYED Set64Keyed;
  PCD_SET_PTR_KEYED SetPtrKeyed;
  PCD_SET_BOOL_KEYED SetBoolKeyed;
  PCD_CALLBACK_ON_SET CallbackOnSet;
  PCD_CANCEL_CALLBACK CancelCallback;
  PCD_GET_NEXT_TOKEN GetNextToken;
  PCD_GET_NEXT_TOKEN_SPACE GetNextTokenSpace;
};
static_assert(sizeof(PCD_SERVICE_PROTOCOL) == 31 * 8);
static_assert(offsetof(PCD_SERVICE_PROTOCOL, Get8) == 1 * 8 && offsetof(PCD_SERVICE_PROTOCOL, GetSize) == 7 * 8);
static_assert(offsetof(PCD_SERVICE_PROTOCOL, Get8Keyed) == 8 * 8 &&
              offsetof(PCD_SERVICE_PROTOCOL, GetSizeKeyed) == 14 * 8);
static_assert(offsetof(PCD_SERVICE_PROTOCOL, Set8) == 15 * 8 && offsetof(PCD_SERVICE_PROTOCOL, Set32) == 17 * 8 &&
              offsetof(PCD_SERVICE_PROTOCOL, SetBool) == 20 * 8);
static_assert(offsetof(PCD_SERVICE_PROTOCOL, Set8Keyed) == 21 * 8 &&
              offsetof(PCD_SERVICE_PROTOCOL, SetBoolKeyed) == 26 * 8);
static_assert(offsetof(PCD_SERVICE_PROTOCOL, CallbackOnSet) == 27 * 8 &&
              offsetof(PCD_SERVICE_PROTOCOL, CancelCallback) == 28 * 8 &&
              offsetof(PCD_SERVICE_PROTOCOL, GetNextToken) == 29 * 8 &&
              offsetof(PCD_SERVICE_PROTOCOL, GetNextTokenSpace) == 30 * 8);

struct EFI_PCD_PROTOCOL {
  PCD_SET_SKU SetSku;
  PCD_GET8_KEYED Get8;
  PCD_GET16_KEYED Get16;
  PCD_GET32_KEYED Get32;
  PCD_GET64_KEYED Get64;
  PCD_GET_PTR_KEYED GetPtr;
  PCD_GET_BOOL_KEYED GetBool;
  PCD_GET_SIZE_KEYED GetSize;
  PCD_SET8_KEYED Set8;
  PCD_SET16_KEYED Set16;
  PCD_SET32_KEYED Set32;
  PCD_SET64_KEYED Set64;
  PCD_SET_PTR_KEYED SetPtr;
  PCD_SET_BOOL_KEYED SetBool;
  PCD_CALLBACK_ON_SET CallbackOnSet;
  PCD_CANCEL_CALLBACK CancelCallback;
  PCD_GET_NEXT_TOKEN GetNextToken;
  PCD_GET_NEXT_TOKEN_SPACE GetNextTokenSpace;
};
static_assert(sizeof(EFI_PCD_PROTOCOL) == 18 * 8);
static_assert(offsetof(EFI_PCD_PROTOCOL, Get8) == 1 * 8 && offsetof(EFI_PCD_PROTOCOL, GetSize) == 7 * 8 &&
              offsetof(EFI_PCD_PROTOCOL, Set8) == 8 * 8 && offsetof(EFI_PCD_PROTOCOL, SetBool) == 13 * 8 &&
              offsetof(EFI_PCD_PROTOCOL, CallbackOnSet) == 14 * 8 &&
              offsetof(EFI_PCD_PROTOCOL, GetNextTokenSpace) == 17 * 8);

struct PCD_SERVICE_INFO_PROTOCOL {
  PCD_GET_INFO GetInfo;
  PCD_GET_INFO_KEYED GetInfoKeyed;
  PCD_GET_SKU GetSku;
};
static_assert(sizeof(PCD_SERVICE_INFO_PROTOCOL) == 24 && offsetof(PCD_SERVICE_INFO_PROTOCOL, GetSku) == 16);

struct EFI_GET_PCD_INFO_PROTOCOL {
  PCD_GET_INFO_KEYED GetInfo;
  PCD_GET_SKU GetSku;
};
static_assert(sizeof(EFI_GET_PCD_INFO_PROTOCOL) == 16 && offsetof(EFI_GET_PCD_INFO_PROTOCOL, GetSku) == 8);
