// The start of the worlds that run one module's host build: a quiet machine and the loaded image
// the module is started with, installed on a handle of its own. A world adds its platform
// (HII, network stack, volume) and starts the module.
#pragma once

#include "emulator/core/machine.h"
#include "support/uefi/loaded_image.h"

namespace zema::fuzzing {

struct ImageWorld {
  Machine machine{MachineOptions{.variableFile = {}, .logCalls = false}};
  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  EFI_HANDLE image = nullptr;

  ImageWorld() {
    loaded.SystemTable = machine.SystemTable();
    machine.Protocols().Install(&image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
  }
};

}  // namespace zema::fuzzing
