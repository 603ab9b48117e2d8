// The bounded string routines: statuses and their order, nothing written on a refusal, overlap
// rules, and no read past a bound.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/strings.h"
#include "tests/print/print_test_text.h"
#include "tests/support/guarded_page.h"

namespace {

using namespace std::literals;

std::string StatusName(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS:
      return "EFI_SUCCESS";
    case EFI_INVALID_PARAMETER:
      return "EFI_INVALID_PARAMETER";
    case EFI_BAD_BUFFER_SIZE:
      return "EFI_BAD_BUFFER_SIZE";
    case EFI_BUFFER_TOO_SMALL:
      return "EFI_BUFFER_TOO_SMALL";
    case EFI_ACCESS_DENIED:
      return "EFI_ACCESS_DENIED";
    default:
      return "status " + std::to_string(Status);
  }
}

// Widens ASCII test text to the routine's unit type.
using zema::print_test::Units;

using BoundedWriter = EFI_STATUS (*)(void* Target, UINTN TargetSize, const void* Source);

template <typename C, EFI_STATUS (*Routine)(C*, UINTN, const C*)>
EFI_STATUS Call(void* Target, UINTN TargetSize, const void* Source) {
  return Routine(static_cast<C*>(Target), TargetSize, static_cast<const C*>(Source));
}

struct Writer {
  const char* name;
  BoundedWriter call;
  bool appends;  // writes at the destination's terminator rather than at its start
};

struct Ucs2 {
  using Char = CHAR16;
  static UINTN LengthBounded(const Char* Text, UINTN Limit) { return Utf16LengthBounded(Text, Limit); }
  static EFI_STATUS Append(Char* Target, UINTN TargetSize, const Char* Source) {
    return Utf16AppendBounded(Target, TargetSize, Source);
  }
  static std::vector<Writer> Writers() {
    return {{"Utf16CopyBounded", Call<Char, Utf16CopyBounded>, false},
            {"Utf16AppendBounded", Call<Char, Utf16AppendBounded>, true}};
  }
};

struct Ascii {
  using Char = CHAR8;
  static UINTN LengthBounded(const Char* Text, UINTN Limit) { return AsciiLengthBounded(Text, Limit); }
  static EFI_STATUS Append(Char* Target, UINTN TargetSize, const Char* Source) {
    return AsciiAppendBounded(Target, TargetSize, Source);
  }
  static std::vector<Writer> Writers() { return {{"AsciiAppendBounded", Call<Char, AsciiAppendBounded>, true}}; }
};

constexpr char kCanary = '#';

// A small buffer holding a destination and a source at chosen offsets, the rest a nonzero canary,
// so that the whole effect of a call (or its absence) shows in one comparison.
struct ArenaCase {
  const char* name;
  std::size_t targetOffset;
  std::string_view destination;  // initial units at the target, terminator included only when given
  UINTN targetSize;
  std::size_t sourceOffset;
  std::string_view source;  // stored with its terminator, after the destination
  EFI_STATUS expected;
  std::string_view result;  // the destination's text after a success
};

template <typename C, typename Routine>
void RunArenaCases(std::span<const ArenaCase> Cases, Routine Call) {
  constexpr std::size_t kArenaUnits = 32;
  for (const ArenaCase& Case : Cases) {
    SCOPED_TRACE(Case.name);
    std::basic_string<C> Arena(kArenaUnits, static_cast<C>(kCanary));
    Arena.replace(Case.targetOffset, Case.destination.size(), Units<C>(Case.destination));
    auto Source = Units<C>(Case.source);
    Source.push_back(0);
    Arena.replace(Case.sourceOffset, Source.size(), Source);
    ASSERT_EQ(Arena.size(), kArenaUnits) << "case does not fit the arena";
    std::basic_string<C> Expected = Arena;
    if (Case.expected == EFI_SUCCESS) {
      auto Result = Units<C>(Case.result);
      Result.push_back(0);
      Expected.replace(Case.targetOffset, Result.size(), Result);
    }

    EFI_STATUS Status = Call(Arena.data() + Case.targetOffset, Case.targetSize, Arena.data() + Case.sourceOffset);

    EXPECT_EQ(StatusName(Status), StatusName(Case.expected));
    EXPECT_TRUE(Arena == Expected) << "the arena holds other units than expected";
  }
}

template <typename T>
class BoundedStrings : public ::testing::Test {};
using Widths = ::testing::Types<Ucs2, Ascii>;
TYPED_TEST_SUITE(BoundedStrings, Widths);

