// The bounds-checked byte view the module walks read outside data through: bounds at the edges
// and where a sum would wrap, loads that refuse instead of reading past the end, and record
// walks that end on a broken length instead of stalling or overrunning.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/byte_view.h"
#include "tests/support/guarded_page.h"

namespace {

constexpr UINT64 MAX64 = ~static_cast<UINT64>(0);

// Each table's cases are named by their Name field.
constexpr auto ByName = [](const auto& Info) { return std::string(Info.param.Name); };

// A view of bytes placed at the very end of an accessible page: a read past the view faults.
struct PageEndView {
  explicit PageEndView(std::span<const UINT8> Bytes) : View{Page.PlaceAtEnd(Bytes), Bytes.size()} {}

  zema::test::GuardedPage Page;  // first: the view points into it
  const BYTE_VIEW View;
};

// A range of Count elements of ElementSize bytes; with elements of one byte, Count is a length.
struct RangeCase {
  const char* Name;
  UINT64 Size;
  UINT64 Offset;
  UINT64 Count;
  UINT64 ElementSize;
  bool Fits;
};

class ByteViewRange : public testing::TestWithParam<RangeCase> {};

TEST_P(ByteViewRange, FitsWithoutWrapping) {
  const RangeCase& Case = GetParam();
  // Only sizes are compared, but a sub-view's base is computed: it must point into an object.
  static UINT8 Backing[32];
  const BYTE_VIEW View{Backing, Case.Size};
  EXPECT_EQ(View.FitsArray(Case.Offset, Case.Count, Case.ElementSize) != 0, Case.Fits);
  if (Case.ElementSize == 1) {
    EXPECT_EQ(View.Fits(Case.Offset, Case.Count) != 0, Case.Fits);
    // A sub-view is given exactly when its range fits, and then it is that range.
    BYTE_VIEW Part{nullptr, 12345};
    EXPECT_EQ(View.Sub(Case.Offset, Case.Count, &Part) != 0, Case.Fits);
    EXPECT_EQ(Part.Size, Case.Fits ? Case.Count : 12345U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ByteViewRange,
    testing::Values(RangeCase{"Whole", 16, 0, 16, 1, true}, RangeCase{"EmptyAtEnd", 16, 16, 0, 1, true},
                    RangeCase{"OneOver", 16, 1, 16, 1, false}, RangeCase{"LastByte", 16, 15, 1, 1, true},
                    RangeCase{"OffsetPastEnd", 16, 17, 0, 1, false}, RangeCase{"EmptyView", 0, 0, 0, 1, true},
                    RangeCase{"EmptyViewByte", 0, 0, 1, 1, false},
                    // Offset + Length wraps to a small number: a sum-based check would pass it.
                    RangeCase{"SumWraps", 16, 8, MAX64 - 3, 1, false}, RangeCase{"OffsetHuge", 16, MAX64, 2, 1, false},
                    RangeCase{"LengthHuge", MAX64, 1, MAX64, 1, false},
                    RangeCase{"FullRange", MAX64, 1, MAX64 - 1, 1, true}, RangeCase{"ExactElements", 40, 8, 4, 8, true},
                    RangeCase{"OneElementMore", 40, 8, 5, 8, false}, RangeCase{"PartialElementLeft", 41, 8, 4, 8, true},
                    RangeCase{"NoElements", 8, 8, 0, 16, true}, RangeCase{"NoElementsPastEnd", 8, 9, 0, 16, false},
                    // Count * ElementSize wraps to 0.
                    RangeCase{"ProductWraps", 64, 0, UINT64{1} << 61, 8, false}),
    ByName);

// The last bytes of an accessible page: a read one byte too far would fault.
class ByteViewAtPageEnd : public testing::Test {
 protected:
  static constexpr UINT8 BYTES[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
  const PageEndView Placed{BYTES};
  const BYTE_VIEW& View = Placed.View;
};

TEST_F(ByteViewAtPageEnd, LoadsAreLittleEndianAndUnaligned) {
  UINT16 Value16 = 0;
  UINT32 Value32 = 0;
  UINT64 Value64 = 0;
  UINT8 Value8 = 0;
  ASSERT_TRUE(View.ReadU16(1, &Value16));
  EXPECT_EQ(Value16, 0x3322U);
  ASSERT_TRUE(View.ReadU32(5, &Value32));
  EXPECT_EQ(Value32, 0x99887766U);
  ASSERT_TRUE(View.ReadU64(1, &Value64));
  EXPECT_EQ(Value64, 0x9988776655443322ULL);
  ASSERT_TRUE(View.ReadU8(8, &Value8));
  EXPECT_EQ(Value8, 0x99U);
}

TEST_F(ByteViewAtPageEnd, LoadsPastTheEndRefuseAndLeaveTheValue) {
  UINT8 Value8 = 7;
  UINT16 Value16 = 7;
  UINT32 Value32 = 7;
  UINT64 Value64 = 7;
  EXPECT_FALSE(View.ReadU8(9, &Value8));
  EXPECT_FALSE(View.ReadU16(8, &Value16));
  EXPECT_FALSE(View.ReadU32(6, &Value32));
  EXPECT_FALSE(View.ReadU64(2, &Value64));
  EXPECT_FALSE(View.ReadU32(MAX64 - 1, &Value32));
  EXPECT_EQ(Value8 + Value16 + Value32 + Value64, 28U);

  struct __attribute__((packed)) PAIR {
    UINT32 First;
    UINT32 Second;
  };
  PAIR Pair{1, 2};
  ASSERT_TRUE(View.Read(1, &Pair));
  EXPECT_EQ(Pair.First, 0x55443322U);
  EXPECT_EQ(Pair.Second, 0x99887766U);
  EXPECT_FALSE(View.Read(2, &Pair));
  EXPECT_EQ(View.Overlay<PAIR>(2), nullptr);
  EXPECT_EQ(reinterpret_cast<const UINT8*>(View.Overlay<PAIR>(1)), View.Base + 1);
}

TEST_F(ByteViewAtPageEnd, HoldsComparesOnlyWhatFits) {
  const UINT8 Tail[] = {0x88, 0x99};
  const UINT8 Longer[] = {0x88, 0x99, 0x00};
  const UINT8 Other[] = {0x88, 0x98};
  EXPECT_TRUE(View.Holds(7, Tail, sizeof(Tail)));
  EXPECT_FALSE(View.Holds(7, Other, sizeof(Other)));
  EXPECT_FALSE(View.Holds(7, Longer, sizeof(Longer)));
}

TEST_F(ByteViewAtPageEnd, TailIsTheRestOrEmpty) {
  const BYTE_VIEW Rest = View.Tail(3);
  EXPECT_EQ(Rest.Base, View.Base + 3);
  EXPECT_EQ(Rest.Size, 6U);
  EXPECT_EQ(View.Tail(9).Size, 0U);
  EXPECT_EQ(View.Tail(10).Size, 0U);
  EXPECT_EQ(View.Tail(MAX64).Size, 0U);
}

struct TerminatedCase {
  const char* Name;
  std::vector<UINT8> Bytes;
  UINT64 Offset;
  bool Ascii;
  bool Ucs2;
};

class ByteViewTerminated : public testing::TestWithParam<TerminatedCase> {};

// The strings sit at a page's end, so a search that ran past the view would fault.
TEST_P(ByteViewTerminated, FindsTheTerminatorInsideOnly) {
  const TerminatedCase& Case = GetParam();
  const PageEndView Placed{Case.Bytes};
  const BYTE_VIEW& View = Placed.View;
  EXPECT_EQ(View.AsciiTerminated(Case.Offset) != 0, Case.Ascii);
  EXPECT_EQ(View.Ucs2Terminated(Case.Offset) != 0, Case.Ucs2);
}

INSTANTIATE_TEST_SUITE_P(Strings, ByteViewTerminated,
                         testing::Values(TerminatedCase{"Both", {'A', 0, 0, 0}, 0, true, true},
                                         TerminatedCase{"AsciiOnly", {'A', 0, 'B', 0}, 0, true, false},
                                         TerminatedCase{"Unterminated", {'A', 'B', 'C'}, 0, false, false},
                                         // A zero unit read from an odd offset, across the byte boundary of the units.
                                         TerminatedCase{"Ucs2FromOddOffset", {'A', 'B', 0, 0}, 1, true, false},
                                         TerminatedCase{"Ucs2OddTail", {'A', 'B', 0}, 0, true, false},
                                         TerminatedCase{"EmptyString", {0, 0}, 0, true, true},
                                         TerminatedCase{"AtTheEnd", {'A', 'B'}, 2, false, false},
                                         TerminatedCase{"PastTheEnd", {0, 0}, 3, false, false}),
                         ByName);

struct WalkCase {
  const char* Name;
  std::vector<UINT8> Bytes;  // records whose second byte is their length
  UINT64 Start;
  RECORD_WALK_END End;
  std::vector<std::pair<UINT64, UINT64>> Visited;  // offset and length of each record visited
};

class ByteViewWalk : public testing::TestWithParam<WalkCase> {};

// Records with a two-byte head; a visitor that stops at a record of type 0xFF.
TEST_P(ByteViewWalk, VisitsWholeRecordsOnly) {
  const WalkCase& Case = GetParam();
  const PageEndView Placed{Case.Bytes};
  const BYTE_VIEW& View = Placed.View;
  std::vector<std::pair<UINT64, UINT64>> Visited;
  const RECORD_WALK_END End = View.WalkRecords(
      Case.Start, 2, [](const UINT8* Record) -> UINT64 { return Record[1]; },
      [&](UINT64 Offset, UINT64 Length) {
        Visited.emplace_back(Offset, Length);
        return View.Base[Offset] == 0xFF;
      });
  EXPECT_EQ(End, Case.End);
  EXPECT_EQ(Visited, Case.Visited);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ByteViewWalk,
    testing::Values(WalkCase{"FillTheView", {1, 2, 2, 3, 0}, 0, RECORDS_ENDED, {{0, 2}, {2, 3}}},
                    WalkCase{"StartAtEnd", {1, 2}, 2, RECORDS_ENDED, {}},
                    WalkCase{"StartPastEnd", {1, 2}, 5, RECORDS_ENDED, {}},
                    WalkCase{"VisitorStops", {1, 2, 0xFF, 2, 1, 2}, 0, RECORDS_STOPPED, {{0, 2}, {2, 2}}},
                    // A length of 0 or 1 would never move the walk on.
                    WalkCase{"ZeroLength", {1, 2, 1, 0, 1, 2}, 0, RECORDS_BROKEN, {{0, 2}}},
                    WalkCase{"ShorterThanHead", {1, 1}, 0, RECORDS_BROKEN, {}},
                    WalkCase{"RunsPastTheView", {1, 2, 1, 3}, 0, RECORDS_BROKEN, {{0, 2}}},
                    // One byte left: not even a head.
                    WalkCase{"HeadDoesNotFit", {1, 2, 1}, 0, RECORDS_BROKEN, {{0, 2}}},
                    WalkCase{"LongestFits", {1, 4, 0, 0}, 0, RECORDS_ENDED, {{0, 4}}}),
    ByName);

// A structure without a size of its own is bounded by its records only.
TEST(ByteViewUnsized, ReachesEveryRecordUntilTheVisitorStops) {
  const UINT8 Path[] = {1, 1, 6, 0, 0xAA, 0xBB, 0x7F, 0xFF, 4, 0};
  const BYTE_VIEW View = BYTE_VIEW::Unsized(Path);
  EXPECT_EQ(View.Base, Path);
  EXPECT_EQ(reinterpret_cast<UINTN>(View.Base) + View.Size, MAX64);
  std::vector<UINT64> Offsets;
  const RECORD_WALK_END End = View.WalkRecords(
      0, 4, [](const UINT8* Node) -> UINT64 { return LoadU16(Node + 2); },
      [&](UINT64 Offset, UINT64) {
        Offsets.push_back(Offset);
        return View.Base[Offset] == 0x7F;
      });
  EXPECT_EQ(End, RECORDS_STOPPED);
  EXPECT_EQ(Offsets, (std::vector<UINT64>{0, 6}));
}

TEST(ByteViewHiiLengths, ReadTheirFields) {
  const UINT8 Opcode[] = {0x0E, 0x80 | 0x25};        // the scope bit is not part of the length
  const UINT8 Package[] = {0x34, 0x12, 0x01, 0x02};  // the type byte is not either
  EXPECT_EQ(OpcodeRecordLength(Opcode), 0x25U);
  EXPECT_EQ(PackageRecordLength(Package), 0x011234U);
}

}  // namespace
