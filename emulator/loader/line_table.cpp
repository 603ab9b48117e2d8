// A reader of DWARF line programs, for the addresses only: the header's file tables are skipped
// (header_length says where the program starts), and of the state machine only the address is
// kept.
#include "emulator/loader/line_table.h"

#include <algorithm>
#include <optional>

#include "emulator/base/byte_reader.h"

namespace zema {
namespace {

// Standard opcodes.
enum : std::uint8_t {
  kCopy = 1,
  kAdvancePc,
  kAdvanceLine,
  kSetFile,
  kSetColumn,
  kNegateStmt,
  kSetBasicBlock,
  kConstAddPc,
  kFixedAdvancePc,
  kSetPrologueEnd,
  kSetEpilogueBegin,
  kSetIsa,
};
// Extended opcodes.
enum : std::uint8_t { kEndSequence = 1, kSetAddress = 2 };

// A forward reader over [at, end) of the section; every read past the end leaves it failed.
class Cursor {
 public:
  // Needs at <= end: the bounds checks below subtract at_ from end_ as unsigned numbers.
  Cursor(const ByteReader& bytes, std::uint64_t at, std::uint64_t end) : bytes_(bytes), at_(at), end_(end) {}
  bool Ok() const { return ok_; }
  bool More() const { return ok_ && at_ < end_; }
  std::uint64_t At() const { return at_; }
  // The count is compared with what is left, because at_ + count could wrap for a huge count. A
  // failed skip does not move the cursor.
  void Skip(std::uint64_t count) {
    if (count > end_ - at_)
      ok_ = false;
    else
      at_ += count;
  }
  // Little-endian: the bytes 34 12 read with size 2 give 0x1234. More than 8 bytes would shift
  // past the 64-bit value, so such a size fails like a read past the end.
  std::uint64_t Fixed(unsigned size) {
    std::uint64_t value = 0;
    if (size > 8 || size > end_ - at_) {
      ok_ = false;
      return 0;
    }
    for (unsigned i = 0; i < size; ++i)
      value |= std::uint64_t{*bytes_.Read<std::uint8_t>(at_ + i, "line table byte")} << (8 * i);
    at_ += size;
    return value;
  }
  // Reads a LEB128 number, seven bits per byte, low bits first: 80 01 gives 0 + (1 << 7) = 128.
  // Bits past the 64th are dropped, but their bytes are still consumed so that the cursor stays in
  // step.
  std::uint64_t Unsigned() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint64_t byte = Fixed(1);
      if (!ok_) return 0;
      if (shift < 64) value |= (byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }
  // Signed and unsigned LEB128 end by the same rule, so this steps over either kind.
  void SkipLeb() { Unsigned(); }