TYPED_TEST(BoundedStrings, LengthStopsAtFirstZeroOrAtLimit) {
  using C = typename TypeParam::Char;
  struct Case {
    std::string_view text;
    UINTN limit;
    UINTN expected;
  };
  constexpr Case kCases[] = {
      {"abc", 0, 0}, {"abc", 1, 1}, {"abc", 3, 3}, {"abc", 4, 3}, {"abc", 100, 3}, {"", 5, 0},
  };
  for (const Case& Case : kCases) {
    SCOPED_TRACE(std::string(Case.text) + " limit " + std::to_string(Case.limit));
    auto Text = Units<C>(Case.text);
    EXPECT_EQ(TypeParam::LengthBounded(Text.c_str(), Case.limit), Case.expected);
  }
  EXPECT_EQ(TypeParam::LengthBounded(nullptr, 5), 0u);
}

TYPED_TEST(BoundedStrings, LengthOfUnterminatedTextReadsOnlyLimitUnits) {
  using C = typename TypeParam::Char;
  zema::test::GuardedPage Page;
  auto Text = Units<C>("abcd");
  const C* AtEnd = Page.PlaceAtEnd<C>(Text);
  EXPECT_EQ(TypeParam::LengthBounded(AtEnd, Text.size()), Text.size());
}

TYPED_TEST(BoundedStrings, Append) {
  using C = typename TypeParam::Char;
  static constexpr ArenaCase kCases[] = {
      {"appends after the text", 0, "ab\0"sv, 8, 16, "cde", EFI_SUCCESS, "abcde"},
      {"exact fit", 0, "ab\0"sv, 6, 16, "cde", EFI_SUCCESS, "abcde"},
      {"one unit short", 0, "ab\0"sv, 5, 16, "cde", EFI_BUFFER_TOO_SMALL, ""},
      {"to an empty destination", 0, "\0"sv, 4, 16, "abc", EFI_SUCCESS, "abc"},
      {"empty source to a full destination", 0, "abc\0"sv, 4, 16, "", EFI_SUCCESS, "abc"},
      {"unterminated destination", 0, "abcd", 4, 16, "x", EFI_BAD_BUFFER_SIZE, ""},
      {"unterminated destination, empty source", 0, "abcd", 4, 16, "", EFI_BAD_BUFFER_SIZE, ""},
      {"terminator one past the size", 0, "abcd\0"sv, 4, 16, "x", EFI_BAD_BUFFER_SIZE, ""},
      {"source inside the free tail", 0, "ab\0"sv, 12, 6, "xy", EFI_ACCESS_DENIED, ""},
      {"source is the destination", 0, "ab\0"sv, 8, 0, "ab", EFI_ACCESS_DENIED, ""},
      {"destination ends where the source starts", 0, "ab\0"sv, 8, 8, "xy", EFI_SUCCESS, "abxy"},
      {"destination starts past the source terminator", 3, "ab\0"sv, 8, 0, "xy", EFI_SUCCESS, "abxy"},
      {"too small is reported before overlap", 0, "ab\0"sv, 5, 3, "cdef", EFI_BUFFER_TOO_SMALL, ""},
      {"no terminator is reported before overlap", 0, "abcd", 4, 2, "cd", EFI_BAD_BUFFER_SIZE, ""},
  };
  RunArenaCases<C>(kCases, TypeParam::Append);
}

TYPED_TEST(BoundedStrings, AppendReadsNoFurtherThanItsBounds) {
  using C = typename TypeParam::Char;
  {
    SCOPED_TRACE("unterminated destination ending a page");
    zema::test::GuardedPage Page;
    auto Full = Units<C>("abcd");
    C* Target = Page.PlaceAtEnd<C>(Full);
    auto Source = Units<C>("x");
    EXPECT_EQ(StatusName(TypeParam::Append(Target, Full.size(), Source.c_str())), StatusName(EFI_BAD_BUFFER_SIZE));
    EXPECT_TRUE(std::basic_string<C>(Target, Full.size()) == Full);
  }
  {
    SCOPED_TRACE("unterminated source ending a page, as long as the room");
    zema::test::GuardedPage Page;
    auto Text = Units<C>("wxyz");
    const C* Source = Page.PlaceAtEnd<C>(Text);
    std::basic_string<C> Target = Units<C>("ab");
    Target.push_back(0);
    Target.append(3, static_cast<C>(kCanary));
    const auto Before = Target;
    EXPECT_EQ(StatusName(TypeParam::Append(Target.data(), 6, Source)), StatusName(EFI_BUFFER_TOO_SMALL));
    EXPECT_TRUE(Target == Before);
  }
}

