// The text of `fvtool --dump`: a volume's header, files and sections, or one firmware file.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>

namespace zema {

// Describes the volume or firmware file in `bytes` (a volume is told by its "_FVH" signature);
// false when the walk found problems, which are listed too.
bool DumpFirmware(std::span<const std::uint8_t> bytes, const std::string& label, std::ostream& out);

}  // namespace zema
