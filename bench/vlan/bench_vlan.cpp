// RefreshVlanList through the real image: entering the VLAN form of a controller with n VLANs.
// Each refresh adds n strings to the form's package list, so the form is made afresh (outside
// the timing) before every refresh: each one starts from the same list.
#include <benchmark/benchmark.h>

#include "bench/bench_main.h"

#include <cstdio>
#include <filesystem>

#include "emulator/hii_platform.h"
#include "emulator/machine.h"
#include "emulator/network_stack.h"

namespace {

constexpr EFI_QUESTION_ID kEnter = 0x3000;

void RefreshVlanList(benchmark::State& state) {
  zema::Machine machine(zema::MachineOptions{.logCalls = false});
  zema::HiiPlatform hii(machine);
  zema::NetworkStack net(machine);
  EFI_HANDLE image = nullptr;
  const std::filesystem::path path = std::filesystem::path(ZEMA_FIRMWARE_DIR) / "vlan_config_driver.efi";
  if (machine.LoadImageFile(path, &image) != EFI_SUCCESS || machine.Images().Start(image, nullptr, nullptr) != EFI_SUCCESS) {
    state.SkipWithError("vlan_config_driver.efi cannot be started: build the images");
    return;
  }
  zema::NetworkController& nic = net.AddController();
  for (std::int64_t id = 1; id <= state.range(0); ++id) {
    nic.VlanConfig()->Set(nic.VlanConfig(), static_cast<UINT16>(id), 1);
  }
  for (auto _ : state) {
    state.PauseTiming();
    machine.Protocols().Disconnect(nic.Handle(), image, nullptr);
    machine.Protocols().Connect(nic.Handle(), nullptr, nullptr, false);
    const std::vector<EFI_HANDLE> children = machine.Protocols().Children(nic.Handle(), image);
    auto* access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(
        machine.Protocols().InterfaceOf(children.at(0), EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        access->Callback(access, EFI_BROWSER_ACTION_CHANGING, kEnter, EFI_IFR_TYPE_ACTION, nullptr, &request));
  }
  machine.Images().Unload(image);
}
BENCHMARK(RefreshVlanList)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return zema::bench::RunBenchmarks(
      argc, argv, R"([{"growth": "RefreshVlanList", "from": "1", "to": "100", "max_ratio": 120}])");
}
