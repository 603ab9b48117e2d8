// The host build of the VLAN driver started on a fresh emulated machine with the network stack,
// for the VLAN fuzz targets (built once and restored per input: ReusedWorld); the form access of
// a controller the driver manages.
#pragma once

#include <cstdlib>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/devices/network_stack.h"
#include "emulator/hii/hii_platform.h"
#include "fuzz/common/image_world.h"
#include "fuzz/common/pool_check.h"
#include "support/startup.h"

namespace zema::fuzzing {

// The configuration access of the form child that the driver `image` made for a controller, or null.
inline EFI_HII_CONFIG_ACCESS_PROTOCOL* FormAccess(Machine& machine, EFI_HANDLE image, EFI_HANDLE controller) {
  const std::vector<EFI_HANDLE> children = machine.Protocols().Children(controller, image);
  if (children.empty()) return nullptr;
  return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(
      machine.Protocols().InterfaceOf(children[0], EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
}

struct VlanWorld : ImageWorld {
  HiiPlatform hii{machine};
  NetworkStack net{machine};

  VlanWorld() {
    // The last input's machine is gone, and with it what the module located there.
    HobListCache = nullptr;
    FormBrowserApi = nullptr;
    if (ImageEntry(image, machine.SystemTable()) != EFI_SUCCESS) std::abort();
  }

  // Beside the machine: the stack's controllers, and the loaded image the driver filled in.
  struct Saved {
    NetworkStack::Saved net;
    EFI_LOADED_IMAGE_PROTOCOL loaded;
  };
  Saved Save() const { return {net.Save(), loaded}; }
  bool Restore(const Saved& saved) {
    loaded = saved.loaded;
    return net.Restore(saved.net);
  }

  // The configuration access of the controller's form child, or null.
  EFI_HII_CONFIG_ACCESS_PROTOCOL* AccessOf(EFI_HANDLE controller) { return FormAccess(machine, image, controller); }

  // The driver unloaded, and every pool block it took given back.
  void UnloadClean() {
    if (loaded.Unload == nullptr || loaded.Unload(image) != EFI_SUCCESS) std::abort();
    ExpectCleanPool(machine);
  }
};

}  // namespace zema::fuzzing
