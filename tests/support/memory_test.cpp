// The memory primitives against plain reference loops, over every short length and every
// misalignment of both ends, plus the lengths where a block routine changes its path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/memory.h"
#include "tests/support/guarded_page.h"

namespace {

constexpr std::size_t kMaxShortLength = 72;
constexpr std::size_t kMisalignments = 8;
// Beyond the short sweep: unit boundaries of the block moves, pages, and a large block.
constexpr std::size_t kLongLengths[] = {127, 128, 129, 255, 256, 257, 4095, 4096, 4097, 65536 + 5, 1048576 + 3};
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

TEST(MemCopy, DisjointRangesAtEveryAlignment) {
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

        EXPECT_EQ(MemCopy(To, Source.bytes() + SourceOffset, Length), To);
        ASSERT_EQ(std::memcmp(Target.bytes(), Expected.data(), Expected.size()), 0);
      }
    }
  }
}

// Every shift in both directions, including none, against memmove on a copy of the buffer.
TEST(MemCopy, OverlappingRangesKeepTheSourceBytes) {
  constexpr std::ptrdiff_t kMaxShift = 17;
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

        EXPECT_EQ(MemCopy(Buffer.data() + TargetAt, Buffer.data() + SourceAt, Length), Buffer.data() + TargetAt);
        ASSERT_EQ(Buffer, Expected);
      }
    }
  }
}

TEST(MemCopy, TargetOneAboveSourceShiftsWithoutRepeatingTheFirstByte) {
  std::uint8_t Bytes[17];
  for (std::uint8_t I = 0; I < sizeof(Bytes); I++) {
    Bytes[I] = static_cast<std::uint8_t>(0x10 + I);
  }
  MemCopy(Bytes + 1, Bytes, 16);
  EXPECT_EQ(Bytes[0], 0x10);
  for (std::uint8_t I = 1; I < sizeof(Bytes); I++) {
    EXPECT_EQ(Bytes[I], 0x10 + I - 1) << "at " << int(I);
  }
}

// A later forward copy would run backwards if the direction flag were left set.
TEST(MemCopy, BackwardCopyLeavesForwardOperationsIntact) {
  std::uint8_t Overlapping[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  MemCopy(Overlapping + 1, Overlapping, 16);
  std::uint8_t Source[24], Target[24] = {};
  for (std::uint8_t I = 0; I < sizeof(Source); I++) {
    Source[I] = I;
  }
  MemCopy(Target, Source, sizeof(Source));
  EXPECT_EQ(std::memcmp(Target, Source, sizeof(Source)), 0);
}

// MemZero and MemFill8 share the unit-and-tail store; each byte value shows in every position.
TEST(ByteStores, CoverExactlyTheRange) {
  struct Case {
    const char* name;
    void* (*store)(void* Buffer, UINTN Length);
    std::uint8_t value;
  };
  const Case kCases[] = {
      {"MemZero", [](void* Buffer, UINTN Length) { return MemZero(Buffer, Length); }, 0x00},
      {"MemFill8 0x5C", [](void* Buffer, UINTN Length) { return MemFill8(Buffer, Length, 0x5C); }, 0x5C},
      {"MemFill8 0xFF", [](void* Buffer, UINTN Length) { return MemFill8(Buffer, Length, 0xFF); }, 0xFF},
  };
  for (const Case& Case : kCases) {
    for (std::size_t Length : Lengths()) {
      for (std::size_t Offset : Offsets(Length)) {
        SCOPED_TRACE(std::string(Case.name) + " " + Where(Length, Offset, 0));
        AlignedBuffer Buffer(Length + 2 * kGuard + kMisalignments, kCanary);
        std::uint8_t* At = Buffer.bytes() + kGuard + Offset;
        std::vector<std::uint8_t> Expected(Buffer.bytes(), Buffer.bytes() + Buffer.words.size() * 8);
        std::fill_n(Expected.data() + kGuard + Offset, Length, Case.value);

        EXPECT_EQ(Case.store(At, Length), At);
        ASSERT_EQ(std::memcmp(Buffer.bytes(), Expected.data(), Expected.size()), 0);
      }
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
      {{0x80}, {0x7F}, 1, 1},                     // unsigned, not signed, bytes
      {{1, 2, 3}, {1, 2, 3}, 3, 0},
      {{1, 2, 3}, {1, 2, 9}, 3, 3 - 9},           // the last byte decides
      {{1, 5, 3}, {1, 2, 9}, 3, 5 - 2},           // the first difference decides
      {{1, 2, 3}, {1, 2, 9}, 2, 0},               // a difference past Length is not seen
      {{7}, {9}, 0, 0},
  };
  for (const Case& Case : kCases) {
    SCOPED_TRACE(testing::PrintToString(Case.first) + " / " + testing::PrintToString(Case.second));
    EXPECT_EQ(MemCompare(Case.first.data(), Case.second.data(), Case.length), Case.expected);
  }
  std::uint8_t Same[] = {1, 2};
  EXPECT_EQ(MemCompare(Same, Same, sizeof(Same)), 0);
}

// One differing byte at every position, at every alignment of both sides.
TEST(MemCompare, FindsTheDifferenceAtEveryPosition) {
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
        ASSERT_EQ(MemCompare(Left, Right, Length), 0);
        for (std::size_t At = 0; At < Length; At++) {
          const std::uint8_t Original = Right[At];
          Right[At] = static_cast<std::uint8_t>(Original + 0x81);
          ASSERT_EQ(MemCompare(Left, Right, Length), INTN(Left[At]) - INTN(Right[At])) << "difference at " << At;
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
