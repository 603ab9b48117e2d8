// Dependency expressions: the checks of ParseDepex, the evaluation, the text and the writer.
#include "emulator/devices/depex.h"

#include <array>

#include "emulator/base/byte_reader.h"
#include "emulator/base/guid.h"
#include "emulator/base/guid_names.h"
#include "emulator/base/text_format.h"
#include "support/uefi/dependency_expression.h"

namespace zema {
namespace {

// What ParseDepex needs to check an opcode without running it: whether a GUID follows and how the
// opcode changes the stack depth. DepexText uses the name and the operand flag too.
struct OpcodeInfo {
  const char* name;
  bool operand;  // followed by a GUID
  int pops;      // values taken off the stack
  int pushes;    // values put on it
  bool pei;      // allowed in a PEI expression
};

// Indexed directly by the opcode byte, so a row's position is its opcode and rows must not be
// reordered. BEFORE and AFTER push nothing here; ParseDepex sets the depth for them itself.
constexpr std::array<OpcodeInfo, 10> kOpcodes = {{
    {"BEFORE", true, 0, 0, false},
    {"AFTER", true, 0, 0, false},
    {"PUSH", true, 0, 1, true},
    {"AND", false, 2, 1, true},
    {"OR", false, 2, 1, true},
    {"NOT", false, 1, 1, true},
    {"TRUE", false, 0, 1, true},
    {"FALSE", false, 0, 1, true},
    {"END", false, 1, 0, true},
    {"SOR", false, 0, 0, false},
}};

}  // namespace

// Walks the bytes once, tracking only how many values the stack would hold. PUSH a, PUSH b, AND,
// END takes the depth through 1, 2, 1, 0 and is accepted. EvaluateDepex and DepexText rely on
// these checks and do not repeat them.
Result<Depex> ParseDepex(std::span<const std::uint8_t> data, DepexPhase phase) {
  const ByteReader reader(data);
  Depex depex;
  std::size_t depth = 0;
  std::size_t offset = 0;
  // Captures offset by reference, so the message gives its value at the moment of refusal: the
  // current opcode, or for the checks made after END, the byte behind it.
  auto refuse = [&](const std::string& why) {
    return Error{Format("dependency expression at byte %zu: ", offset) + why};
  };
  for (;;) {
    const Result<std::uint8_t> opcode = reader.Read<std::uint8_t>(offset, "opcode");
    // Every expression ends with END; running out of bytes first means it never ends.
    if (!opcode) return refuse("no END before the end of the section");
    // Must come before the table lookup, which has no bounds check of its own.
    if (*opcode >= kOpcodes.size()) return refuse(Format("unknown opcode 0x%02X", *opcode));
    const OpcodeInfo& info = kOpcodes[*opcode];
    if (phase == DepexPhase::Pei && !info.pei) return refuse(std::string(info.name) + " is not a PEI opcode");
    DepexOp op{.opcode = *opcode};
    if (info.operand) {
      const Result<EFI_GUID> guid = reader.Read<EFI_GUID>(offset + 1, "GUID");
      if (!guid) return refuse(std::string(info.name) + "'s GUID runs past the end of the section");
      op.guid = *guid;
    }
    // SOR may only open an expression; BEFORE and AFTER stand alone (then END).
    if (*opcode == EFI_DEP_SOR && offset != 0) return refuse("SOR after the first opcode");
    if (*opcode == EFI_DEP_BEFORE || *opcode == EFI_DEP_AFTER) {
      if (offset != 0) return refuse(std::string(info.name) + " after the first opcode");
      depex.order = *opcode == EFI_DEP_BEFORE ? DepexOrder::Before : DepexOrder::After;
      depex.orderFile = op.guid;
      // Only peeks; the END is consumed by the next pass. If no byte can be read here, that pass
      // refuses the expression for its missing END.
      const Result<std::uint8_t> next = reader.Read<std::uint8_t>(offset + EFI_DEP_GUID_OPERATION_SIZE, "opcode");
      if (next && *next != EFI_DEP_END) return refuse(std::string(info.name) + " not followed by END");
      depth = 1;  // its END takes the ordering's own value
    }
    if (*opcode == EFI_DEP_SOR) depex.scheduleOnRequest = true;
    // Tested before the subtraction because depth is unsigned and would wrap below zero.
    if (depth < static_cast<std::size_t>(info.pops)) {
      return refuse(std::string(info.name) + Format(" needs %d value(s) on the stack, finds %zu", info.pops, depth));
    }
    depth = depth - info.pops + info.pushes;
    // This limit is the size of the array in EvaluateDepex, so an accepted expression cannot write
    // past it.
    if (depth > kDepexStackDepth) return refuse(Format("the stack grows past %zu values", kDepexStackDepth));
    depex.ops.push_back(op);
    offset += info.operand ? EFI_DEP_GUID_OPERATION_SIZE : 1;
    // END has already popped its one value, so depth 0 means exactly one result was on the stack.
    // END must also be the last byte.
    if (*opcode == EFI_DEP_END) {
      if (depth != 0) return refuse(Format("END leaves %zu more value(s) on the stack", depth));
      if (offset != data.size()) return refuse(Format("%zu byte(s) after END", data.size() - offset));
      return depex;
    }
  }
}

// Runs the postfix operations on a small stack of bools. An expression with BEFORE or AFTER is
// true at once, without asking about any GUID; the caller has to handle depex.order itself.
bool EvaluateDepex(const Depex& depex, const GuidPresent& installed) {
  if (depex.order != DepexOrder::None) return true;
  // ParseDepex bounded the depth and the pops.
  std::array<bool, kDepexStackDepth> stack{};
  std::size_t depth = 0;
  for (const DepexOp& op : depex.ops) {
    switch (op.opcode) {
      case EFI_DEP_PUSH:
        stack[depth++] = installed(op.guid);
        break;
      case EFI_DEP_TRUE:
        stack[depth++] = true;
        break;
      case EFI_DEP_FALSE:
        stack[depth++] = false;
        break;
      case EFI_DEP_NOT:
        stack[depth - 1] = !stack[depth - 1];
        break;
      case EFI_DEP_AND:
        depth--;
        // After the decrement, stack[depth] still holds the right operand and stack[depth - 1] the
        // left one, which the result replaces.
        stack[depth - 1] = stack[depth - 1] && stack[depth];
        break;
      case EFI_DEP_OR:
        depth--;
        stack[depth - 1] = stack[depth - 1] || stack[depth];
        break;
      case EFI_DEP_END:
        return stack[depth - 1];
      default:
        break;  // SOR: the request is the dispatcher's business
    }
  }
  // Reached only when ops holds no END, which ParseDepex never returns.
  return false;
}

// Looks at the PUSH operands alone and ignores the operators: for "a OR b" with only a installed
// it lists b, though the expression is true. Each GUID appears once, in order of first use.
std::vector<EFI_GUID> DepexMissing(const Depex& depex, const GuidPresent& installed) {
  std::vector<EFI_GUID> missing;
  for (const DepexOp& op : depex.ops) {
    if (op.opcode != EFI_DEP_PUSH || installed(op.guid)) continue;
    bool listed = false;
    for (const EFI_GUID& guid : missing) listed = listed || SameGuid(guid, op.guid);
    if (!listed) missing.push_back(op.guid);
  }
  return missing;
}

// Writes the operations in stored postfix order, such as PUSH, its GUID's text, then END. The
// opcodes index the table unchecked, so they must be ones ParseDepex accepts.
std::string DepexText(const Depex& depex) {
  std::string text;
  for (const DepexOp& op : depex.ops) {
    if (!text.empty()) text += ' ';
    text += kOpcodes[op.opcode].name;
    if (kOpcodes[op.opcode].operand) text += ' ' + ProtocolText(op.guid);
  }
  return text;
}

// Writes an expression that is true when all the GUIDs are present; with none it is TRUE, END.
// Each pointer must be valid, as its bytes are copied straight from memory.
std::vector<std::uint8_t> DepexAllOf(std::span<const EFI_GUID* const> guids) {
  std::vector<std::uint8_t> bytes;
  if (guids.empty()) bytes.push_back(EFI_DEP_TRUE);
  for (std::size_t i = 0; i < guids.size(); i++) {
    bytes.push_back(EFI_DEP_PUSH);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(guids[i]);
    bytes.insert(bytes.end(), raw, raw + sizeof(EFI_GUID));
    // Joining from the second GUID on keeps the stack at two values at most, however long the
    // list: PUSH a, PUSH b, AND, PUSH c, AND, END.
    if (i != 0) bytes.push_back(EFI_DEP_AND);
  }
  bytes.push_back(EFI_DEP_END);
  return bytes;
}

}  // namespace zema
