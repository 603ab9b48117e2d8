// The host build of pcd_driver started on a fresh emulated machine with given databases (and
// variables), for the PCD fuzz targets: refused with nothing left behind, or every token read,
// described and walked without leaving the databases. Every failed expectation aborts, which the fuzzer reports.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/devices/firmware_volume.h"
#include "pcd/pcd_database.h"
#include "support/startup.h"

namespace zema::fuzzing {

using Bytes = std::vector<std::uint8_t>;

struct PcdServiceInputs {
  std::optional<Bytes> peiLive;  // first handoff HOB
  std::optional<Bytes> peiFull;  // second handoff HOB
  Bytes dxe;                     // raw section
  std::vector<VariableStore::Variable> variables;  // stored before the service starts
};

inline void Expect(bool holds) {
  if (!holds) {
    std::abort();
  }
}

class PcdServiceRun {
 public:
  explicit PcdServiceRun(const PcdServiceInputs& inputs)
      : machine_(MachineOptions{.variableFile = {}, .logCalls = false}), volume_(machine_) {
    volume_.AddRawSection(PCD_DRIVER_FILE_GUID, inputs.dxe);
    HobBuilder hobs;
    if (inputs.peiLive) {
      hobs.AddGuidHob(PEI_PCD_HANDOFF_GUID, *inputs.peiLive);
      if (inputs.peiFull) {
        hobs.AddGuidHob(PEI_PCD_HANDOFF_GUID, *inputs.peiFull);
      }
    }
    machine_.InstallHobList(hobs);
    for (const VariableStore::Variable& variable : inputs.variables) {
      machine_.Variables().SetVariable(variable.name.c_str(), &variable.guid, variable.attributes,
                                       variable.data.size(), variable.data.data());
    }
    loaded_.SystemTable = machine_.SystemTable();
    loaded_.DeviceHandle = volume_.Handle();
    EFI_HANDLE image = nullptr;
    machine_.Protocols().Install(&image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_);
    HobListCache = nullptr;  // the last run's machine is gone
    status_ = ImageEntry(image, machine_.SystemTable());
    if (status_ != EFI_SUCCESS) {
      // A refusal installs nothing and keeps nothing.
      Expect(machine_.Protocols().HandlesWith(PCD_SERVICE_PROTOCOL_GUID).empty());
      Expect(machine_.Pool().LiveCount() == 0);
    }
  }

  ~PcdServiceRun() {
    machine_.Pool().CheckGuards();
    Expect(machine_.Pool().Faults().empty());
  }

  EFI_STATUS Status() const { return status_; }
  Machine& GetMachine() { return machine_; }

  // Reads (a VPD value only as its address: it lies in platform memory the input names at will),
  // describes and enumerates every token; the walks must end and name only tokens.
  void ReadEveryToken() {
    for (UINTN token = 0; token <= PcdState.TotalTokenCount + 1; token++) {
      const bool vpd =
          IsTokenNumber(token) && (ReadTokenWord(IsPeiToken(token), token) & TOKEN_KIND_MASK) == TOKEN_KIND_VPD;
      if (!vpd) {
        PcdGet8(token);
        PcdGet16(token);
        PcdGet32(token);
        PcdGet64(token);
      }
      PcdGetPtr(token);
      PcdGetSize(token);
      EFI_PCD_INFO info{};
      if (PcdGetInfo(token, &info) == EFI_SUCCESS && info.PcdName != nullptr) {
        machine_.BootServices()->FreePool(info.PcdName);
      }
    }
    UINTN token = 0;
    for (UINTN steps = 0; PcdGetNextToken(nullptr, &token) == EFI_SUCCESS; steps++) {
      Expect(steps <= PcdState.TotalTokenCount);
      Expect(token != 0 && token <= PcdState.TotalTokenCount);
    }
    const EFI_GUID* space = nullptr;
    while (PcdGetNextTokenSpace(&space) == EFI_SUCCESS) {
      UINTN keyed = 0;
      for (UINTN steps = 0; PcdGetNextToken(space, &keyed) == EFI_SUCCESS; steps++) {
        if (steps > PcdState.TotalTokenCount) {
          break;  // a map may repeat a number, and the walk then cycles as its algorithm says
        }
      }
    }
  }

 private:
  Machine machine_;
  FirmwareVolume volume_;
  EFI_LOADED_IMAGE_PROTOCOL loaded_{};
  EFI_STATUS status_ = EFI_NOT_STARTED;
};

}  // namespace zema::fuzzing
