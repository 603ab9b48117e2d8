// The instruction addresses of an image's line table: the DWARF .debug_line of its debug copy,
// each row's address (a new line or column of the source starts there, so a branch's target
// or the instruction after one mostly does). Every row address starts an instruction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emulator/base/error.h"

namespace zema {

// The row addresses of a line program (versions 2 to 5), as linked, sorted and each once; the
// end of a sequence is not a row. An Error when the section cannot be read whole.
Result<std::vector<std::uint64_t>> LineRowAddresses(std::span<const std::uint8_t> debugLine);

}  // namespace zema
