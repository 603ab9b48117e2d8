// The VLAN driver (host build) on the emulated network stack, with the controller's Find
// scripted by the input between the form's actions (fuzz/vlan/vlan_find_steps.h); after the
// unload every pool block must be free again.
//
// Input: consumed by FuzzedDataProvider in the order of fuzz/vlan/vlan_find_steps.h.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>

#include "emulator/core/machine.h"
#include "emulator/devices/network_stack.h"
#include "emulator/hii/hii_platform.h"
#include "emulator/hii/ifr_parser.h"
#include "fuzz/common/form_statements.h"
#include "fuzz/common/reused_world.h"
#include "fuzz/vlan/vlan_find_steps.h"
#include "fuzz/vlan/vlan_world.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static auto* worlds = new zema::fuzzing::ReusedWorld<zema::fuzzing::VlanWorld>();
  const auto lease = worlds->Fresh();
  zema::fuzzing::VlanWorld& w = *lease;
  zema::fuzzing::vlan_find::RunSteps(w, in);
  w.UnloadClean();
  return 0;
}
