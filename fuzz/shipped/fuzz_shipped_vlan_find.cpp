// The steps of vlan_find (fuzz/vlan/vlan_find_steps.h) on the shipped vlan_config_driver.efi,
// started once on a machine with the network stack and restored to that start after each input
// (ReusedWorld: the machine, the stack, and the image's globals and loaded image); after the
// steps the driver is unloaded and every pool block it took must be free again.
//
// Input: consumed by FuzzedDataProvider in the order of fuzz/vlan/vlan_find_steps.h.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/common/pool_check.h"
#include "fuzz/common/reused_world.h"
#include "fuzz/shipped/shipped_image.h"
#include "fuzz/vlan/vlan_find_steps.h"
#include "fuzz/vlan/vlan_world.h"

namespace {

using zema::fuzzing::ShippedImage;

ShippedImage& Driver() {
  static auto* shipped = new ShippedImage("vlan_config_driver");
  return *shipped;
}

struct ShippedVlanWorld {
  zema::Machine machine{zema::MachineOptions{.variableFile = {}, .logCalls = false}};
  zema::HiiPlatform hii{machine};
  zema::NetworkStack net{machine};
  ShippedImage& driver = Driver();
  EFI_HANDLE image = nullptr;

  ShippedVlanWorld() {
    if (driver.Start(machine) != EFI_SUCCESS) std::abort();
    image = driver.Handle();
  }

  // Beside the machine: the stack's controllers, the image's writable sections as the start left
  // them, and the loaded image it filled in.
  struct Saved {
    zema::NetworkStack::Saved net;
    std::shared_ptr<const zema::WritableSnapshot> globals;
    EFI_LOADED_IMAGE_PROTOCOL loaded;
  };
  Saved Save() const {
    return {net.Save(), std::make_shared<const zema::WritableSnapshot>(driver.Image()), driver.Loaded()};
  }
  bool Restore(const Saved& saved) {
    saved.globals->Restore();
    driver.Loaded() = saved.loaded;
    return net.Restore(saved.net);
  }

  EFI_HII_CONFIG_ACCESS_PROTOCOL* AccessOf(EFI_HANDLE controller) {
    return zema::fuzzing::FormAccess(machine, image, controller);
  }
  void UnloadClean() {
    EFI_STATUS status = EFI_NOT_STARTED;
    ShippedImage::Run(
        machine, [&] { status = driver.Loaded().Unload != nullptr ? driver.Loaded().Unload(image) : EFI_UNSUPPORTED; });
    if (status != EFI_SUCCESS) std::abort();
    zema::fuzzing::ExpectCleanPool(machine);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* worlds = new zema::fuzzing::ReusedWorld<ShippedVlanWorld>();
  FuzzedDataProvider in(data, size);
  {
    const auto lease = worlds->Fresh();
    zema::fuzzing::vlan_find::RunSteps(*lease, in);
    lease->UnloadClean();
  }
  Driver().NoteProgress();
  return 0;
}
