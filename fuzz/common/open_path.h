// Another driver's device path as the input gives it, at the start of a buffer of kMaxDevicePath
// bytes whose rest holds 4-byte nodes and no end: a path the input leaves open runs on to the
// platform's limit and no further, so a walk that is not bounded by it leaves the buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "emulator/core/protocol_db.h"
#include "support/uefi/uefi.h"

namespace zema::fuzzing {

inline std::vector<std::uint8_t> OpenPath(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> path(kMaxDevicePath);
  for (std::size_t at = 0; at < path.size(); at += 4) {
    const std::uint8_t filler[] = {HARDWARE_DEVICE_PATH, 0x7E, 4, 0};
    std::memcpy(&path[at], filler, 4);
  }
  if (size > path.size()) size = path.size();
  if (size != 0) std::memcpy(path.data(), data, size);
  return path;
}

}  // namespace zema::fuzzing
