// The emulated configuration router and its EFIAPI shims.
#include "emulator/hii/config_routing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"

namespace zema {
namespace {

constexpr std::uint32_t kRoutingSignature = 0x52494948;  // "HIIR"

int HexValue(CHAR16 c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool StartsWith(const CHAR16* text, std::u16string_view prefix) {
  for (std::size_t i = 0; i < prefix.size(); i++) {
    if (text[i] != prefix[i]) {  // a terminator in text differs from every prefix unit
      return false;
    }
  }
  return true;
}

// Hex digits from `text` up to the next '&' or terminator.
std::size_t HexRun(const CHAR16* text) {
  std::size_t n = 0;
  while (HexValue(text[n]) >= 0) {
    n++;
  }
  return n;
}

// "<name>=<hex number>" at `at` (which points past the '&'); the number at most 64 bits.
std::optional<std::uint64_t> NumberElement(const CHAR16*& at, std::u16string_view name) {
  if (!StartsWith(at, name)) {
    return std::nullopt;
  }
  const CHAR16* digits = at + name.size();
  const std::size_t n = HexRun(digits);
  // Leading zeros are fine; the value must fit in 64 bits and end at '&' or the terminator.
  std::size_t first = 0;
  while (first < n && digits[first] == u'0') first++;
  if (n == 0 || n - first > 16 || (digits[n] != u'&' && digits[n] != 0)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (std::size_t i = first; i < n; i++) {
    value = (value << 4) | static_cast<std::uint64_t>(HexValue(digits[i]));
  }
  at = digits + n;
  return value;
}

}  // namespace

const CHAR16* SkipConfigHeader(const CHAR16* text) {
  if (text == nullptr || !StartsWith(text, u"GUID=")) {
    return nullptr;
  }
  const CHAR16* at = text + 5;
  if (HexRun(at) != 32) {
    return nullptr;
  }
  at += 32;
  if (!StartsWith(at, u"&NAME=")) {
    return nullptr;
  }
  at += 6;
  const std::size_t name = HexRun(at);
  if (name % 4 != 0) {
    return nullptr;
  }
  at += name;
  if (!StartsWith(at, u"&PATH=")) {
    return nullptr;
  }
  at += 6;
  const std::size_t path = HexRun(at);
  if (path % 2 != 0) {
    return nullptr;
  }
  at += path;
  return *at == u'&' || *at == 0 ? at : nullptr;
}

ConfigRouting& ConfigRouting::From(const EFI_HII_CONFIG_ROUTING_PROTOCOL* api) {
  const auto* record = reinterpret_cast<const Record*>(api);
  if (api == nullptr || record->signature != kRoutingSignature) {
    std::fprintf(stderr, "configuration routing called through a pointer that is not its protocol\n");
    std::abort();
  }
  return *record->owner;
}

EFI_STATUS ConfigRouting::BlockToConfig(const CHAR16* request, const UINT8* block, UINTN blockSize, EFI_STRING* config,
                                        EFI_STRING* progress, const void* caller) {
  if (progress == nullptr || config == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *config = nullptr;
  *progress = const_cast<EFI_STRING>(request);
  if (request == nullptr || block == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const CHAR16* at = SkipConfigHeader(request);
  if (at == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string out(request, at);
  // Each element: &OFFSET=<n>&WIDTH=<n>; progress names the '&' of an element that fails.
  while (*at != 0) {
    const CHAR16* element = at;
    *progress = const_cast<EFI_STRING>(element);
    at++;
    const std::optional<std::uint64_t> offset = NumberElement(at, u"OFFSET=");
    if (!offset || *at != u'&') {
      return EFI_INVALID_PARAMETER;
    }
    at++;
    const std::optional<std::uint64_t> width = NumberElement(at, u"WIDTH=");
    if (!width) {
      return EFI_INVALID_PARAMETER;
    }
    if (*width == 0) {
      return EFI_INVALID_PARAMETER;
    }
    // The bytes named must lie within the block.
    if (*offset > blockSize || *width > blockSize - *offset) {
      return EFI_DEVICE_ERROR;
    }
    out.append(element, at);
    out += u"&VALUE=";
    out += ValueDigits(block + *offset, *width);
  }
  void* buffer = nullptr;
  const std::size_t bytes = (out.size() + 1) * sizeof(CHAR16);
  if (EFI_ERROR(machine_.Pool().Allocate(EfiBootServicesData, bytes, caller, &buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(buffer, out.c_str(), bytes);
  *config = static_cast<EFI_STRING>(buffer);
  *progress = const_cast<EFI_STRING>(at);
  return EFI_SUCCESS;
}

std::u16string ValueDigits(const UINT8* bytes, std::size_t width) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  // Sized once: a store's value is hundreds of digits, which appends would reallocate for.
  std::u16string out(2 * width, u'0');
  // The value is the number the bytes hold: the last byte's digits first.
  for (std::size_t i = 0; i < width; i++) {
    const std::uint8_t byte = bytes[width - 1 - i];
    out[2 * i] = kDigits[byte >> 4];
    out[2 * i + 1] = kDigits[byte & 15];
  }
  return out;
}

EFI_STATUS ApplyConfigElements(const CHAR16* at, UINT8* block, UINTN* blockSize, EFI_STRING* progress) {
  // Elements: &OFFSET=<n>&WIDTH=<n>&VALUE=<hex>. Those that fit are written; the size needed
  // for all is reported.
  std::uint64_t needed = 0;
  while (*at != 0) {
    *progress = const_cast<EFI_STRING>(at);
    if (*at != u'&') {
      return EFI_INVALID_PARAMETER;
    }
    at++;
    const std::optional<std::uint64_t> offset = NumberElement(at, u"OFFSET=");
    if (!offset || *at != u'&') {
      return EFI_INVALID_PARAMETER;
    }
    at++;
    const std::optional<std::uint64_t> width = NumberElement(at, u"WIDTH=");
    if (!width || *width == 0 || *at != u'&' || !StartsWith(at + 1, u"VALUE=")) {
      return EFI_INVALID_PARAMETER;
    }
    at += 7;
    const std::size_t digits = HexRun(at);
    // The value holds at most two digits per byte of its width, and its bytes end within 64 bits.
    if (digits == 0 || (digits + 1) / 2 > *width || (at[digits] != u'&' && at[digits] != 0) ||
        *width > ~std::uint64_t{0} - *offset) {
      return EFI_INVALID_PARAMETER;
    }
    const std::uint64_t end = *offset + *width;
    needed = end > needed ? end : needed;
    if (end <= *blockSize) {
      // The digits form a number: the last two are the first byte.
      for (std::uint64_t i = 0; i < *width; i++) {
        const std::uint64_t low = 2 * i;
        UINT8 byte = 0;
        if (low < digits) byte = static_cast<UINT8>(HexValue(at[digits - 1 - low]));
        if (low + 1 < digits) byte |= static_cast<UINT8>(HexValue(at[digits - 2 - low]) << 4);
        block[*offset + i] = byte;
      }
    }
    at += digits;
  }
  *progress = const_cast<EFI_STRING>(at);
  if (needed > *blockSize) {
    *blockSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *blockSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS ConfigRouting::ConfigToBlock(const CHAR16* response, UINT8* block, UINTN* blockSize, EFI_STRING* progress) {
  if (progress == nullptr || blockSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *progress = const_cast<EFI_STRING>(response);
  if (response == nullptr || (block == nullptr && *blockSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const CHAR16* at = SkipConfigHeader(response);
  if (at == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return ApplyConfigElements(at, block, blockSize, progress);
}

// ---- EFIAPI shims ------------------------------------------------------------------------------
namespace {

using K = TraceKind;

EFI_STATUS EFIAPI RouteExtractConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL*, CONST CHAR16* Request,
                                     EFI_STRING* Progress, EFI_STRING* Results) {
  return Serve(
      "ExtractConfig", TPL_NOTIFY,
      [&](TraceArgs& a) { a.In("Request", K::Text16, Request).Out("Results", K::Text16, Results); },
      [&](Machine&) {
        if (Progress != nullptr) *Progress = nullptr;
        if (Results != nullptr) *Results = nullptr;
        return EFI_UNSUPPORTED;
      });
}

EFI_STATUS EFIAPI RouteExportConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL*, EFI_STRING* Results) {
  return Serve(
      "ExportConfig", TPL_NOTIFY, [&](TraceArgs& a) { a.Out("Results", K::Text16, Results); },
      [&](Machine&) {
        if (Results != nullptr) *Results = nullptr;
        return EFI_UNSUPPORTED;
      });
}

EFI_STATUS EFIAPI RouteRouteConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL*, CONST CHAR16* Configuration,
                                   EFI_STRING* Progress) {
  return Serve(
      "RouteConfig", TPL_NOTIFY, [&](TraceArgs& a) { a.In("Configuration", K::Text16, Configuration); },
      [&](Machine&) {
        if (Progress != nullptr) *Progress = const_cast<EFI_STRING>(Configuration);
        return EFI_UNSUPPORTED;
      });
}

EFI_STATUS EFIAPI RouteBlockToConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL* This, CONST CHAR16* ConfigRequest,
                                     CONST UINT8* Block, UINTN BlockSize, EFI_STRING* Config, EFI_STRING* Progress) {
  const void* caller = __builtin_return_address(0);
  return Serve(
      "BlockToConfig", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("ConfigRequest", K::Text16, ConfigRequest).In("BlockSize", K::Number, BlockSize);
        a.Out("Config", K::Text16, Config);
      },
      [&](Machine&) {
        return ConfigRouting::From(This).BlockToConfig(ConfigRequest, Block, BlockSize, Config, Progress, caller);
      });
}

EFI_STATUS EFIAPI RouteConfigToBlock(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL* This, CONST CHAR16* ConfigResp,
                                     UINT8* Block, UINTN* BlockSize, EFI_STRING* Progress) {
  return Serve(
      "ConfigToBlock", TPL_NOTIFY,
      [&](TraceArgs& a) { a.In("ConfigResp", K::Text16, ConfigResp).InOut("BlockSize", K::Number, BlockSize); },
      [&](Machine&) { return ConfigRouting::From(This).ConfigToBlock(ConfigResp, Block, BlockSize, Progress); });
}

EFI_STATUS EFIAPI RouteGetAltConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL*, CONST CHAR16*, CONST EFI_GUID* Guid,
                                    CONST CHAR16* Name, CONST EFI_DEVICE_PATH_PROTOCOL*, CONST UINT16*,
                                    EFI_STRING* AltCfgResp) {
  return Serve(
      "GetAltConfig", TPL_NOTIFY, [&](TraceArgs& a) { a.In("Guid", K::Guid, Guid).In("Name", K::Text16, Name); },
      [&](Machine&) {
        if (AltCfgResp != nullptr) *AltCfgResp = nullptr;
        return EFI_UNSUPPORTED;
      });
}

const EFI_HII_CONFIG_ROUTING_PROTOCOL kRoutingTemplate = {
    .ExtractConfig = RouteExtractConfig,
    .ExportConfig = RouteExportConfig,
    .RouteConfig = RouteRouteConfig,
    .BlockToConfig = RouteBlockToConfig,
    .ConfigToBlock = RouteConfigToBlock,
    .GetAltConfig = RouteGetAltConfig,
};

}  // namespace

ConfigRouting::ConfigRouting(Machine& machine)
    : machine_(machine), record_{kRoutingTemplate, kRoutingSignature, this} {}

}  // namespace zema
