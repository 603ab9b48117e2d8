// The one table of GUIDs the platform knows by name, for traces, reports and the runner's listings.
#pragma once

#include <span>
#include <string>

#include "support/uefi/base.h"

namespace zema {

struct GuidName {
  const EFI_GUID* guid;
  const char* name;  // the name of its definition
};

// Every known GUID: protocols, PPIs, configuration tables, formsets, variables and files.
std::span<const GuidName> KnownGuids();
// The definition's name, or nullptr for a GUID the table does not hold.
const char* FindGuidName(const EFI_GUID& guid);
// The name when known, otherwise the registry form.
std::string GuidDisplay(const EFI_GUID& guid);
// A protocol by the name of its definition less "_GUID" (EFI_PCD_PROTOCOL), else its GUID.
std::string ProtocolText(const EFI_GUID& guid);

}  // namespace zema
