// BuildHealthForm through the real image: opening the full list with n drivers that are each
// healthy as a whole, so the table holds n records. Every build adds two strings per record to
// the manager's package list, so the form is closed (outside the timing) before each open: the
// close restores the shipped strings, and each build starts from the same list.
#include <benchmark/benchmark.h>

#include "bench/bench_main.h"
#include "bench/shipped_image.h"

#include <memory>
#include <string>
#include <vector>

#include "emulator/base/guid.h"
#include "emulator/core/machine.h"
#include "emulator/devices/driver_health_driver.h"
#include "emulator/hii/hii_platform.h"

namespace {

constexpr EFI_QUESTION_ID kListQuestion = 1;
constexpr EFI_GUID kHealthPackageList =
    EFI_GUID_INIT(0xEBF8ED7C, 0x0DD1, 0x4787, 0x84, 0xF1, 0xF4, 0x8D, 0x53, 0x7D, 0xCA, 0xCF);

void BuildHealthForm(benchmark::State& state) {
  // The table grows by one reallocation per record, so the bytes allocated grow with the square
  // of the records: the pool's fills would add that much work of the emulator's own to the
  // module's copying. Without them an allocation costs what it does on a release firmware.
  zema::Machine machine(zema::MachineOptions{.logCalls = false, .fillPool = false});
  zema::HiiPlatform hii(machine);
  std::vector<std::unique_ptr<zema::DriverHealthDriver>> drivers;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    drivers.push_back(
        std::make_unique<zema::DriverHealthDriver>(machine, u"Driver " + std::u16string(1, u'A' + i % 26)));
  }
  if (zema::bench::StartShippedImage(machine, "health_manager_driver.efi", state) == nullptr) return;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
  for (EFI_HII_HANDLE list : hii.Database().Handles()) {
    if (zema::SameGuid(hii.Database().Find(list)->guid, kHealthPackageList)) {
      access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(
          machine.Protocols().InterfaceOf(hii.Database().Find(list)->driver, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
    }
  }
  if (access == nullptr) {
    state.SkipWithError("the manager registered no package list");
    return;
  }
  EFI_IFR_TYPE_VALUE value{};
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  for (auto _ : state) {
    state.PauseTiming();
    access->Callback(access, EFI_BROWSER_ACTION_FORM_CLOSE, kListQuestion, EFI_IFR_TYPE_ACTION, &value, &request);
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        access->Callback(access, EFI_BROWSER_ACTION_FORM_OPEN, kListQuestion, EFI_IFR_TYPE_ACTION, &value, &request));
  }
  access->Callback(access, EFI_BROWSER_ACTION_FORM_CLOSE, kListQuestion, EFI_IFR_TYPE_ACTION, &value, &request);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// A build of 1000 records takes milliseconds: the shared default time would give a repetition
// only a few builds, and the median of the growth pair would follow the machine's noise.
BENCHMARK(BuildHealthForm)->Arg(10)->Arg(1000)->MinTime(0.25)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return zema::bench::RunBenchmarks(argc, argv,
                                    R"([{"growth": "BuildHealthForm", "from": "10", "to": "1000", "max_ratio": 120}])");
}
