// The writable memory of the module code linked into this program (the host builds of the
// modules and their support code, whose globals support/host_globals_section.h gathers): saved
// with a machine's snapshot and put back by its restore, as an image's data would be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zema {

struct FirmwareGlobals {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> bss;

  // Empty ranges when no module code is linked in.
  static FirmwareGlobals Save();
  void Restore() const;
  // Whether the ranges hold what was saved.
  bool Same() const;
};

}  // namespace zema
