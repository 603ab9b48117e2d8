// The list of the services the platform answers with NotEmulated.
#include <algorithm>

#include "emulator/core/service_shim.h"

namespace zema {
namespace {

std::vector<std::string_view>& Listed() {
  static std::vector<std::string_view> services;
  return services;
}

}  // namespace

const std::vector<std::string_view>& NotEmulatedServices() { return Listed(); }

bool ListNotEmulated(std::string_view service) {
  std::vector<std::string_view>& services = Listed();
  if (std::find(services.begin(), services.end(), service) == services.end()) services.push_back(service);
  return true;
}

}  // namespace zema
