// GUID comparison and text for the emulator's tables and reports.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "emulator/base/text_format.h"
#include "support/uefi/base.h"

namespace zema {

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Byte order, for ordered containers.
struct GuidLess {
  bool operator()(const EFI_GUID& a, const EFI_GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// Registry form: 12345678-1234-1234-1234-123456789ABC.
inline std::string GuidText(const EFI_GUID& g) {
  return Format("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

// The GUID of a text in the registry form (either case); none for another text.
std::optional<EFI_GUID> GuidOfText(std::string_view text);

}  // namespace zema