 private:
  const ByteReader& bytes_;
  std::uint64_t at_, end_;
  bool ok_ = true;
};

// One unit's program: its rows appended to `rows`; false when the unit is not whole.
bool ReadUnit(Cursor& unit, std::vector<std::uint64_t>& rows) {
  const std::uint16_t version = static_cast<std::uint16_t>(unit.Fixed(2));
  if (version < 2 || version > 5) return false;
  unsigned addressSize = 8;
  if (version >= 5) {
    addressSize = static_cast<unsigned>(unit.Fixed(1));
    unit.Skip(1);  // segment selector size
  }
  const std::uint64_t headerLength = unit.Fixed(4);
  // header_length counts from just after its own field, so the sum must be taken here, before the
  // next read moves the cursor.
  const std::uint64_t program = unit.At() + headerLength;
  const unsigned minimumLength = static_cast<unsigned>(unit.Fixed(1));
  if (version >= 4) unit.Skip(1);  // operations per instruction: one on x86
  unit.Skip(2);                    // default_is_stmt, line_base
  const unsigned lineRange = static_cast<unsigned>(unit.Fixed(1));
  const unsigned opcodeBase = static_cast<unsigned>(unit.Fixed(1));
  if (!unit.Ok() || lineRange == 0 || opcodeBase == 0) return false;
  // opcodeBase comes from one byte, so it is at most 255 and each index below it fits. A base of
  // 13 brings 12 lengths, for opcodes 1 to 12.
  std::uint8_t lengths[256] = {};
  for (unsigned op = 1; op < opcodeBase; ++op) lengths[op] = static_cast<std::uint8_t>(unit.Fixed(1));
  if (!unit.Ok() || program < unit.At()) return false;
  unit.Skip(program - unit.At());

  std::uint64_t address = 0;
  while (unit.More()) {
    const unsigned op = static_cast<unsigned>(unit.Fixed(1));
    // A special opcode moves address and line together and adds a row. With opcodeBase 13 and
    // lineRange 14, opcode 75 gives (75 - 13) / 14 = 4 address steps; the remainder concerns the
    // line and is not needed.
    if (op >= opcodeBase) {
      address += std::uint64_t{(op - opcodeBase) / lineRange} * minimumLength;
      rows.push_back(address);
      continue;
    }
    switch (op) {
      case 0: {
        // The length covers the sub-opcode and its operand, so the end is worked out before either
        // is read. Whatever a sub-opcode leaves unread is then skipped, which also steps over
        // those not handled here.
        const std::uint64_t length = unit.Unsigned();
        if (length == 0) break;
        const std::uint64_t next = unit.At() + length;
        const unsigned sub = static_cast<unsigned>(unit.Fixed(1));
        if (sub == kEndSequence) address = 0;
        if (sub == kSetAddress)
          address = unit.Fixed(std::min<unsigned>(addressSize, static_cast<unsigned>(length - 1)));
        if (unit.Ok() && next >= unit.At()) unit.Skip(next - unit.At());
        break;
      }
      case kCopy:
        rows.push_back(address);
        break;
      case kAdvancePc:
        address += unit.Unsigned() * minimumLength;
        break;
      case kConstAddPc:
        // Takes the address step of special opcode 255 without adding a row: with base 13 and
        // range 14, 242 / 14 = 17 steps.
        address += std::uint64_t{(255 - opcodeBase) / lineRange} * minimumLength;
        break;
      case kFixedAdvancePc:
        // This operand is a plain 2-byte number and, unlike the other advances, is not scaled by
        // minimumLength.
        address += unit.Fixed(2);
        break;
      default:
        // The header tells how many LEB128 operands each standard opcode has, so even opcodes
        // unknown to this reader can be stepped over.
        for (unsigned n = 0; n < lengths[op]; ++n) unit.SkipLeb();
        break;
    }
  }
  return unit.Ok();
}

}  // namespace

Result<std::vector<std::uint64_t>> LineRowAddresses(std::span<const std::uint8_t> debugLine) {
  const ByteReader bytes(debugLine);
  std::vector<std::uint64_t> rows;
  std::uint64_t at = 0;
  while (at < bytes.Size()) {
    Cursor head(bytes, at, bytes.Size());
    std::uint64_t length = head.Fixed(4);
    const bool wide = length == 0xFFFFFFFF;
    if (wide) length = head.Fixed(8);
    if (!head.Ok() || length > bytes.Size() - head.At())
      return Error{"line table unit at offset " + std::to_string(at) + " runs past the section's end"};
    Cursor unit(bytes, head.At(), head.At() + length);
    if (wide)
      return Error{"line table unit at offset " + std::to_string(at) + " is of the 64-bit format, which no image uses"};
    if (!ReadUnit(unit, rows)) return Error{"line table unit at offset " + std::to_string(at) + " cannot be read"};
    // The length does not count its own field: a unit at offset 0 with length 0x40 is followed by
    // one at 0x44.
    at = head.At() + length;
  }
  // Sequences may come in any address order, and std::unique drops only neighbouring duplicates,
  // so the sort must come first.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

}  // namespace zema
