// The memory primitives against plain reference loops, over every short length and every
// misalignment of both ends, plus the lengths where a block routine changes its path: as the host
// build compiles them, as the shipped images carry them (pcd_driver.efi), and the compiler-facing
// memcpy, memmove and memset of every image (kept by the memory_runtime fixture).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/memory.h"
#include "tests/common/image_routines.h"
#include "tests/common/named_case.h"
#include "tests/support/guarded_page.h"

namespace {

using zema::testing::PrintTo;

constexpr std::size_t kMaxShortLength = 72;
constexpr std::size_t kMisalignments = 8;
// Beyond the short sweep: unit boundaries of the block moves, the lengths where the images'
// memcpy, memmove and memset change between register moves and string operations (1 KiB,
// 256 KiB), pages, and a large block.
constexpr std::size_t kLongLengths[] = {127,  128,  129,  255,       256,        257,    1023,       1024,       1025,
                                        4095, 4096, 4097, 65536 + 5, 262144 - 1, 262144, 262144 + 5, 1048576 + 3};

// The routines under test, all called through the images' convention: the host build's through
// these wrappers, the images' in place.
using CopyRoutine = VOID* EFIAPI(VOID* Target, CONST VOID* Source, UINTN Length);
using ZeroRoutine = VOID* EFIAPI(VOID* Buffer, UINTN Length);
using FillRoutine = VOID* EFIAPI(VOID* Buffer, UINTN Count, UINT8 Value);
using SetRoutine = void* EFIAPI(void* Buffer, int Value, size_t Length);
using CompareRoutine = INTN EFIAPI(CONST VOID* First, CONST VOID* Second, UINTN Length);

VOID* EFIAPI HostMemCopy(VOID* Target, CONST VOID* Source, UINTN Length) { return MemCopy(Target, Source, Length); }
VOID* EFIAPI HostMemZero(VOID* Buffer, UINTN Length) { return MemZero(Buffer, Length); }
VOID* EFIAPI HostMemFill8(VOID* Buffer, UINTN Count, UINT8 Value) { return MemFill8(Buffer, Count, Value); }
INTN EFIAPI HostMemCompare(CONST VOID* First, CONST VOID* Second, UINTN Length) {
  return MemCompare(First, Second, Length);
}

// Where one routine under test comes from: the host build (no image), or an image and the name.
struct Implementation {
  const char* name;   // of the test instance
  const char* image;  // file under build/firmware or build/fixtures; nullptr for the host build
  const char* routine;
  void* host;  // the host build's wrapper
};
std::string NameOf(const ::testing::TestParamInfo<Implementation>& Info) { return Info.param.name; }

constexpr const char* kShipped = "pcd_driver.efi";
constexpr const char* kRuntime = "memory_runtime.efi";

template <typename F>
F* Resolve(const Implementation& Entry) {
  if (Entry.image == nullptr) {
    return reinterpret_cast<F*>(Entry.host);
  }
  const bool Fixture = std::string(Entry.image) == kRuntime;
  const auto File = (Fixture ? zema::testing::kFixtureFolder : zema::testing::kFirmwareFolder) / Entry.image;
  std::string Error;
  F* Routine = zema::testing::ImageRoutine<F>(File, Entry.routine, &Error);
  EXPECT_NE(Routine, nullptr) << Error;
  return Routine;
}

template <typename F>
class ImplementationTest : public ::testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    routine = Resolve<F>(GetParam());
    ASSERT_NE(routine, nullptr);
  }
  F* routine = nullptr;
};
// Bytes kept on both sides of every target to show writes outside the range.
constexpr std::size_t kGuard = 16;
constexpr std::uint8_t kCanary = 0xA5;

std::vector<std::size_t> Lengths() {
  std::vector<std::size_t> Result;
  for (std::size_t Length = 0; Length <= kMaxShortLength; Length++) {
    Result.push_back(Length);
  }
  Result.insert(Result.end(), std::begin(kLongLengths), std::end(kLongLengths));
  return Result;
}

// Misalignments to sweep for a length: all of them for short lengths, a few for the long ones.
std::vector<std::size_t> Offsets(std::size_t Length) {
  if (Length <= kMaxShortLength) {
    return {0, 1, 2, 3, 4, 5, 6, 7};
  }
  return {0, 3, 7};
}

// Distinct, position-dependent bytes so that a shifted or repeated byte shows.
std::vector<std::uint8_t> Pattern(std::size_t Size, std::uint8_t Seed) {
  std::vector<std::uint8_t> Bytes(Size);
  for (std::size_t I = 0; I < Size; I++) {
    Bytes[I] = static_cast<std::uint8_t>(I * 7 + Seed + (I >> 8));
  }
  return Bytes;
}

