// Status texts of the print engine's %r conversion, indexed by warning value and error code.
#include "print_status_text.h"

namespace {

constexpr CONST CHAR8* WARNING_TEXTS[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Warning File System",
    "Warning Reset Required",
};
static_assert(sizeof(WARNING_TEXTS) / sizeof(WARNING_TEXTS[0]) == 8);

// Entry 0 stands for code 0, which has no text.
constexpr CONST CHAR8* ERROR_TEXTS[] = {
    nullptr,
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
    "IP Address Conflict",
    "HTTP Error",
};
static_assert(sizeof(ERROR_TEXTS) / sizeof(ERROR_TEXTS[0]) == 36);

template <typename T, UINTN N>
constexpr UINTN CountOf(T (&)[N]) {
  return N;
}

}  // namespace

CONST CHAR8* PrintStatusText(EFI_STATUS Status) {
  if ((Status & EFI_ERROR_BIT) != 0) {
    EFI_STATUS Code = Status & ~EFI_ERROR_BIT;
    return Code < CountOf(ERROR_TEXTS) ? ERROR_TEXTS[Code] : nullptr;
  }
  return Status < CountOf(WARNING_TEXTS) ? WARNING_TEXTS[Status] : nullptr;
}
