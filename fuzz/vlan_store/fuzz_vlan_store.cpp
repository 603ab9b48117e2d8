// Any bytes as a stored VLAN list: refused with a reason, or a list of valid VLANs whose encoding
// has the input's size and decodes back to the same list.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "emulator/devices/network_stack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::string problem;
  const std::optional<zema::VlanList> vlans = zema::DecodeVlanStore(input, &problem);
  if (!vlans) {
    if (problem.empty()) std::abort();
    return 0;
  }
  for (const auto& [id, priority] : *vlans) {
    if (id > MAX_VLAN_ID || priority > MAX_VLAN_PRIORITY) std::abort();
  }
  const std::vector<std::uint8_t> encoded = zema::EncodeVlanStore(*vlans);
  if (encoded.size() != size) std::abort();
  std::string again;
  if (zema::DecodeVlanStore(encoded, &again) != vlans) std::abort();
  return 0;
}