// The checks of every bounded writer: statuses, their order, and the size limit.
TYPED_TEST(BoundedStrings, ParameterChecksAndSizeLimit) {
  using C = typename TypeParam::Char;
  // The destination is empty at its end: an append there fits exactly at the largest accepted size.
  constexpr UINTN kTerminatorAt = MAX_STRING_CHARS - 4;
  const auto Source = Units<C>("abc");
  struct Case {
    const char* name;
    bool nullTarget;
    bool nullSource;
    UINTN targetSize;
    EFI_STATUS expected;
  };
  constexpr Case kCases[] = {
      {"null target", true, false, 10, EFI_INVALID_PARAMETER},
      {"null source", false, true, 10, EFI_INVALID_PARAMETER},
      {"size 0", false, false, 0, EFI_INVALID_PARAMETER},
      {"null source and size 0", false, true, 0, EFI_INVALID_PARAMETER},
      {"one above the largest size", false, false, MAX_STRING_CHARS + 1, EFI_INVALID_PARAMETER},
      {"largest size", false, false, MAX_STRING_CHARS, EFI_SUCCESS},
  };
  static_assert(MAX_STRING_CHARS == 1000000);
  for (const Writer& Writer : TypeParam::Writers()) {
    for (const Case& Case : kCases) {
      SCOPED_TRACE(std::string(Writer.name) + ": " + Case.name);
      std::basic_string<C> Target(MAX_STRING_CHARS + 1, static_cast<C>(kCanary));
      Target[kTerminatorAt] = 0;
      std::basic_string<C> Expected = Target;
      if (Case.expected == EFI_SUCCESS) {
        Expected.replace(Writer.appends ? kTerminatorAt : 0, Source.size() + 1, Source.c_str(), Source.size() + 1);
      }
      EFI_STATUS Status = Writer.call(Case.nullTarget ? nullptr : Target.data(), Case.targetSize,
                                      Case.nullSource ? nullptr : Source.c_str());
      EXPECT_EQ(StatusName(Status), StatusName(Case.expected));
      EXPECT_TRUE(Target == Expected) << "destination changed other than expected";
    }
  }
}

TEST(Utf16CopyBounded, Cases) {
  static constexpr ArenaCase kCases[] = {
      {"fits with room", 0, "", 10, 16, "hello", EFI_SUCCESS, "hello"},
      {"exact fit", 0, "", 6, 16, "hello", EFI_SUCCESS, "hello"},
      {"one unit short", 0, "", 5, 16, "hello", EFI_BUFFER_TOO_SMALL, ""},
      {"empty source", 0, "", 1, 16, "", EFI_SUCCESS, ""},
      {"onto itself", 8, "", 10, 8, "hello", EFI_ACCESS_DENIED, ""},
      {"target starts inside the source", 10, "", 10, 8, "hello", EFI_ACCESS_DENIED, ""},
      {"target starts on the source terminator", 13, "", 10, 8, "hello", EFI_ACCESS_DENIED, ""},
      {"target starts past the source terminator", 14, "", 10, 8, "hello", EFI_SUCCESS, "hello"},
      {"destination ends where the source starts", 0, "", 8, 8, "hello", EFI_SUCCESS, "hello"},
      {"destination buffer covers the source start", 0, "", 9, 8, "hello", EFI_ACCESS_DENIED, ""},
      {"too small is reported before overlap", 8, "", 3, 8, "hello", EFI_BUFFER_TOO_SMALL, ""},
  };
  RunArenaCases<CHAR16>(kCases, Utf16CopyBounded);
}

TEST(Utf16CopyBounded, UnterminatedSourceIsReadOnlyUpToTheTargetSize) {
  zema::test::GuardedPage Page;
  const std::u16string_view Text = u"hello";
  const CHAR16* Source = Page.PlaceAtEnd<CHAR16>(Text);
  std::u16string Target(5, u'#');
  EXPECT_EQ(StatusName(Utf16CopyBounded(Target.data(), Target.size(), Source)), StatusName(EFI_BUFFER_TOO_SMALL));
  EXPECT_EQ(Target, u"#####");
}

