// Dependency expressions of firmware files: read and checked once (every opcode known, every
// operand inside the section, the stack never deeper than kDepexStackDepth nor popped empty, one
// value left at END, nothing after END), then evaluated against the installed protocols or PPIs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/base/error.h"
#include "support/uefi/base.h"

namespace zema {

// PEI expressions take PUSH, AND, OR, NOT, TRUE, FALSE and END only.
enum class DepexPhase { Pei, Dxe };

// A driver phase expression that is a BEFORE or AFTER alone orders its file next to another.
enum class DepexOrder { None, Before, After };

struct DepexOp {
  std::uint8_t opcode;
  EFI_GUID guid{};  // PUSH, BEFORE and AFTER
};

struct Depex {
  std::vector<DepexOp> ops;        // in section order, END last
  bool scheduleOnRequest = false;  // SOR first: runs only once a Schedule request names the file
  DepexOrder order = DepexOrder::None;
  EFI_GUID orderFile{};  // the file of BEFORE or AFTER
};

// Deeper than this, an expression is refused: none of ours comes near, and the evaluator's stack is fixed.
inline constexpr std::size_t kDepexStackDepth = 64;

// The expression of a DXE_DEPEX or PEI_DEPEX section's data; an Error with the reason (naming the
// opcode and its offset) when it is malformed.
Result<Depex> ParseDepex(std::span<const std::uint8_t> data, DepexPhase phase);

using GuidPresent = std::function<bool(const EFI_GUID&)>;

// The value of a parsed expression (BEFORE and AFTER have none of their own: true; SOR is passed over).
bool EvaluateDepex(const Depex& depex, const GuidPresent& installed);

// The GUIDs its PUSH opcodes name that are not installed, each once, in order.
std::vector<EFI_GUID> DepexMissing(const Depex& depex, const GuidPresent& installed);

// "PUSH EFI_HII_STRING_PROTOCOL PUSH ... AND END", GUIDs by name where the platform knows them.
std::string DepexText(const Depex& depex);

// The section bytes of a plain expression: the PUSH of each GUID, ANDed, then END; TRUE END for none.
std::vector<std::uint8_t> DepexAllOf(std::span<const EFI_GUID* const> guids);

}  // namespace zema
