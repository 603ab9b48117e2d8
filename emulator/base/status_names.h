// Names of EFI_STATUS values for reports, logs and test messages.
#pragma once

#include <string>

#include "support/uefi/base.h"

namespace zema {

// "EFI_NOT_FOUND" for a known status, otherwise the value in hexadecimal.
std::string StatusName(EFI_STATUS status);

}  // namespace zema
