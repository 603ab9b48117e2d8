// The texts that %r prints for a status.
#pragma once

#include "uefi/base.h"

// The fixed text of a warning (0-7) or an error (top bit, code 1-35); null for any other status.
CONST CHAR8* PrintStatusText(EFI_STATUS Status);