// 8-byte aligned storage, so that an offset into it is the misalignment.
struct AlignedBuffer {
  explicit AlignedBuffer(std::size_t Size, std::uint8_t Fill) : words((Size + 7) / 8 + 1) {
    std::memset(words.data(), Fill, words.size() * 8);
  }
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(words.data()); }
  std::vector<std::uint64_t> words;
};

std::string Where(std::size_t Length, std::size_t TargetOffset, std::size_t SourceOffset) {
  return "length " + std::to_string(Length) + " target+" + std::to_string(TargetOffset) + " source+" +
         std::to_string(SourceOffset);
}

// Every copy routine: disjoint ranges. Those that also move overlapping ranges: kMoves.
using CopyTest = ImplementationTest<CopyRoutine>;
using MoveTest = ImplementationTest<CopyRoutine>;

const Implementation kMoves[] = {
    {"HostMemCopy", nullptr, "MemCopy", reinterpret_cast<void*>(HostMemCopy)},
    {"ShippedMemCopy", kShipped, "MemCopy", nullptr},
    {"ImageMemmove", kRuntime, "memmove", nullptr},
};
const Implementation kCopies[] = {
    kMoves[0],
    kMoves[1],
    kMoves[2],
    {"ImageMemcpy", kRuntime, "memcpy", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Routines, CopyTest, ::testing::ValuesIn(kCopies), NameOf);
INSTANTIATE_TEST_SUITE_P(Routines, MoveTest, ::testing::ValuesIn(kMoves), NameOf);

TEST_P(CopyTest, DisjointRangesAtEveryAlignment) {
  for (std::size_t Length : Lengths()) {
    for (std::size_t TargetOffset : Offsets(Length)) {
      for (std::size_t SourceOffset : Offsets(Length)) {
        SCOPED_TRACE(Where(Length, TargetOffset, SourceOffset));
        AlignedBuffer Source(Length + kMisalignments, 0);
        const auto Bytes = Pattern(Length, static_cast<std::uint8_t>(Length));
        std::copy(Bytes.begin(), Bytes.end(), Source.bytes() + SourceOffset);
        AlignedBuffer Target(Length + 2 * kGuard + kMisalignments, kCanary);
        std::uint8_t* To = Target.bytes() + kGuard + TargetOffset;
        std::vector<std::uint8_t> Expected(Target.bytes(), Target.bytes() + Target.words.size() * 8);
        std::copy(Bytes.begin(), Bytes.end(), Expected.data() + kGuard + TargetOffset);

        EXPECT_EQ(routine(To, Source.bytes() + SourceOffset, Length), To);
        ASSERT_EQ(std::memcmp(Target.bytes(), Expected.data(), Expected.size()), 0);
      }
    }
  }
}

// The same range as source and target (a structure assigned to itself) leaves the bytes.
TEST_P(CopyTest, SameRangeKeepsItsBytes) {
  for (std::size_t Length : Lengths()) {
    SCOPED_TRACE(Where(Length, 0, 0));
    auto Buffer = Pattern(Length, 9);
    const auto Expected = Buffer;
    EXPECT_EQ(routine(Buffer.data(), Buffer.data(), Length), Buffer.data());
    ASSERT_EQ(Buffer, Expected);
  }
}

// Every shift in both directions, including none and past the four units the register moves
// load at once, against memmove on a copy of the buffer.
TEST_P(MoveTest, OverlappingRangesKeepTheSourceBytes) {
  constexpr std::ptrdiff_t kMaxShift = 41;
  for (std::size_t Length : Lengths()) {
    for (std::ptrdiff_t Shift = -kMaxShift; Shift <= kMaxShift; Shift++) {
      for (std::size_t Offset : Offsets(Length)) {
        SCOPED_TRACE(Where(Length, Offset, 0) + " shift " + std::to_string(Shift));
        const std::size_t Size = Length + 2 * kMaxShift + kMisalignments;
        auto Buffer = Pattern(Size, 3);
        auto Expected = Buffer;
        const std::size_t SourceAt = kMaxShift + Offset;
        const std::size_t TargetAt = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(SourceAt) + Shift);
        std::memmove(Expected.data() + TargetAt, Expected.data() + SourceAt, Length);

        EXPECT_EQ(routine(Buffer.data() + TargetAt, Buffer.data() + SourceAt, Length), Buffer.data() + TargetAt);
        ASSERT_EQ(Buffer, Expected);
      }
    }
  }
}

