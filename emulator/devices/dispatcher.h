// The dispatch of firmware files as a PI core does it: each file's dependency expression is
// evaluated against what is installed, the files whose expressions hold are started in volume
// order, and everything is evaluated again after each start until nothing more can run. A file
// that never runs is reported with what it still waits for. The DXE side reads its files through
// EFI_FIRMWARE_VOLUME2_PROTOCOL, as a driver would; the pre-memory core reads the volume's walk.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/devices/depex.h"
#include "support/uefi/firmware_volume.h"

namespace zema {

struct DispatchFile {
  EFI_GUID name{};
  std::string label;           // the user-interface text, else the GUID
  std::string depexKind;       // "DXE_DEPEX", "PEI_DEPEX", or what stands in for a missing one
  std::optional<Depex> depex;  // nullopt: refused, `problem` says why
  std::string problem;
};

struct DispatchOutcome {
  const DispatchFile* file;
  bool started = false;
  std::string why;    // started: the expression that held, and after which start
  std::string waits;  // not started: what it still waits for, or why it was refused
};

// Starts the files in dependency order through `start`; the outcomes of the started files come
// in start order, then those of the files that never ran.
std::vector<DispatchOutcome> Dispatch(std::span<const DispatchFile> files, const GuidPresent& installed,
                                      const std::function<void(const DispatchFile&)>& start);

// The files of `type` a volume serves, with their expressions, read through its protocol.
// `phase` picks the expression section; a file without one gets TRUE, as the platform's core
// services, which a PI core's implied expression names, are in place before any file runs.
std::vector<DispatchFile> VolumeFiles(const EFI_FIRMWARE_VOLUME2_PROTOCOL* volume, EFI_FV_FILETYPE type,
                                      DepexPhase phase, const std::function<void(void*)>& freePool);

// The same from a section list (the pre-memory core's own walk of the volume).
DispatchFile DispatchFileOf(const EFI_GUID& name, const std::string& label,
                            std::optional<std::span<const std::uint8_t>> depex, DepexPhase phase);

}  // namespace zema
