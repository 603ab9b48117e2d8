// Installs and withdraws the HII platform's protocols.
#include "emulator/hii/hii_platform.h"

#include <cstdio>
#include <cstdlib>

#include "emulator/base/status_names.h"
#include "emulator/core/machine.h"

namespace zema {
namespace {

std::vector<std::pair<const EFI_GUID*, void*>> Interfaces(HiiPlatform& platform) {
  return {
      {&EFI_HII_DATABASE_PROTOCOL_GUID, platform.Database().Protocol()},
      {&EFI_HII_STRING_PROTOCOL_GUID, platform.Strings().Protocol()},
      {&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, platform.Routing().Protocol()},
      {&EFI_FORM_BROWSER2_PROTOCOL_GUID, platform.Browser().Protocol()},
      {&EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, platform.DevicePaths().Utilities()},
      {&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, platform.DevicePaths().ToText()},
  };
}

}  // namespace

HiiPlatform::HiiPlatform(Machine& machine) : machine_(machine), strings_(database_), routing_(machine) {
  const EFI_STATUS status = machine_.Protocols().InstallMultiple(&handle_, Interfaces(*this));
  if (EFI_ERROR(status)) {
    // A second platform on one machine is a mistake of the test or runner that made it.
    std::fprintf(stderr, "HII platform could not install its protocols: %s\n", StatusName(status).c_str());
    std::abort();
  }
}

HiiPlatform::~HiiPlatform() { machine_.Protocols().UninstallMultiple(handle_, Interfaces(*this)); }

}  // namespace zema