// Units whose low byte is 0 are characters, not terminators.
TEST(Utf16Length, CountsWholeCodeUnits) {
  struct Case {
    std::u16string_view text;
    UINTN length;
  };
  constexpr Case kCases[] = {{u"", 0}, {u"a", 1}, {u"\x0100\x0200z", 3}, {u"\xFFFF\x8000", 2}};
  for (const Case& Case : kCases) {
    SCOPED_TRACE(testing::PrintToString(Case.length));
    std::u16string Text(Case.text);
    EXPECT_EQ(Utf16Length(Text.c_str()), Case.length);
    EXPECT_EQ(Utf16LengthBounded(Text.c_str(), 100), Case.length);
  }
}

TEST(Utf16Find, FirstOccurrence) {
  constexpr std::size_t kNone = std::u16string_view::npos;
  struct Case {
    std::u16string_view text;
    std::u16string_view pattern;
    std::size_t at;
  };
  constexpr Case kCases[] = {
      {u"abc", u"", 0},
      {u"", u"", 0},
      {u"", u"a", kNone},
      {u"abc", u"abc", 0},
      {u"abc", u"c", 2},
      {u"aab", u"ab", 1},  // a partial match must not skip the next starts
      {u"aaab", u"aab", 1},
      {u"ababac", u"abac", 2},
      {u"abcabd", u"abd", 3},
      {u"abab", u"bab", 1},
      {u"abcab", u"ab", 0},      // the first of two
      {u"abc", u"abcd", kNone},  // pattern runs past the text's end
      {u"ABC", u"abc", kNone},   // no case folding
      {u"\x0141", u"\x0041", kNone},
      {u"x\x0141y", u"\x0141y", 1},
  };
  for (const Case& Case : kCases) {
    SCOPED_TRACE(testing::PrintToString(Case.at));
    std::u16string Text(Case.text), Pattern(Case.pattern);
    const CHAR16* Found = Utf16Find(Text.c_str(), Pattern.c_str());
    if (Case.at == kNone) {
      EXPECT_EQ(Found, nullptr);
    } else {
      EXPECT_EQ(Found, Text.c_str() + Case.at);
    }
  }
}

TEST(AsciiSizeWithNul, CountsTheTerminator) {
  EXPECT_EQ(AsciiSizeWithNul(""), 1u);
  EXPECT_EQ(AsciiSizeWithNul("eng;en"), 7u);
}

TEST(AsciiCompareN, StopRuleAndSignedDifference) {
  struct Case {
    const char* first;
    const char* second;
    UINTN length;
    INTN expected;
  };
  constexpr Case kCases[] = {
      {"eng", "en", 3, 'g'},                          // a character against the terminator
      {"en", "eng", 2, 0},                            // stops at Length - 1
      {"en", "eng", 3, -'g'},      {"a", "b", 0, 0},  // nothing compared
      {"a", "b", 1, -1},                              // the last position is still compared
      {"ab", "ax", 1, 0},          {"abc", "abd", 3, 'c' - 'd'},
      {"abc", "abd", 2, 0},        {"abc", "abc", 100, 0},         // stops at the common terminator
      {"", "a", 5, -'a'},          {"\x80", "\x01", 1, -128 - 1},  // 8-bit characters are signed
      {"\x01", "\xFF", 1, 1 - -1}, {"x\x7F", "x\x80", 2, 127 - -128},
  };
  for (const Case& Case : kCases) {
    SCOPED_TRACE(std::string(Case.first) + " / " + Case.second + " over " + std::to_string(Case.length));
    EXPECT_EQ(AsciiCompareN(Case.first, Case.second, Case.length), Case.expected);
  }
}

TEST(AsciiCompareN, UnterminatedTextsAreReadOnlyUpToLength) {
  struct Case {
    std::string_view first;
    std::string_view second;
    INTN expected;
  };
  constexpr Case kCases[] = {{"eng", "eng", 0}, {"enx", "eng", 'x' - 'g'}};
  for (const Case& Case : kCases) {
    SCOPED_TRACE(std::string(Case.first) + " / " + std::string(Case.second));
    zema::test::GuardedPage FirstPage, SecondPage;
    const CHAR8* First = FirstPage.PlaceAtEnd<CHAR8>(Case.first);
    const CHAR8* Second = SecondPage.PlaceAtEnd<CHAR8>(Case.second);
    EXPECT_EQ(AsciiCompareN(First, Second, Case.first.size()), Case.expected);
  }
}

}  // namespace
