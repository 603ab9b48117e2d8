#include "platform_layer.h"

namespace {

// PLACEHOLDER: a configuration-routing protocol whose members all answer EFI_UNSUPPORTED. The form
// drivers only locate it at entry, and no check calls it yet; it is replaced by a working router
// once a check routes configuration through it. The slots follow the standard's order.
struct ROUTING_PLACEHOLDER {
  EFI_STATUS(EFIAPI* ExtractConfig)
  (CONST ROUTING_PLACEHOLDER* This, CONST CHAR16* Request, CHAR16** Progress, CHAR16** Results);
  EFI_STATUS(EFIAPI* ExportConfig)(CONST ROUTING_PLACEHOLDER* This, CHAR16** Results);
  EFI_STATUS(EFIAPI* RouteConfig)(CONST ROUTING_PLACEHOLDER* This, CONST CHAR16* Configuration, CHAR16** Progress);
  EFI_STATUS(EFIAPI* BlockToConfig)
  (CONST ROUTING_PLACEHOLDER* This, CONST CHAR16* ConfigRequest, CONST UINT8* Block, UINTN BlockSize, CHAR16** Config,
   CHAR16** Progress);
  EFI_STATUS(EFIAPI* ConfigToBlock)
  (CONST ROUTING_PLACEHOLDER* This, CONST CHAR16* ConfigResp, UINT8* Block, UINTN* BlockSize, CHAR16** Progress);
  EFI_STATUS(EFIAPI* GetAltConfig)
  (CONST ROUTING_PLACEHOLDER* This, CONST CHAR16* ConfigResp, CONST EFI_GUID* Guid, CONST CHAR16* Name,
   CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath, CONST UINT16* AltCfgId, CHAR16** AltCfgResp);
};
static_assert(sizeof(ROUTING_PLACEHOLDER) == 48 && offsetof(ROUTING_PLACEHOLDER, GetAltConfig) == 40);

EFI_STATUS EFIAPI PlaceholderExtract(CONST ROUTING_PLACEHOLDER*, CONST CHAR16*, CHAR16**, CHAR16**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PlaceholderExport(CONST ROUTING_PLACEHOLDER*, CHAR16**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PlaceholderRoute(CONST ROUTING_PLACEHOLDER*, CONST CHAR16*, CHAR16**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PlaceholderBlockToConfig(CONST ROUTING_PLACEHOLDER*, CONST CHAR16*, CONST UINT8*, UINTN, CHAR16**,
                                           CHAR16**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PlaceholderConfigToBlock(CONST ROUTING_PLACEHOLDER*, CONST CHAR16*, UINT8*, UINTN*, CHAR16**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PlaceholderAltConfig(CONST ROUTING_PLACEHOLDER*, CONST CHAR16*, CONST EFI_GUID*, CONST CHAR16*,
                                       CONST EFI_DEVICE_PATH_PROTOCOL*, CONST UINT16*, CHAR16**) {
  return EFI_UNSUPPORTED;
}

extern const ROUTING_PLACEHOLDER RoutingPlaceholder;

}  // namespace

EFI_STATUS InstallPlatformLayer(EFI_BOOT_SERVICES* BootServices) {
  EFI_HANDLE Handle = nullptr;
  return BootServices->InstallProtocolInterface(&Handle, &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                const_cast<ROUTING_PLACEHOLDER*>(&RoutingPlaceholder));
}

namespace {

const ROUTING_PLACEHOLDER RoutingPlaceholder = {
    .ExtractConfig = PlaceholderExtract,
    .ExportConfig = PlaceholderExport,
    .RouteConfig = PlaceholderRoute,
    .BlockToConfig = PlaceholderBlockToConfig,
    .ConfigToBlock = PlaceholderConfigToBlock,
    .GetAltConfig = PlaceholderAltConfig,
};

}  // namespace
