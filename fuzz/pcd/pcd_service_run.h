// The host build of pcd_driver started with given databases (and variables) on an emulated
// machine restored to its first state, for the PCD fuzz targets: refused with nothing left
// behind, or every token read, described and walked without leaving the databases. Every failed
// expectation aborts, which the fuzzer reports.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/devices/firmware_volume.h"
#include "fuzz/common/image_world.h"
#include "fuzz/common/reused_world.h"
#include "pcd/pcd_database.h"
#include "support/startup.h"

namespace zema::fuzzing {

using Bytes = std::vector<std::uint8_t>;

struct PcdServiceInputs {
  std::optional<Bytes> peiLive;                    // first handoff HOB
  std::optional<Bytes> peiFull;                    // second handoff HOB
  Bytes dxe;                                       // raw section
  std::vector<VariableStore::Variable> variables;  // stored before the service starts
};

// The databases of a pcd_database input: 2 bytes n (little-endian), n bytes of PEI database
// (none when n is 0), then the DXE section; nothing for an input not worth a run.
inline std::optional<PcdServiceInputs> DatabaseInputs(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  const std::size_t peiSize = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  if (peiSize > 0xFF00) return std::nullopt;
  PcdServiceInputs inputs;
  inputs.dxe.assign(data + 2 + peiSize, data + size);
  if (peiSize != 0) {
    inputs.peiLive.emplace(data + 2, data + 2 + peiSize);
    inputs.peiFull = inputs.peiLive;
  }
  // A huge zero fill is a valid database, but one allocation of it would only measure the host.
  if (inputs.dxe.size() >= sizeof(PCD_DB_HEADER)) {
    std::uint32_t imageLength, zeroFill;
    std::memcpy(&imageLength, inputs.dxe.data() + offsetof(PCD_DB_HEADER, ImageLength), 4);
    std::memcpy(&zeroFill, inputs.dxe.data() + offsetof(PCD_DB_HEADER, ZeroFillLength), 4);
    if (std::uint64_t{imageLength} + zeroFill > (16u << 20)) return std::nullopt;
  }
  return inputs;
}

inline void Expect(bool holds) {
  if (!holds) {
    std::abort();
  }
}

// The machine and volume the service starts on, with the image handle it gets: built once and
// restored before each run (ReusedWorld).
struct PcdWorld : ImageWorld {
  FirmwareVolume volume{machine};

  PcdWorld() { loaded.DeviceHandle = volume.Handle(); }
  struct Saved {
    FirmwareVolume::Saved volume;
    EFI_LOADED_IMAGE_PROTOCOL loaded;
  };
  Saved Save() const { return {volume.Save(), loaded}; }
  bool Restore(const Saved& saved) {
    volume.Restore(saved.volume);
    loaded = saved.loaded;
    return true;
  }
};

class PcdServiceRun {
 public:
  explicit PcdServiceRun(const PcdServiceInputs& inputs)
      : lease_(Worlds().Fresh()), world_(*lease_), machine_(world_.machine) {
    world_.volume.AddRawSection(PCD_DRIVER_FILE_GUID, inputs.dxe);
    HobBuilder hobs;
    if (inputs.peiLive) {
      hobs.AddGuidHob(PEI_PCD_HANDOFF_GUID, *inputs.peiLive);
      if (inputs.peiFull) {
        hobs.AddGuidHob(PEI_PCD_HANDOFF_GUID, *inputs.peiFull);
      }
    }
    machine_.InstallHobList(hobs);
    for (const VariableStore::Variable& variable : inputs.variables) {
      machine_.Variables().SetVariable(variable.name.c_str(), &variable.guid, variable.attributes, variable.data.size(),
                                       variable.data.data());
    }
    HobListCache = nullptr;  // the last run's list is gone
    status_ = ImageEntry(world_.image, machine_.SystemTable());
    if (status_ != EFI_SUCCESS) {
      // A refusal installs nothing and keeps nothing.
      Expect(machine_.Protocols().HandlesWith(PCD_SERVICE_PROTOCOL_GUID).empty());
      Expect(machine_.LeaksSince(Worlds().Snapshot()).empty());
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

  // The one world of the process, which the shipped image's runs share (one machine is current).
  static ReusedWorld<PcdWorld>& Worlds() {
    static auto* worlds = new ReusedWorld<PcdWorld>();
    return *worlds;
  }

 private:
  ReusedWorld<PcdWorld>::Lease lease_;  // restored when the run ends, after the checks below
  PcdWorld& world_;
  Machine& machine_;
  EFI_STATUS status_ = EFI_NOT_STARTED;
};

}  // namespace zema::fuzzing