TEST_P(MoveTest, TargetOneAboveSourceShiftsWithoutRepeatingTheFirstByte) {
  std::uint8_t Bytes[17];
  for (std::uint8_t I = 0; I < sizeof(Bytes); I++) {
    Bytes[I] = static_cast<std::uint8_t>(0x10 + I);
  }
  routine(Bytes + 1, Bytes, 16);
  EXPECT_EQ(Bytes[0], 0x10);
  for (std::uint8_t I = 1; I < sizeof(Bytes); I++) {
    EXPECT_EQ(Bytes[I], 0x10 + I - 1) << "at " << int(I);
  }
}

// A later forward copy would run backwards if the direction flag were left set.
TEST_P(MoveTest, BackwardCopyLeavesForwardOperationsIntact) {
  std::uint8_t Overlapping[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  routine(Overlapping + 1, Overlapping, 16);
  std::uint8_t Source[24], Target[24] = {};
  for (std::uint8_t I = 0; I < sizeof(Source); I++) {
    Source[I] = I;
  }
  MemCopy(Target, Source, sizeof(Source));
  EXPECT_EQ(std::memcmp(Target, Source, sizeof(Source)), 0);
}

// The byte stores, each with one value: MemZero and MemFill8 share the unit-and-tail store, the
// images' memset stores its int argument as an unsigned char.
enum class StoreShape { Zero, Fill, Set };
struct StoreCase {
  Implementation from;
  StoreShape shape;
  int value;
};
void PrintTo(const StoreCase& Case, std::ostream* Out) { *Out << Case.from.name; }

const StoreCase kStores[] = {
    {{"HostMemZero", nullptr, "MemZero", reinterpret_cast<void*>(HostMemZero)}, StoreShape::Zero, 0x00},
    {{"HostMemFill8_5C", nullptr, "MemFill8", reinterpret_cast<void*>(HostMemFill8)}, StoreShape::Fill, 0x5C},
    {{"HostMemFill8_FF", nullptr, "MemFill8", reinterpret_cast<void*>(HostMemFill8)}, StoreShape::Fill, 0xFF},
    {{"ShippedMemZero", kShipped, "MemZero", nullptr}, StoreShape::Zero, 0x00},
    {{"ImageMemset_00", kRuntime, "memset", nullptr}, StoreShape::Set, 0x00},
    {{"ImageMemset_5C", kRuntime, "memset", nullptr}, StoreShape::Set, 0x5C},
    {{"ImageMemset_1FF", kRuntime, "memset", nullptr}, StoreShape::Set, 0x1FF},
};

class StoreTest : public ::testing::TestWithParam<StoreCase> {
 protected:
  void SetUp() override {
    routine = Resolve<void>(GetParam().from);
    ASSERT_NE(routine, nullptr);
  }
  void* Store(void* Buffer, UINTN Length) const {
    switch (GetParam().shape) {
      case StoreShape::Zero:
        return reinterpret_cast<ZeroRoutine*>(routine)(Buffer, Length);
      case StoreShape::Fill:
        return reinterpret_cast<FillRoutine*>(routine)(Buffer, Length, static_cast<UINT8>(GetParam().value));
      case StoreShape::Set:
        return reinterpret_cast<SetRoutine*>(routine)(Buffer, GetParam().value, Length);
    }
    return nullptr;
  }
  void* routine = nullptr;
};
INSTANTIATE_TEST_SUITE_P(Routines, StoreTest, ::testing::ValuesIn(kStores),
                         [](const auto& Info) { return std::string(Info.param.from.name); });

// Each byte value shows in every position, and nothing outside the range changes.
TEST_P(StoreTest, CoversExactlyTheRange) {
  const auto Value = static_cast<std::uint8_t>(GetParam().value);
  for (std::size_t Length : Lengths()) {
    for (std::size_t Offset : Offsets(Length)) {
      SCOPED_TRACE(Where(Length, Offset, 0));
      AlignedBuffer Buffer(Length + 2 * kGuard + kMisalignments, kCanary);
      std::uint8_t* At = Buffer.bytes() + kGuard + Offset;
      std::vector<std::uint8_t> Expected(Buffer.bytes(), Buffer.bytes() + Buffer.words.size() * 8);
      std::fill_n(Expected.data() + kGuard + Offset, Length, Value);

      EXPECT_EQ(Store(At, Length), At);
      ASSERT_EQ(std::memcmp(Buffer.bytes(), Expected.data(), Expected.size()), 0);
    }
  }
}

TEST(MemFill16, StoresCountUnitsAtAnyByteAlignment) {
  constexpr std::uint16_t kValue = 0x12EF;  // two different bytes: a byte fill or swapped order shows
  for (std::size_t Count = 0; Count <= kMaxShortLength / 2 + 4; Count++) {
    for (std::size_t Offset = 0; Offset < kMisalignments; Offset++) {
      SCOPED_TRACE("count " + std::to_string(Count) + " at +" + std::to_string(Offset));
      AlignedBuffer Buffer(2 * Count + 2 * kGuard + kMisalignments, kCanary);
      std::uint8_t* At = Buffer.bytes() + kGuard + Offset;
      std::vector<std::uint8_t> Expected(Buffer.bytes(), Buffer.bytes() + Buffer.words.size() * 8);
      for (std::size_t I = 0; I < Count; I++) {
        std::memcpy(Expected.data() + kGuard + Offset + 2 * I, &kValue, 2);
      }

      EXPECT_EQ(MemFill16(At, Count, kValue), At);
      ASSERT_EQ(std::memcmp(Buffer.bytes(), Expected.data(), Expected.size()), 0);
    }
  }
}

TEST(MemCompare, DifferenceOfTheFirstDifferingUnsignedBytes) {
  struct Case {
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
    UINTN length;
    INTN expected;
  };
  const Case kCases[] = {
      {{0x01}, {0xFF}, 1, -254},
      {{0xFF}, {0x01}, 1, 254},
      {{0x00}, {0xFF}, 1, -255},
      {{0x80}, {0x7F}, 1, 1},  // unsigned, not signed, bytes
      {{1, 2, 3}, {1, 2, 3}, 3, 0},
      {{1, 2, 3}, {1, 2, 9}, 3, 3 - 9},  // the last byte decides
      {{1, 5, 3}, {1, 2, 9}, 3, 5 - 2},  // the first difference decides
      {{1, 2, 3}, {1, 2, 9}, 2, 0},      // a difference past Length is not seen
      {{7}, {9}, 0, 0},
  };
  for (const Case& Case : kCases) {
    SCOPED_TRACE(testing::PrintToString(Case.first) + " / " + testing::PrintToString(Case.second));
    EXPECT_EQ(MemCompare(Case.first.data(), Case.second.data(), Case.length), Case.expected);
  }
  std::uint8_t Same[] = {1, 2};
  EXPECT_EQ(MemCompare(Same, Same, sizeof(Same)), 0);
}

using CompareTest = ImplementationTest<CompareRoutine>;
const Implementation kCompares[] = {
    {"HostMemCompare", nullptr, "MemCompare", reinterpret_cast<void*>(HostMemCompare)},
    {"ShippedMemCompare", kShipped, "MemCompare", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Routines, CompareTest, ::testing::ValuesIn(kCompares), NameOf);

// One differing byte at every position, at every alignment of both sides.
TEST_P(CompareTest, FindsTheDifferenceAtEveryPosition) {
  for (std::size_t Length = 0; Length <= kMaxShortLength; Length++) {
    for (std::size_t FirstOffset = 0; FirstOffset < kMisalignments; FirstOffset++) {
      for (std::size_t SecondOffset = 0; SecondOffset < kMisalignments; SecondOffset++) {
        SCOPED_TRACE(Where(Length, FirstOffset, SecondOffset));
        const auto Bytes = Pattern(Length + 1, 11);
        AlignedBuffer First(Length + 1 + kMisalignments, 0), Second(Length + 1 + kMisalignments, 0);
        std::uint8_t* Left = First.bytes() + FirstOffset;
        std::uint8_t* Right = Second.bytes() + SecondOffset;
        std::memcpy(Left, Bytes.data(), Length + 1);
        std::memcpy(Right, Bytes.data(), Length + 1);
        Right[Length] ^= 0xFF;  // just past the range
        ASSERT_EQ(routine(Left, Right, Length), 0);
        for (std::size_t At = 0; At < Length; At++) {
          const std::uint8_t Original = Right[At];
          Right[At] = static_cast<std::uint8_t>(Original + 0x81);
          ASSERT_EQ(routine(Left, Right, Length), INTN(Left[At]) - INTN(Right[At])) << "difference at " << At;
          Right[At] = Original;
        }
      }
    }
  }
}

TEST(MemCompare, EqualRangesEndingAPageAreReadOnlyUpToLength) {
  zema::test::GuardedPage FirstPage, SecondPage;
  const auto Bytes = Pattern(40, 5);
  const std::uint8_t* First = FirstPage.PlaceAtEnd<std::uint8_t>(Bytes);
  const std::uint8_t* Second = SecondPage.PlaceAtEnd<std::uint8_t>(Bytes);
  EXPECT_EQ(MemCompare(First, Second, Bytes.size()), 0);
}

}  // namespace
