// RefreshVlanList through the real image: entering the VLAN form of a controller with n VLANs.
// Each refresh adds n strings to the form's package list, so the form is made afresh (outside
// the timing) before every refresh: each one starts from the same list.
#include <benchmark/benchmark.h>

#include "bench/bench_main.h"
#include "bench/shipped_image.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "emulator/core/machine.h"
#include "emulator/devices/network_stack.h"
#include "emulator/hii/hii_platform.h"
#include "machine/browser_screen.h"
#include "machine/platform.h"
#include "tests/vlan/vlan_constants.h"

namespace {

constexpr EFI_QUESTION_ID kEnter = zema::testing::kVlanEnterQuestion;

void RefreshVlanList(benchmark::State& state) {
  zema::Machine machine(zema::MachineOptions{.logCalls = false});
  zema::HiiPlatform hii(machine);
  zema::NetworkStack net(machine);
  const EFI_HANDLE image = zema::bench::StartShippedImage(machine, "vlan_config_driver.efi", state);
  if (image == nullptr) return;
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

// VLANs added one after another in one boot, through the setup screen's keys as a person or a
// script adds them: the first controller's VLAN form, then per VLAN its ID, a priority and "Add
// VLAN". Every add refreshes the list (each refresh adds strings that stay), so the machine is
// booted afresh, outside the timing, for each run.
void VlanAdds(benchmark::State& state) {
  const auto adds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    zema::BootedPlatform machine({.firmware = ZEMA_FIRMWARE_DIR});
    if (!machine.Boot()) {
      state.SkipWithError("the machine did not boot: build the images");
      return;
    }
    zema::BrowserScreen screen(machine.GetMachine(), machine.Hii());
    for (const char* key : {"Down", "Down", "Enter", "Enter"}) screen.Press(key);
    state.ResumeTiming();
    for (int id = 1; id <= adds; ++id) {
      for (const std::string& key :
           {"Text:" + std::to_string(id), std::string("Enter"), std::string("Down"), std::string("Text:3"),
            std::string("Enter"), std::string("Down"), std::string("Enter"), std::string("Up"), std::string("Up")}) {
        screen.Press(key);
      }
    }
    state.PauseTiming();
    // Every add must be kept (the controller's variable counts them), else the keys measured
    // something else.
    const zema::VariableStore::Variable* kept =
        machine.GetMachine().Variables().Find(u"525400123456", zema::VLAN_STORE_VARIABLE_GUID);
    zema::VLAN_STORE_HEADER header{};
    if (kept != nullptr && kept->data.size() >= sizeof header) std::memcpy(&header, kept->data.data(), sizeof header);
    if (header.Count != adds) {
      state.SkipWithError("the VLANs added are not all kept");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * adds);
}
BENCHMARK(VlanAdds)->Arg(100)->Arg(200)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zema::bench::RunBenchmarks(argc, argv, R"([
    {"growth": "RefreshVlanList", "from": "1", "to": "100", "max_ratio": 120},
    {"growth": "VlanAdds", "from": "100", "to": "200", "max_ratio": 4.5}
  ])");
}
