// The steps of vlan_find (fuzz/vlan/vlan_find_steps.h) on the shipped vlan_config_driver.efi,
// started afresh per input on its own machine with the network stack; after the steps the
// driver is unloaded and every pool block it took must be free again.
//
// Input: consumed by FuzzedDataProvider in the order of fuzz/vlan/vlan_find_steps.h.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/common/pool_check.h"
#include "fuzz/shipped/shipped_image.h"
#include "fuzz/vlan/vlan_find_steps.h"
#include "fuzz/vlan/vlan_world.h"

namespace {

using zema::fuzzing::ShippedImage;

struct ShippedVlanWorld {
  zema::Machine machine{zema::MachineOptions{.variableFile = {}, .logCalls = false}};
  zema::HiiPlatform hii{machine};
  zema::NetworkStack net{machine};
  ShippedImage& driver;
  EFI_HANDLE image = nullptr;

  explicit ShippedVlanWorld(ShippedImage& shipped) : driver(shipped) {
    if (driver.Start(machine) != EFI_SUCCESS) std::abort();
    image = driver.Handle();
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL* AccessOf(EFI_HANDLE controller) {
    return zema::fuzzing::FormAccess(machine, image, controller);
  }
  void UnloadClean() {
    EFI_STATUS status = EFI_NOT_STARTED;
    ShippedImage::Run(machine, [&] {
      status = driver.Loaded().Unload != nullptr ? driver.Loaded().Unload(image) : EFI_UNSUPPORTED;
    });
    if (status != EFI_SUCCESS) std::abort();
    zema::fuzzing::ExpectCleanPool(machine);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* shipped = new ShippedImage("vlan_config_driver");
  FuzzedDataProvider in(data, size);
  auto w = std::make_unique<ShippedVlanWorld>(*shipped);
  zema::fuzzing::vlan_find::RunSteps(*w, in);
  w->UnloadClean();
  shipped->NoteProgress();
  return 0;
}
