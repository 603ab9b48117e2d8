/*
 * Keeps one constant table that pairs each listed EFI_STATUS with its own spelling, and searches
 * it in both directions. The macro makes value and name from a single token, so the two cannot
 * drift apart. Both lookups scan from the top and stop at the first match, with no state beyond
 * the constants. An entry added to the table is therefore known to both directions at once.
 */
#include "emulator/base/status_names.h"

#include <iterator>

#include "emulator/base/text_format.h"

namespace zema {
namespace {

struct StatusEntry {
  EFI_STATUS status;
  const char* name;
};

// A braced entry in a macro is not a block.
// clang-format off
#define ZEMA_STATUS(name) {name, #name}
// clang-format on
constexpr StatusEntry kStatuses[] = {
    ZEMA_STATUS(EFI_SUCCESS),
    ZEMA_STATUS(EFI_LOAD_ERROR),
    ZEMA_STATUS(EFI_INVALID_PARAMETER),
    ZEMA_STATUS(EFI_UNSUPPORTED),
    ZEMA_STATUS(EFI_BAD_BUFFER_SIZE),
    ZEMA_STATUS(EFI_BUFFER_TOO_SMALL),
    ZEMA_STATUS(EFI_NOT_READY),
    ZEMA_STATUS(EFI_DEVICE_ERROR),
    ZEMA_STATUS(EFI_WRITE_PROTECTED),
    ZEMA_STATUS(EFI_OUT_OF_RESOURCES),
    ZEMA_STATUS(EFI_VOLUME_CORRUPTED),
    ZEMA_STATUS(EFI_VOLUME_FULL),
    ZEMA_STATUS(EFI_NO_MEDIA),
    ZEMA_STATUS(EFI_MEDIA_CHANGED),
    ZEMA_STATUS(EFI_NOT_FOUND),
    ZEMA_STATUS(EFI_ACCESS_DENIED),
    ZEMA_STATUS(EFI_NO_RESPONSE),
    ZEMA_STATUS(EFI_NO_MAPPING),
    ZEMA_STATUS(EFI_TIMEOUT),
    ZEMA_STATUS(EFI_NOT_STARTED),
    ZEMA_STATUS(EFI_ALREADY_STARTED),
    ZEMA_STATUS(EFI_ABORTED),
    ZEMA_STATUS(EFI_ICMP_ERROR),
    ZEMA_STATUS(EFI_TFTP_ERROR),
    ZEMA_STATUS(EFI_PROTOCOL_ERROR),
    ZEMA_STATUS(EFI_INCOMPATIBLE_VERSION),
    ZEMA_STATUS(EFI_SECURITY_VIOLATION),
    ZEMA_STATUS(EFI_CRC_ERROR),
    ZEMA_STATUS(EFI_END_OF_MEDIA),
    ZEMA_STATUS(EFI_END_OF_FILE),
    ZEMA_STATUS(EFI_INVALID_LANGUAGE),
    ZEMA_STATUS(EFI_COMPROMISED_DATA),
    ZEMA_STATUS(EFI_HTTP_ERROR),
    ZEMA_STATUS(EFI_NOT_AVAILABLE_YET),
    ZEMA_STATUS(EFI_WARN_UNKNOWN_GLYPH),
    ZEMA_STATUS(EFI_WARN_DELETE_FAILURE),
    ZEMA_STATUS(EFI_WARN_WRITE_FAILURE),
    ZEMA_STATUS(EFI_WARN_BUFFER_TOO_SMALL),
    ZEMA_STATUS(EFI_WARN_STALE_DATA),
};
#undef ZEMA_STATUS

}  // namespace

std::string StatusName(EFI_STATUS status) {
  for (const StatusEntry& entry : kStatuses) {
    if (entry.status == status) {
      return entry.name;
    }
  }
  // Sixteen zero-padded digits show a full 64-bit value: 0x50 comes out as 0x0000000000000050. The
  // cast makes the argument match %llX.
  return Format("0x%016llX", static_cast<unsigned long long>(status));
}

std::optional<EFI_STATUS> StatusOfName(std::string_view name) {
  for (const StatusEntry& entry : kStatuses) {
    // Compares the characters, case included, so the hexadecimal text StatusName falls back to
    // finds no entry here.
    if (entry.name == name) return entry.status;
  }
  return std::nullopt;
}

}  // namespace zema
