// Drivers chosen by the input answer the health manager (host build; the steps are in
// fuzz/health/health_form_steps.h); every pool block it or the drivers allocated must be gone
// again afterwards.
//
// Input: consumed by FuzzedDataProvider in the order of fuzz/health/health_form_steps.h.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "emulator/core/machine.h"
#include "emulator/devices/driver_health_driver.h"
#include "emulator/hii/hii_platform.h"
#include "fuzz/common/reused_world.h"
#include "fuzz/health/health_form_steps.h"
#include "fuzz/health/health_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* platforms = new zema::fuzzing::ReusedWorld<zema::fuzzing::HealthPlatform>();
  const auto lease = platforms->Fresh();
  zema::fuzzing::HealthPlatform& p = *lease;
  const std::size_t pool = p.machine.Pool().LiveCount();
  FuzzedDataProvider in(data, size);
  zema::fuzzing::health_form::RunSteps(p.machine, ManagerHiiHandle, zema::fuzzing::HealthCallback, in);
  // The table and the message lists went with the close; the strings the builds made with the reset.
  if (p.machine.Pool().LiveCount() != pool || !p.machine.Pool().Faults().empty()) {
    std::fprintf(stderr, "%s%s", p.machine.Pool().LeakReport().c_str(), p.machine.Pool().FaultReport().c_str());
    std::abort();
  }
  return 0;
}
