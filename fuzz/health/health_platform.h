// The host build of the health manager started once on an emulated machine for a whole fuzz run
// and restored to that start before each input (ReusedWorld), and its form callbacks as the
// browser makes them.
#pragma once

#include <cstdlib>

#include "emulator/core/machine.h"
#include "emulator/hii/hii_platform.h"
#include "fuzz/common/image_world.h"
#include "health/health.h"
#include "support/startup.h"

namespace zema::fuzzing {

struct HealthPlatform : ImageWorld {
  HiiPlatform hii{machine};

  HealthPlatform() {
    if (ImageEntry(image, machine.SystemTable()) != EFI_SUCCESS || ManagerHiiHandle == nullptr) std::abort();
  }

  // Beside the machine (ReusedWorld): the loaded image the manager filled in.
  EFI_LOADED_IMAGE_PROTOCOL Save() const { return loaded; }
  bool Restore(const EFI_LOADED_IMAGE_PROTOCOL& saved) {
    loaded = saved;
    return true;
  }
};

inline void HealthCallback(EFI_BROWSER_ACTION action, EFI_QUESTION_ID question) {
  EFI_IFR_TYPE_VALUE value{};
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ManagerConfigAccess.Callback(&ManagerConfigAccess, action, question, EFI_IFR_TYPE_ACTION, &value, &request);
}

}  // namespace zema::fuzzing
