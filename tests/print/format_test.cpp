// The print engine's conversions, flags, widths, precisions, line breaks and slot rules, each case
// run in every combination of format and output width.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/print.h"
#include "tests/print/print_test_text.h"
#include "tests/support/guarded_page.h"

namespace {

using zema::print_test::Shown;
using zema::print_test::Units;

UINT64 Ptr(const void* Pointer) { return reinterpret_cast<UINT64>(Pointer); }

struct Width {
  const char* name;
  UINTN flags;
};
constexpr Width kWidths[] = {
    {"16-bit format, 16-bit output", PF_IN16 | PF_OUT16},
    {"8-bit format, 16-bit output", PF_OUT16},
    {"8-bit format, 8-bit output", 0},
    {"16-bit format, 8-bit output", PF_IN16},
};

struct Result {
  std::u16string text;  // the buffer up to the returned count
  UINTN count;
  bool terminated;         // a 0 stands right after the returned count
  bool pastSizeUntouched;  // the character right after the buffer's size kept its fill
};

// Runs FormatCore on an ASCII format in the given widths with a buffer of Chars characters.
Result Format(const Width& Mode, std::string_view FormatText, const std::vector<UINT64>& Slots, UINTN Chars = 256) {
  std::u16string Format16 = Units<char16_t>(FormatText);
  std::string Format8(FormatText);
  const void* FormatData = (Mode.flags & PF_IN16) != 0 ? static_cast<const void*>(Format16.c_str()) : Format8.c_str();
  PRINT_ARGS Args = {Slots.data(), Slots.size()};
  Result Out;
  if ((Mode.flags & PF_OUT16) != 0) {
    std::u16string Buffer(Chars + 1, u'#');
    Out.count = FormatCore(Buffer.data(), Chars, Mode.flags, FormatData, Args);
    Out.text = Buffer.substr(0, Out.count);
    Out.terminated = Out.count < Chars && Buffer[Out.count] == 0;
    Out.pastSizeUntouched = Buffer[Chars] == u'#';
  } else {
    std::string Buffer(Chars + 1, '#');
    Out.count = FormatCore(Buffer.data(), Chars, Mode.flags, FormatData, Args);
    Out.text = Units<char16_t>(Buffer.substr(0, Out.count));
    Out.terminated = Out.count < Chars && Buffer[Out.count] == 0;
    Out.pastSizeUntouched = Buffer[Chars] == '#';
  }
  return Out;
}

struct Case {
  std::string_view format;
  std::vector<UINT64> slots;
  std::string_view expected;
};

void RunCases(const std::vector<Case>& Cases) {
  for (const Width& Mode : kWidths) {
    SCOPED_TRACE(Mode.name);
    for (const Case& Case : Cases) {
      SCOPED_TRACE("format \"" + Shown(Case.format) + "\"");
      Result Out = Format(Mode, Case.format, Case.slots);
      EXPECT_EQ(Shown(Out.text), Shown(Case.expected));
      EXPECT_EQ(Out.count, Case.expected.size());
      EXPECT_TRUE(Out.terminated);
    }
  }
}

TEST(PrintFormat, DecimalSignsPaddingAndSizes) {
  RunCases({
      {"%d", {42}, "42"},
      {"%d", {0}, "0"},
      {"%5d", {42}, "   42"},
      {"%-5d|", {42}, "42   |"},
      {"%05d", {42}, "00042"},
      {"%05d", {static_cast<UINT64>(-42)}, "-0042"},
      {"%+d", {42}, "+42"},
      {"% d", {42}, " 42"},
      {"%+5d", {42}, "  +42"},
      {"%+05d", {42}, "+0042"},
      {"%-05d|", {42}, "42   |"},
      {"%.3d", {5}, "005"},
      {"%8.3d", {5}, "     005"},
      {"%8.3d", {static_cast<UINT64>(-5)}, "    -005"},
      {"%08.3d", {5}, "     005"},
      {"%.0d", {0}, ""},
      {"%+.0d", {0}, "+"},
      {"%.0d", {7}, "7"},
      {"%0d", {7}, "7"},
      // Without the 64-bit prefix only the low 32 bits count, sign-extended.
      {"%d", {0xFFFFFFFFu}, "-1"},
      {"%d", {0x100000005ULL}, "5"},
      {"%u", {0xFFFFFFFFu}, "4294967295"},
      {"%+u", {42}, "42"},
      {"% u", {42}, " 42"},
      {"%ld", {~0ULL}, "-1"},
      {"%Ld", {0x8000000000000000ULL}, "-9223372036854775808"},
      {"%lu", {~0ULL}, "18446744073709551615"},
      {"%lu", {0x100000005ULL}, "4294967301"},
  });
}

TEST(PrintFormat, Grouping) {
  RunCases({
      {"%,d", {1234567}, "1,234,567"},
      {"%,d", {static_cast<UINT64>(-1234)}, "-1,234"},
      {"%,d", {123}, "123"},
      {"%,d", {1000}, "1,000"},
      {"%,d", {0}, "0"},
      {"%,.0d", {0}, "0"},  // grouping forces precision 1
      {"%0,10d", {1234567}, " 1,234,567"},
      {"%-,10d|", {1234567}, "1,234,567 |"},
      {"%,ld", {~0ULL >> 1}, "9,223,372,036,854,775,807"},
      {"%,x", {0x12345}, "12345"},  // never for hexadecimal
  });
}

TEST(PrintFormat, Hexadecimal) {
  RunCases({
      {"%x", {255}, "FF"},
      {"%x", {0xabcdef}, "ABCDEF"},
      {"%8X", {255}, "000000FF"},
      {"%8x", {255}, "      FF"},
      {"%08x", {255}, "000000FF"},
      {"%-8X|", {255}, "FF      |"},
      {"%x", {0xFFFFFFFFu}, "FFFFFFFF"},
      {"%x", {~0ULL}, "FFFFFFFF"},
      {"%lx", {~0ULL}, "FFFFFFFFFFFFFFFF"},
      {"%+x", {255}, "+FF"},
      {"%X", {0}, "0"},
      {"%p", {0x1234}, "1234"},
      {"%16p", {0xABC}, "0000000000000ABC"},
      {"%+ p", {0x100000000ULL}, "100000000"},
  });
}

TEST(PrintFormat, TextsAndCharacters) {
  RunCases({
      {"%s", {Ptr(u"abc")}, "abc"},
      {"%S", {Ptr(u"abc")}, "abc"},
      {"%a", {Ptr("abc")}, "abc"},
      {"%s", {Ptr(u"")}, ""},
      {"%.2s", {Ptr(u"abcdef")}, "ab"},
      {"%.2a", {Ptr("abcdef")}, "ab"},
      {"%5s", {Ptr(u"abc")}, "  abc"},
      {"%-5s|", {Ptr(u"abc")}, "abc  |"},
      {"%.5s", {Ptr(u"abc")}, "  abc"},
      {"%2s", {Ptr(u"abcdef")}, "abcdef"},
      {"%3s|", {Ptr(u"")}, "   |"},
      {"%s", {0}, "<null string>"},
      {"%a", {0}, "<null string>"},
      {"%.4a", {0}, "<nul"},
      {"%c", {'A'}, "A"},
      {"%c", {0x10041}, "A"},  // low 16 bits only
      {"%3c", {'A'}, "  A"},
      {"%-3c|", {'A'}, "A  |"},
      {"%%", {}, "%"},
      {"%q", {}, "q"},
      {"%5q", {}, "    q"},
      {"%-3%|", {}, "%  |"},
      {"100%% %s", {Ptr(u"sure")}, "100% sure"},
  });
}

TEST(PrintFormat, StarTakesWidthAndPrecisionFromSlots) {
  RunCases({
      {"%*d", {6, 42}, "    42"},
      {"%-*d|", {4, 7}, "7   |"},
      {"%.*s", {2, Ptr(u"abcdef")}, "ab"},
      {"%*.*s|", {5, 2, Ptr(u"abcdef")}, "   ab|"},
      {"%0*d", {4, 7}, "0007"},
  });
}

TEST(PrintFormat, LineBreaksComeOutAsCrLf) {
  RunCases({
      {"A\nB", {}, "A\r\nB"},
      {"A\n\rB", {}, "A\r\nB"},
      {"A\r\nB", {}, "A\r\nB"},
      {"A\rB", {}, "A\rB"},
      {"A\n\nB", {}, "A\r\n\r\nB"},
      {"A\r\rB", {}, "A\r\rB"},
      {"A%\nB", {}, "A\r\nB"},
      {"A%\rB", {}, "A\rB"},
      {"\n", {}, "\r\n"},
  });
}

TEST(PrintFormat, FormatEndingInsideConversion) {
  RunCases({
      {"ab%", {}, "ab"},
      {"ab%-", {}, "ab"},
      {"ab%5", {}, "ab     "},
      {"ab%3", {}, "ab   "},
      {"ab%-3", {}, "ab   "},
      {"ab%l", {}, "ab"},
      // A precision alone shows nothing; with a width, the width alone counts.
      {"ab%.3", {}, "ab"},
      {"ab%.*", {3}, "ab"},
      {"ab%2.5", {}, "ab  "},
      {"ab%5.3", {}, "ab     "},
      {"ab%-2.5", {}, "ab  "},
  });
}

TEST(PrintFormat, GuidsTimesAndStatuses) {
  static constexpr EFI_GUID kGuid =
      EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);
  static constexpr EFI_GUID kSmall = EFI_GUID_INIT(0x1, 0x2, 0x3, 0, 1, 2, 3, 4, 5, 6, 0xff);
  static constexpr EFI_TIME kTime = {.Year = 2024, .Month = 3, .Day = 7, .Hour = 9, .Minute = 5, .Second = 59};
  static constexpr EFI_TIME kLate = {.Year = 999, .Month = 12, .Day = 31, .Hour = 23, .Minute = 59};
  RunCases({
      {"%g", {Ptr(&kGuid)}, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {"%g", {Ptr(&kSmall)}, "00000001-0002-0003-0001-0203040506FF"},
      {"%g", {0}, "<null guid>"},
      {"%.8g", {Ptr(&kGuid)}, "8BE4DF61"},
      {"[%40g]", {Ptr(&kGuid)}, "[    8BE4DF61-93CA-11D2-AA0D-00E098032B8C]"},
      {"%t", {Ptr(&kTime)}, "03/07/2024  09:05"},
      {"%t", {Ptr(&kLate)}, "12/31/0999  23:59"},
      {"%t", {0}, "<null time>"},
      {"%r", {EFI_SUCCESS}, "Success"},
      {"%r", {EFI_WARN_UNKNOWN_GLYPH}, "Warning Unknown Glyph"},
      {"%r", {7}, "Warning Reset Required"},
      {"%r", {8}, "00000008"},
      {"%r", {EFI_LOAD_ERROR}, "Load Error"},
      {"%r", {EFI_NOT_FOUND}, "Not Found"},
      {"%r", {EFI_MEDIA_CHANGED}, "Media changed"},
      {"%r", {EFI_NO_MAPPING}, "No mapping"},
      {"%r", {EFI_ENCODE_ERROR(29)}, "Reserved (29)"},
      {"%r", {EFI_ENCODE_ERROR(34)}, "IP Address Conflict"},
      {"%r", {EFI_HTTP_ERROR}, "HTTP Error"},
      {"%r", {EFI_ENCODE_ERROR(0)}, "00000000"},
      {"%r", {EFI_ENCODE_ERROR(36)}, "00000024"},
      {"%r", {EFI_ENCODE_ERROR(48)}, "00000030"},
      {"%r", {EFI_NOT_AVAILABLE_YET}, "00000002"},
      {"%r", {0x100000000ULL}, "00000000"},
      {"%12r|", {EFI_NOT_FOUND}, "   Not Found|"},
  });
}

TEST(PrintFormat, ConversionsPastTheLastSlotReadZero) {
  RunCases({
      {"%d %x %s %a %g %t %r|", {}, "0 0 <null string> <null string> <null guid> <null time> Success|"},
      {"%d %d %d", {7}, "7 0 0"},
      {"%*d|", {}, "0|"},
      {"%c|", {}, " |"},  // a zero character counts as an empty text, padded to precision 1
  });
}

TEST(PrintFormat, EightBitCharactersAreUnsignedAndWideOnesKeepTheirLowByte) {
  std::vector<UINT64> Slots = {Ptr(u"\u0141\u00e9")};
  std::string Format8 = "\xe9%s";
  std::u16string Wide(8, u'#');
  EXPECT_EQ(FormatCore(Wide.data(), Wide.size(), PF_OUT16, Format8.c_str(), {Slots.data(), Slots.size()}), 3u);
  EXPECT_EQ(Wide.substr(0, 4), std::u16string(u"\u00e9\u0141\u00e9\0", 4));
  std::string Narrow(8, '#');
  EXPECT_EQ(FormatCore(Narrow.data(), Narrow.size(), 0, Format8.c_str(), {Slots.data(), Slots.size()}), 3u);
  EXPECT_EQ(Narrow.substr(0, 4), std::string("\xe9\x41\xe9\0", 4));
}

// Every buffer size from 1 up: the output is the leading part of the full text, the result counts
// exactly what was written, the terminator follows it, and nothing beyond the size changes. Each
// field is cut in its pad, its sign, its zeros and its digits or text.
struct TruncationCase {
  std::string_view format;
  std::vector<UINT64> slots;
  std::string_view full;
};

TEST(PrintFormat, TruncatesAtEveryBufferSize) {
  const std::vector<TruncationCase> kCases = {
      {"%-6s|%,d|%08X\n%5.2s%+d%c%r",
       {Ptr(u"ab"), 1234567, 0xBEEF, Ptr(u"xyz"), 42, 'Z', EFI_NOT_FOUND},
       "ab    |1,234,567|0000BEEF\r\n   xy+42ZNot Found"},
      {"%6d|%-6d|%06d|% 5.3u|%-7lx|%5s",
       {static_cast<UINT64>(-42), static_cast<UINT64>(-7), static_cast<UINT64>(-31), 9, 0xABCDEF012ULL, Ptr(u"ok")},
       "   -42|-7    |-00031|  009|ABCDEF012|   ok"},
  };
  for (const TruncationCase& Case : kCases) {
    SCOPED_TRACE(std::string(Case.format));
    for (const Width& Mode : kWidths) {
      SCOPED_TRACE(Mode.name);
      const std::u16string Full = Format(Mode, Case.format, Case.slots).text;
      ASSERT_EQ(Shown(Full), Shown(Case.full));
      for (UINTN Size = 1; Size <= Full.size() + 2; Size++) {
        SCOPED_TRACE("buffer size " + std::to_string(Size));
        const UINTN Expected = std::min<UINTN>(Size - 1, Full.size());
        Result Out = Format(Mode, Case.format, Case.slots, Size);
        EXPECT_EQ(Out.count, Expected);
        EXPECT_EQ(Shown(Out.text), Shown(Full.substr(0, Expected)));
        EXPECT_TRUE(Out.terminated);
        EXPECT_TRUE(Out.pastSizeUntouched);
      }
    }
  }
}

// A text argument is measured only as far as the output can show it: an unterminated text
// ending a page is safe under a precision and under a small buffer.
TEST(PrintFormat, TextArgumentIsReadNoFurtherThanNeeded) {
  zema::test::GuardedPage Page;
  const std::u16string Letters = u"abcdef";
  const CHAR16* Text = Page.PlaceAtEnd<char16_t>(Letters);
  std::u16string Buffer(16, u'#');
  EXPECT_EQ(PrintToUnicode(Buffer.data(), Buffer.size() * 2, u"%.6s|", Text), 7u);
  EXPECT_EQ(Buffer.substr(0, 8), std::u16string(u"abcdef|\0", 8));
  EXPECT_EQ(PrintToUnicode(Buffer.data(), 5 * 2, u"%s", Text), 4u);
  EXPECT_EQ(Buffer.substr(0, 5), std::u16string(u"abcd\0", 5));
  EXPECT_EQ(PrintToUnicode(Buffer.data(), 3 * 2, u"%6s", Text), 2u);
  EXPECT_EQ(Buffer.substr(0, 3), std::u16string(u"ab\0", 3));
}

}  // namespace
