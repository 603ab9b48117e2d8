// Configuration routing of the emulated platform: BlockToConfig and ConfigToBlock over the
// <ConfigRequest> and <ConfigResp> syntax of the standard, and EFI_HII_CONFIG_ROUTING_PROTOCOL.
//
// ExtractConfig, ExportConfig, RouteConfig and GetAltConfig reach drivers' configuration access
// protocols and are not emulated yet: they answer EFI_UNSUPPORTED.
#pragma once

#include <cstdint>
#include <string>

#include "support/uefi/uefi.h"

namespace zema {

class Machine;

class ConfigRouting {
 public:
  explicit ConfigRouting(Machine& machine);

  // The result of BlockToConfig is pool memory owned by `caller`'s image.
  EFI_STATUS BlockToConfig(const CHAR16* request, const UINT8* block, UINTN blockSize, EFI_STRING* config,
                           EFI_STRING* progress, const void* caller);
  EFI_STATUS ConfigToBlock(const CHAR16* response, UINT8* block, UINTN* blockSize, EFI_STRING* progress);

  EFI_HII_CONFIG_ROUTING_PROTOCOL* Protocol() { return &record_.api; }
  static ConfigRouting& From(const EFI_HII_CONFIG_ROUTING_PROTOCOL* api);

 private:
  struct Record {
    EFI_HII_CONFIG_ROUTING_PROTOCOL api;
    std::uint32_t signature;
    ConfigRouting* owner;
  };

  Machine& machine_;
  Record record_;
};

// Where the elements behind a <ConfigHdr> begin (at its "&", or the terminator), or null when
// `text` does not start with GUID=<32 hex>&NAME=<hex, 4 per unit>&PATH=<hex, 2 per byte>.
const CHAR16* SkipConfigHeader(const CHAR16* text);
// The VALUE digits of `width` bytes: lower-case hex, the last byte first.
std::u16string ValueDigits(const UINT8* bytes, std::size_t width);
// Writes the "&OFFSET=..&WIDTH=..&VALUE=.." elements at `at` into block: the elements that fit
// are written, *blockSize becomes the size all of them need (EFI_BUFFER_TOO_SMALL when that
// is more than it was). On a malformed element, EFI_INVALID_PARAMETER with progress at its '&'.
EFI_STATUS ApplyConfigElements(const CHAR16* at, UINT8* block, UINTN* blockSize, EFI_STRING* progress);

}  // namespace zema
