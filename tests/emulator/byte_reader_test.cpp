/*
 * Pins down how ByteReader and ByteCursor keep reads inside a span of bytes. A table of ranges
 * goes through Fits, Check and Slice, which must agree on what lies inside and use the same words
 * for a refusal. The later tests read typed values at given offsets and step a cursor through the
 * data, where a refused read must leave the offset alone. The 16 test bytes each equal their own
 * index, so a value read also tells where it came from.
 */
#include "emulator/base/byte_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace zema {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// 0x10 bytes 00 01 .. 0f.
std::array<std::uint8_t, 16> Counting() {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

struct RangeCase {
  const char* label;
  std::uint64_t offset, size;
  bool fits;
  const char* words;  // the Error of a range that does not fit
  // gtest finds this by argument lookup and prints the label of a failing case instead of its raw
  // bytes.
  friend void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.label; }
};

// Offset 16 is still a valid start for an empty range, but 17 is not, even for size 0. In
// SizeWrapsTheSum, 8 + (kMax - 3) wraps to 4, which is below 16, so the size has to be compared
// with what is left after the offset.
const RangeCase kRanges[] = {
    {"Whole", 0, 16, true, ""},
    {"EmptyAtEnd", 16, 0, true, ""},
    {"LastByte", 15, 1, true, ""},
    {"OneByteTooMany", 12, 5, false, "record at offset 0xc: 5 bytes do not fit in 0x10"},
    {"OneByteAtEnd", 16, 1, false, "record at offset 0x10: 1 byte does not fit in 0x10"},
    {"StartPastEnd", 17, 0, false, "record at offset 0x11: 0 bytes do not fit in 0x10"},
    // A sum offset + size would wrap to a small number and pass a naive check.
    {"SizeWrapsTheSum", 8, kMax - 3, false, "record at offset 0x8: 18446744073709551612 bytes do not fit in 0x10"},
    {"OffsetWrapsTheSum", kMax - 3, 8, false, "record at offset 0xfffffffffffffffc: 8 bytes do not fit in 0x10"},
    {"BothHuge", kMax, kMax, false,
     "record at offset 0xffffffffffffffff: 18446744073709551615 bytes do not fit in 0x10"},
};

class ByteReaderRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(ByteReaderRangeTest, FitsOnlyInsideAndNamesWhatAndWhere) {
  const auto bytes = Counting();
  const ByteReader reader(bytes);
  const RangeCase& c = GetParam();
  EXPECT_EQ(reader.Fits(c.offset, c.size), c.fits);
  const Status checked = reader.Check("record", c.offset, c.size);
  const auto slice = reader.Slice(c.offset, c.size, "record");
  // Asserted before the branch, because the slice may only be dereferenced on success and has a
  // message to compare only on failure.
  ASSERT_EQ(checked.ok(), c.fits);
  ASSERT_EQ(slice.ok(), c.fits);
  if (c.fits) {
    EXPECT_EQ(slice->size(), c.size);
    // The slice points into the original array and is no copy, so it is valid only as long as that
    // array.
    EXPECT_EQ(slice->data(), bytes.data() + c.offset);
  } else {
    EXPECT_EQ(checked.Message(), c.words);
    EXPECT_EQ(slice.Message(), c.words);
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, ByteReaderRangeTest, testing::ValuesIn(kRanges),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ByteReaderTest, ReadsLittleEndianValuesAndRefusesPartOnes) {
  const auto bytes = Counting();
  const ByteReader reader(bytes);
  const Result<std::uint32_t> word = reader.Read<std::uint32_t>(4, "word");
  ASSERT_TRUE(word) << word.Message();
  // Bytes 04 05 06 07 with the lowest first give 0x07060504.
  EXPECT_EQ(*word, 0x07060504u);
  // 8 + 8 = 16 ends exactly at the last byte and is allowed; one offset further, 17 bytes would be
  // needed.
  const Result<std::uint64_t> last = reader.Read<std::uint64_t>(8, "tail");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, 0x0f0e0d0c0b0a0908u);
  EXPECT_EQ(reader.Read<std::uint64_t>(9, "section header 3").Message(),
            "section header 3 at offset 0x9: 8 bytes do not fit in 0x10");
  EXPECT_EQ(ByteReader({}).Read<std::uint8_t>(0, "opcode").Message(),
            "opcode at offset 0x0: 1 byte does not fit in 0x0");
}

TEST(ByteCursorTest, MovesPastWhatItTakesAndStaysPutOnAFailedRead) {
  const auto bytes = Counting();
  // Starting at offset 2 leaves 16 - 2 = 14 bytes.
  ByteCursor cursor(bytes, 2);
  EXPECT_EQ(cursor.Remaining(), 14u);
  const Result<std::uint16_t> first = cursor.Peek<std::uint16_t>("peeked");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0x0302u);
  EXPECT_EQ(cursor.Offset(), 2u);  // a peek does not move
  const Result<std::uint16_t> taken = cursor.Take<std::uint16_t>("length");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 0x0302u);
  EXPECT_EQ(cursor.Offset(), 4u);
  const auto run = cursor.Bytes(3, "name");
  ASSERT_TRUE(run);
  // The run begins at offset 4, where the Take ended. It moves the cursor to 7, and the skip of 5
  // then brings it to 12.
  EXPECT_EQ((*run)[0], 4u);
  EXPECT_EQ(run->size(), 3u);
  ASSERT_TRUE(cursor.Skip(5, "padding"));
  EXPECT_EQ(cursor.Offset(), 12u);

  // Past the end: the Error names the read and the cursor's offset, and the cursor does not move.
  EXPECT_EQ(cursor.Take<std::uint64_t>("string block").Message(),
            "string block at offset 0xc: 8 bytes do not fit in 0x10");
  // 12 + kMax would wrap to 11, so this also guards the cursor against a sum that only looks
  // small.
  EXPECT_EQ(cursor.Bytes(kMax, "glyph").Message(),
            "glyph at offset 0xc: 18446744073709551615 bytes do not fit in 0x10");
  EXPECT_EQ(cursor.Skip(5, "padding").Message(), "padding at offset 0xc: 5 bytes do not fit in 0x10");
  EXPECT_EQ(cursor.Offset(), 12u);
  EXPECT_FALSE(cursor.AtEnd());
  // Exactly the 4 bytes that are left; the refused skip of 5 took none of them.
  ASSERT_TRUE(cursor.Skip(4, "rest"));
  EXPECT_TRUE(cursor.AtEnd());
  EXPECT_EQ(cursor.Take<std::uint8_t>("opcode").Message(), "opcode at offset 0x10: 1 byte does not fit in 0x10");
}

TEST(ByteCursorTest, StartingPastTheEndHasNothingLeft) {
  const auto bytes = Counting();
  // The offset is kept as given, 40 or 0x28 in the message, and not pulled back to the end. The
  // remaining count is 0 rather than 16 - 40 wrapped around, and even an empty read is refused.
  ByteCursor cursor(bytes, 40);
  EXPECT_EQ(cursor.Remaining(), 0u);
  EXPECT_TRUE(cursor.AtEnd());
  EXPECT_EQ(cursor.Bytes(0, "nothing").Message(), "nothing at offset 0x28: 0 bytes do not fit in 0x10");
}

}  // namespace
}  // namespace zema
