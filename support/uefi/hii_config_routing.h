// EFI_HII_CONFIG_ROUTING_PROTOCOL: between configuration strings and variable stores.
#pragma once

#include "device_path.h"
#include "hii.h"

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_STATUS(EFIAPI* ExtractConfig)
  (CONST EFI_HII_CONFIG_ROUTING_PROTOCOL* This, CONST CHAR16* Request, EFI_STRING* Progress, EFI_STRING* Results);
  EFI_STATUS(EFIAPI* ExportConfig)(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL* This, EFI_STRING* Results);
  EFI_STATUS(EFIAPI* RouteConfig)
  (CONST EFI_HII_CONFIG_ROUTING_PROTOCOL* This, CONST CHAR16* Configuration, EFI_STRING* Progress);
  EFI_STATUS(EFIAPI* BlockToConfig)
  (CONST EFI_HII_CONFIG_ROUTING_PROTOCOL* This, CONST CHAR16* ConfigRequest, CONST UINT8* Block, UINTN BlockSize,
   EFI_STRING* Config, EFI_STRING* Progress);
  EFI_STATUS(EFIAPI* ConfigToBlock)
  (CONST EFI_HII_CONFIG_ROUTING_PROTOCOL* This, CONST CHAR16* ConfigResp, UINT8* Block, UINTN* BlockSize,
   EFI_STRING* Progress);
  EFI_STATUS(EFIAPI* GetAltConfig)
  (CONST EFI_HII_CONFIG_ROUTING_PROTOCOL* This, CONST CHAR16* ConfigResp, CONST EFI_GUID* Guid, CONST CHAR16* Name,
   CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath, CONST UINT16* AltCfgId, EFI_STRING* AltCfgResp);
};
static_assert(offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, BlockToConfig) == 24);
static_assert(offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, ConfigToBlock) == 32);
static_assert(sizeof(EFI_HII_CONFIG_ROUTING_PROTOCOL) == 48);
