// Names of EFI_STATUS values for reports, logs and test messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/uefi/base.h"

namespace zema {

// "EFI_NOT_FOUND" for a known status, otherwise the value in hexadecimal.
std::string StatusName(EFI_STATUS status);
// The status of a name StatusName gives ("EFI_DEVICE_ERROR"); none for another text.
std::optional<EFI_STATUS> StatusOfName(std::string_view name);

}  // namespace zema
