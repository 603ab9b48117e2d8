// Driver model of the emulated platform: connecting drivers to controllers and stopping them.
#include <algorithm>

#include "emulator/core/machine.h"
#include "emulator/core/protocol_db.h"
#include "emulator/core/service_shim.h"

namespace zema {
namespace {

EFI_DRIVER_BINDING_PROTOCOL* BindingOf(const ProtocolDatabase& db, EFI_HANDLE handle) {
  return static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(db.InterfaceOf(handle, EFI_DRIVER_BINDING_PROTOCOL_GUID));
}

}  // namespace

EFI_STATUS ProtocolDatabase::Connect(EFI_HANDLE controller, EFI_HANDLE* driverImages,
                                     EFI_DEVICE_PATH_PROTOCOL* remaining, bool recursive) {
  if (!Valid(controller)) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_STATUS status = ConnectSingle(controller, driverImages, remaining);
  if (recursive) {
    // The children the started drivers created get their own drivers, all the way down.
    std::vector<EFI_HANDLE>& children = frames_.emplace_back(Children(controller));
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (Valid(children[i])) {
        Connect(children[i], nullptr, nullptr, true);
      }
    }
    frames_.pop_back();
  }
  return status;
}

EFI_STATUS ProtocolDatabase::ConnectSingle(EFI_HANDLE controller, EFI_HANDLE* driverImages,
                                           EFI_DEVICE_PATH_PROTOCOL* remaining) {
  std::vector<EFI_HANDLE>& candidates = frames_.emplace_back();
  // Locals that outlive a call into a driver live in frames_ (a reset may jump over this frame).
  {
    const std::vector<EFI_HANDLE> bindings = HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID);
    // The caller's drivers first, in its order; a binding is named by its handle or its image.
    for (EFI_HANDLE* image = driverImages; image != nullptr && *image != nullptr; ++image) {
      for (EFI_HANDLE binding : bindings) {
        if ((binding == *image || BindingOf(*this, binding)->ImageHandle == *image) &&
            std::find(candidates.begin(), candidates.end(), binding) == candidates.end()) {
          candidates.push_back(binding);
        }
      }
    }
    const std::size_t preferred = candidates.size();
    for (EFI_HANDLE binding : bindings) {
      if (std::find(candidates.begin(), candidates.end(), binding) == candidates.end()) {
        candidates.push_back(binding);
      }
    }
    std::stable_sort(
        candidates.begin() + static_cast<std::ptrdiff_t>(preferred), candidates.end(),
        [this](EFI_HANDLE a, EFI_HANDLE b) { return BindingOf(*this, a)->Version > BindingOf(*this, b)->Version; });
  }

  // Each round starts the first driver that supports the controller, then looks again from the
  // top: a start can change what the others support.
  bool started = false;
  bool found;
  do {
    found = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i] == nullptr) {
        continue;
      }
      EFI_DRIVER_BINDING_PROTOCOL* binding = BindingOf(*this, candidates[i]);
      if (binding == nullptr) {
        candidates[i] = nullptr;
        continue;
      }
      const auto describe = [&](TraceArgs& a) {
        a.In("ControllerHandle", TraceKind::Handle, controller)
            .In("RemainingDevicePath", TraceKind::Pointer, remaining);
      };
      if (CallInto("DriverBinding.Supported", describe, binding->Supported, binding, controller, remaining) ==
          EFI_SUCCESS) {
        candidates[i] = nullptr;
        found = true;
        if (CallInto("DriverBinding.Start", describe, binding->Start, binding, controller, remaining) == EFI_SUCCESS) {
          started = true;
        }
        break;
      }
    }
  } while (found);
  frames_.pop_back();
  return started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::Disconnect(EFI_HANDLE controller, EFI_HANDLE driverImage, EFI_HANDLE child) {
  if (!Valid(controller) || (child != nullptr && !Valid(child))) {
    return EFI_INVALID_PARAMETER;
  }
  if (driverImage != nullptr) {
    if (!Valid(driverImage)) {
      return EFI_INVALID_PARAMETER;
    }
    return DisconnectDriver(controller, driverImage, child);
  }
  std::vector<EFI_HANDLE>& drivers = frames_.emplace_back(Agents(controller, EFI_OPEN_PROTOCOL_BY_DRIVER));
  bool failed = false;
  for (std::size_t i = 0; i < drivers.size(); ++i) {
    if (EFI_ERROR(DisconnectDriver(controller, drivers[i], child))) {
      failed = true;
    }
  }
  frames_.pop_back();
  return failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::DisconnectDriver(EFI_HANDLE controller, EFI_HANDLE driverImage, EFI_HANDLE child) {
  EFI_DRIVER_BINDING_PROTOCOL* binding = BindingOf(*this, driverImage);
  if (binding == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  {
    const std::vector<EFI_HANDLE> managers = Agents(controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (std::find(managers.begin(), managers.end(), driverImage) == managers.end()) {
      return EFI_SUCCESS;  // the driver does not manage this controller: nothing to stop
    }
  }
  std::vector<EFI_HANDLE>& children = frames_.emplace_back(Children(controller, driverImage));
  const std::size_t total = children.size();
  if (child != nullptr) {
    if (std::find(children.begin(), children.end(), child) == children.end()) {
      frames_.pop_back();
      return EFI_INVALID_PARAMETER;
    }
    children.assign(1, child);
  }
  // Children first, then the controller itself once none of its children is left.
  const bool stopController = child == nullptr || total == 1;
  const auto stop = [&](UINTN count, EFI_HANDLE* handles) {
    return CallInto(
        "DriverBinding.Stop",
        [&](TraceArgs& a) {
          a.In("ControllerHandle", TraceKind::Handle, controller).In("NumberOfChildren", TraceKind::Number, count);
        },
        binding->Stop, binding, controller, count, handles);
  };
  EFI_STATUS status = EFI_SUCCESS;
  if (!children.empty()) {
    status = stop(children.size(), children.data());
  }
  if (!EFI_ERROR(status) && stopController) {
    status = stop(0, nullptr);
  }
  frames_.pop_back();
  return EFI_ERROR(status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

}  // namespace zema
