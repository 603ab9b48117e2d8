// Where the instructions of an image's routine begin, read from its bytes: the lengths of the
// 64-bit general-purpose instruction set the images are compiled to (no SSE, VEX or EVEX), so
// that places inside the code can be found without any list the image would have to carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zema {

struct InstructionExtent {
  std::uint8_t length = 0;
  // An operand addressed relative to the next instruction: the address is that plus ripDisplacement.
  bool ripRelative = false;
  std::int32_t ripDisplacement = 0;
};

// The instruction at the start of code; nullopt when its bytes encode none the decoder knows or
// it runs past the end of code.
std::optional<InstructionExtent> DecodeInstructionLength(std::span<const std::uint8_t> code);

struct RoutineInstructions {
  std::vector<std::uint32_t> starts;  // offsets from the routine's first byte, ascending
  // Where the walk stopped: the routine's end, the first byte that code before it addresses as
  // data (the jump tables a compiler puts after a routine's body), or bytes that decode to nothing.
  std::size_t end = 0;
  bool undecodable = false;  // the walk stopped at bytes that are no instruction, at `end`
};

// Walks a routine from its first byte to its end, one instruction after the other.
RoutineInstructions WalkRoutine(std::span<const std::uint8_t> code);

}  // namespace zema
