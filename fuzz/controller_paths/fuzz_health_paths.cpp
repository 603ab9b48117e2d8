// Controllers and children whose device paths are another driver's, as the input gives them
// (fuzz/common/open_path.h), in the answers of a driver the health manager (host build) lists:
// without names, their lines are the texts of their paths. The manager builds both forms, acts on
// the lines the input picks (repair, reconnect) and closes them; every walk over a path stays
// within the platform's limit, and afterwards every pool block the build made is gone again.
//
// Input: 2 bytes n (little-endian), n bytes of the controller's path, 2 bytes m and m bytes of
// the child's path, then the rest consumed by FuzzedDataProvider in the order of the code below.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "emulator/core/machine.h"
#include "emulator/devices/driver_health_driver.h"
#include "emulator/hii/hii_platform.h"
#include "fuzz/common/open_path.h"
#include "fuzz/common/reused_world.h"
#include "fuzz/health/health_platform.h"

namespace {

// The next length-prefixed part of the input.
std::vector<std::uint8_t> Part(const std::uint8_t*& data, std::size_t& size) {
  if (size < 2) return zema::fuzzing::OpenPath(nullptr, 0);
  const std::size_t length = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  std::vector<std::uint8_t> path = zema::fuzzing::OpenPath(data + 2, length);
  data += 2 + length;
  size -= 2 + length;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* platforms = new zema::fuzzing::ReusedWorld<zema::fuzzing::HealthPlatform>();
  const auto lease = platforms->Fresh();
  zema::fuzzing::HealthPlatform& p = *lease;
  const std::size_t pool = p.machine.Pool().LiveCount();
  std::vector<std::uint8_t> controllerPath = Part(data, size);
  std::vector<std::uint8_t> childPath = Part(data, size);
  FuzzedDataProvider in(data, size);
  {
    zema::DriverHealthDriver driver(p.machine, u"Path Driver", zema::DriverHealthDriver::Names::None);
    const EFI_HANDLE controller = driver.AddController(std::move(controllerPath));
    const EFI_HANDLE child = in.ConsumeBool() ? driver.AddController(std::move(childPath)) : nullptr;
    const auto status = [&] { return static_cast<EFI_DRIVER_HEALTH_STATUS>(in.ConsumeIntegralInRange(0, 6)); };
    driver.SetDriverStatus(status());
    driver.SetStatus(controller, nullptr, status());
    if (child != nullptr) driver.SetStatus(controller, child, status());
    zema::fuzzing::HealthCallback(EFI_BROWSER_ACTION_FORM_OPEN, 2);
    zema::fuzzing::HealthCallback(EFI_BROWSER_ACTION_FORM_OPEN, 1);
    for (int a = in.ConsumeIntegralInRange(0, 3); a > 0; a--) {
      const auto question = in.ConsumeIntegral<EFI_QUESTION_ID>();
      p.machine.RunGuarded([&] { zema::fuzzing::HealthCallback(EFI_BROWSER_ACTION_CHANGED, question); });
    }
    zema::fuzzing::HealthCallback(EFI_BROWSER_ACTION_FORM_CLOSE, 1);
  }
  p.machine.Pool().CheckGuards();
  if (p.machine.Pool().LiveCount() != pool || !p.machine.Pool().Faults().empty() || !p.machine.Faults().empty()) {
    std::fprintf(stderr, "%s%s", p.machine.Pool().LeakReport().c_str(), p.machine.Pool().FaultReport().c_str());
    std::abort();
  }
  return 0;
}
