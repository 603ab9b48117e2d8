// The length decoder: prefixes, opcode (one byte, 0F, 0F 38, 0F 3A), ModRM with SIB and
// displacement, and the immediate each opcode takes.
#include "emulator/cpu/instruction_length.h"

#include <array>

namespace zema {
namespace {

enum Form : std::uint8_t {
  kNone = 0,
  kModRm = 1,
  kImm8 = 2,
  kImm16 = 4,
  kImmZ = 8,     // 2 bytes with the operand-size prefix, else 4
  kImmV = 16,    // MOV r, imm: 8 bytes with REX.W, 2 with the prefix, else 4
  kMoffs = 32,   // an 8-byte address (4 with the address-size prefix)
  kGroup3 = 64,  // TEST of the F6/F7 group (ModRM.reg 0 or 1) takes an immediate
  kInvalid = 128,
};

using FormTable = std::array<std::uint8_t, 256>;

constexpr void Set(FormTable& table, int first, int last, std::uint8_t form) {
  for (int op = first; op <= last; ++op) table[static_cast<std::size_t>(op)] = form;
}

constexpr FormTable OneByteForms() {
  FormTable t{};
  // The eight ALU rows: r/m forms, then AL, imm8 and eAX, immZ; the row ends are invalid in 64-bit code.
  for (int row = 0; row < 0x40; row += 8) {
    Set(t, row, row + 3, kModRm);
    t[static_cast<std::size_t>(row + 4)] = kImm8;
    t[static_cast<std::size_t>(row + 5)] = kImmZ;
    t[static_cast<std::size_t>(row + 6)] = kInvalid;
    t[static_cast<std::size_t>(row + 7)] = kInvalid;
  }
  t[0x0F] = kNone;                                // the escape, handled apart
  t[0x26] = t[0x2E] = t[0x36] = t[0x3E] = kNone;  // segment prefixes, handled apart
  Set(t, 0x60, 0x62, kInvalid);                   // 0x62 is EVEX in 64-bit code
  t[0x63] = kModRm;
  t[0x68] = kImmZ;
  t[0x69] = kModRm | kImmZ;
  t[0x6A] = kImm8;
  t[0x6B] = kModRm | kImm8;
  Set(t, 0x70, 0x7F, kImm8);  // Jcc rel8
  Set(t, 0x80, 0x8F, kModRm);
  t[0x80] = t[0x83] = kModRm | kImm8;
  t[0x81] = kModRm | kImmZ;
  t[0x82] = kInvalid;
  t[0x9A] = kInvalid;
  Set(t, 0xA0, 0xA3, kMoffs);
  t[0xA8] = kImm8;
  t[0xA9] = kImmZ;
  Set(t, 0xB0, 0xB7, kImm8);
  Set(t, 0xB8, 0xBF, kImmV);
  t[0xC0] = t[0xC1] = t[0xC6] = kModRm | kImm8;
  t[0xC7] = kModRm | kImmZ;
  t[0xC2] = t[0xCA] = kImm16;
  t[0xC4] = t[0xC5] = kInvalid;  // VEX
  t[0xC8] = kImm16 | kImm8;      // ENTER
  t[0xCD] = kImm8;
  t[0xCE] = kInvalid;
  Set(t, 0xD0, 0xD3, kModRm);
  Set(t, 0xD4, 0xD6, kInvalid);
  Set(t, 0xD8, 0xDF, kModRm);  // x87
  Set(t, 0xE0, 0xE7, kImm8);   // LOOP, JRCXZ, IN/OUT imm8
  t[0xE8] = t[0xE9] = kImmZ;   // CALL/JMP rel32 (see below)
  t[0xEA] = kInvalid;
  t[0xEB] = kImm8;
  t[0xF6] = kModRm | kGroup3;
  t[0xF7] = kModRm | kGroup3;
  t[0xFE] = t[0xFF] = kModRm;
  return t;
}

constexpr FormTable TwoByteForms() {
  FormTable t{};
  Set(t, 0x00, 0x03, kModRm);
  Set(t, 0x04, 0x0F, kNone);
  t[0x04] = t[0x0A] = t[0x0C] = kInvalid;
  t[0x0D] = kModRm;
  t[0x0F] = kModRm | kImm8;  // 3DNow!: the opcode follows as a suffix
  Set(t, 0x10, 0x23, kModRm);
  Set(t, 0x24, 0x27, kInvalid);
  Set(t, 0x28, 0x2F, kModRm);
  Set(t, 0x36, 0x36, kInvalid);
  Set(t, 0x38, 0x3A, kNone);  // three-byte maps, handled apart
  Set(t, 0x39, 0x39, kInvalid);
  Set(t, 0x3B, 0x3F, kInvalid);
  Set(t, 0x40, 0x7F, kModRm);
  Set(t, 0x70, 0x73, kModRm | kImm8);
  t[0x77] = kNone;            // EMMS
  Set(t, 0x80, 0x8F, kImmZ);  // Jcc rel32 (see below)
  Set(t, 0x90, 0x9F, kModRm);
  t[0xA3] = t[0xA5] = t[0xAB] = t[0xAD] = t[0xAE] = t[0xAF] = kModRm;
  t[0xA4] = t[0xAC] = kModRm | kImm8;
  t[0xA6] = t[0xA7] = kInvalid;
  Set(t, 0xB0, 0xBF, kModRm);
  t[0xBA] = kModRm | kImm8;
  Set(t, 0xC0, 0xC7, kModRm);
  t[0xC2] = t[0xC4] = t[0xC5] = t[0xC6] = kModRm | kImm8;
  Set(t, 0xC8, 0xCF, kNone);  // BSWAP
  Set(t, 0xD0, 0xFF, kModRm);
  return t;
}

constexpr FormTable kOneByte = OneByteForms();
constexpr FormTable kTwoByte = TwoByteForms();

bool IsLegacyPrefix(std::uint8_t byte) {
  switch (byte) {
    case 0x66:
    case 0x67:
    case 0xF0:
    case 0xF2:
    case 0xF3:
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<InstructionExtent> DecodeInstructionLength(std::span<const std::uint8_t> code) {
  constexpr std::size_t kMaxLength = 15;
  std::size_t at = 0;
  const auto byte = [&](std::size_t n) -> std::optional<std::uint8_t> {
    if (n >= code.size() || n >= kMaxLength) return std::nullopt;
    return code[n];
  };
  bool operand16 = false;
  bool address32 = false;
  while (byte(at) && IsLegacyPrefix(*byte(at))) {
    operand16 = operand16 || *byte(at) == 0x66;
    address32 = address32 || *byte(at) == 0x67;
    ++at;
  }
  bool wide = false;
  if (byte(at) && (*byte(at) & 0xF0) == 0x40) {
    wide = (*byte(at) & 8) != 0;
    ++at;
  }
  const auto opcode = byte(at++);
  if (!opcode) return std::nullopt;
  std::uint8_t form = kOneByte[*opcode];
  bool branch32 = *opcode == 0xE8 || *opcode == 0xE9;  // near branches keep rel32 under the prefix
  if (*opcode == 0x0F) {
    const auto second = byte(at++);
    if (!second) return std::nullopt;
    if (*second == 0x38 || *second == 0x3A) {
      if (!byte(at++)) return std::nullopt;
      form = *second == 0x38 ? kModRm : kModRm | kImm8;
    } else {
      form = kTwoByte[*second];
      branch32 = *second >= 0x80 && *second <= 0x8F;
    }
  }
  if ((form & kInvalid) != 0) return std::nullopt;

  InstructionExtent extent;
  std::size_t displacement = 0;
  std::uint8_t reg = 0;
  if ((form & kModRm) != 0) {
    const auto modrm = byte(at++);
    if (!modrm) return std::nullopt;
    const std::uint8_t mod = *modrm >> 6;
    const std::uint8_t rm = *modrm & 7;
    reg = (*modrm >> 3) & 7;
    if (mod != 3) {
      if (rm == 4) {
        const auto sib = byte(at++);
        if (!sib) return std::nullopt;
        if (mod == 0 && (*sib & 7) == 5) displacement = 4;
      } else if (mod == 0 && rm == 5) {
        displacement = 4;
        extent.ripRelative = true;
      }
      if (mod == 1) displacement = 1;
      if (mod == 2) displacement = 4;
    }
  }
  const std::size_t displacementAt = at;
  at += displacement;
  std::size_t immediate = 0;
  if ((form & kImm8) != 0) immediate += 1;
  if ((form & kImm16) != 0) immediate += 2;
  if ((form & kImmZ) != 0) immediate += operand16 && !branch32 ? 2 : 4;
  if ((form & kImmV) != 0) immediate += wide ? 8 : operand16 ? 2 : 4;
  if ((form & kMoffs) != 0) immediate += address32 ? 4 : 8;
  if ((form & kGroup3) != 0 && reg < 2) immediate += *opcode == 0xF6 ? 1 : operand16 ? 2 : 4;
  at += immediate;
  if (at > code.size() || at > kMaxLength) return std::nullopt;
  extent.length = static_cast<std::uint8_t>(at);
  if (extent.ripRelative) {
    const std::uint32_t raw = static_cast<std::uint32_t>(code[displacementAt]) |
                              static_cast<std::uint32_t>(code[displacementAt + 1]) << 8 |
                              static_cast<std::uint32_t>(code[displacementAt + 2]) << 16 |
                              static_cast<std::uint32_t>(code[displacementAt + 3]) << 24;
    extent.ripDisplacement = static_cast<std::int32_t>(raw);
  }
  return extent;
}

RoutineInstructions WalkRoutine(std::span<const std::uint8_t> code) {
  RoutineInstructions walk;
  std::size_t data = code.size();  // the first byte the code so far addresses as data
  std::size_t at = 0;
  while (at < data) {
    const std::optional<InstructionExtent> extent = DecodeInstructionLength(code.subspan(at));
    if (!extent) {
      walk.undecodable = true;
      break;
    }
    walk.starts.push_back(static_cast<std::uint32_t>(at));
    at += extent->length;
    if (extent->ripRelative) {
      const std::int64_t target = static_cast<std::int64_t>(at) + extent->ripDisplacement;
      if (target >= static_cast<std::int64_t>(at) && target < static_cast<std::int64_t>(data)) {
        data = static_cast<std::size_t>(target);
      }
    }
  }
  walk.end = at < data || walk.undecodable ? at : data;
  return walk;
}

}  // namespace zema
