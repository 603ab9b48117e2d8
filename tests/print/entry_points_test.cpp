// The three print entry points: sizes in bytes, the engine's refusals (untouched buffer, result
// 0), and how each argument type becomes its slot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/print.h"
#include "tests/print/print_test_text.h"

namespace {

using zema::print_test::Shown;

TEST(PrintEntryPoints, UnicodeSizesAreBytes) {
  std::u16string Buffer(12, u'#');
  // 16 bytes are 8 characters: 7 and the terminator.
  EXPECT_EQ(PrintToUnicode(Buffer.data(), 16, u"%s", u"Configuration"), 7u);
  EXPECT_EQ(Buffer.substr(0, 9), std::u16string(u"Configu\0#", 9));
  // An odd last byte is not used.
  Buffer.assign(12, u'#');
  EXPECT_EQ(PrintToUnicodeFromAscii(Buffer.data(), 17, "%s", u"Configuration"), 7u);
  EXPECT_EQ(Buffer.substr(0, 9), std::u16string(u"Configu\0#", 9));

  std::string Narrow(12, '#');
  EXPECT_EQ(PrintToAscii(Narrow.data(), 8, "%a", "Configuration"), 7u);
  EXPECT_EQ(Narrow.substr(0, 9), std::string("Configu\0#", 9));
}

TEST(PrintEntryPoints, RefusalsReturnZeroAndLeaveTheBufferUntouched) {
  std::u16string Buffer(8, u'#');
  const std::u16string Before = Buffer;
  struct Case {
    const char* name;
    CHAR16* buffer;
    UINTN bytes;
    const CHAR16* format;
  };
  const Case kCases[] = {
      {"size 0", Buffer.data(), 0, u"abc"},
      {"size 1 byte: no whole character", Buffer.data(), 1, u"abc"},
      {"null format", Buffer.data(), 16, nullptr},
      {"null format and size 0", Buffer.data(), 0, nullptr},
      {"null buffer", nullptr, 16, u"abc"},
      {"null buffer and size 0", nullptr, 0, u"abc"},
      {"above the largest size", Buffer.data(), (PRINT_MAX_CHARS + 1) * 2, u"abc"},
  };
  for (const Case& Case : kCases) {
    SCOPED_TRACE(Case.name);
    EXPECT_EQ(PrintToUnicode(Case.buffer, Case.bytes, Case.format, 1), 0u);
    EXPECT_TRUE(Buffer == Before);
  }
}

TEST(PrintEntryPoints, OneCharacterBufferTakesOnlyTheTerminator) {
  std::string Narrow(4, '#');
  EXPECT_EQ(PrintToAscii(Narrow.data(), 1, "abc"), 0u);
  EXPECT_EQ(Narrow, std::string("\0###", 4));
  std::u16string Wide(4, u'#');
  EXPECT_EQ(PrintToUnicode(Wide.data(), 3, u"abc"), 0u);
  EXPECT_EQ(Wide, std::u16string(u"\0###", 4));
}

TEST(PrintEntryPoints, LargestBufferAndFormatLengths) {
  std::string Buffer(PRINT_MAX_CHARS + 1, '#');
  std::string Format(PRINT_MAX_CHARS, 'f');
  {
    SCOPED_TRACE("largest size and longest format");
    EXPECT_EQ(PrintToAscii(Buffer.data(), PRINT_MAX_CHARS, Format.c_str()), PRINT_MAX_CHARS - 1);
    EXPECT_EQ(Buffer[PRINT_MAX_CHARS - 1], '\0');
    EXPECT_EQ(Buffer[PRINT_MAX_CHARS], '#');
  }
  {
    SCOPED_TRACE("one character too many in the format");
    Buffer.assign(16, '#');
    Format.push_back('f');
    EXPECT_EQ(PrintToAscii(Buffer.data(), 16, Format.c_str()), 0u);
    EXPECT_EQ(Buffer, std::string(16, '#'));
  }
  {
    SCOPED_TRACE("one character too many in the size");
    std::u16string Wide(PRINT_MAX_CHARS + 1, u'#');
    EXPECT_EQ(FormatCore(Wide.data(), PRINT_MAX_CHARS + 1, PF_OUT16, "abc", {nullptr, 0}), 0u);
    EXPECT_EQ(Wide[0], u'#');
    EXPECT_EQ(FormatCore(Wide.data(), PRINT_MAX_CHARS, PF_OUT16, "abc", {nullptr, 0}), 3u);
  }
}

enum SMALL_ENUM : UINT8 { SmallSeven = 7 };
enum class SIGNED_ENUM : INT32 { MinusTwo = -2 };

// Each argument type becomes one slot: integers widened with their signedness, pointers by address.
TEST(PrintEntryPoints, ArgumentsBecomeSlots) {
  std::u16string Buffer(64, u'#');
  auto Print = [&](const CHAR16* Format, auto... Args) {
    UINTN Count = PrintToUnicode(Buffer.data(), Buffer.size() * 2, Format, Args...);
    return Shown(std::u16string_view(Buffer.data(), Count));
  };
  const CHAR16 Array[] = u"array";
  const CHAR16* Null = nullptr;
  static constexpr EFI_GUID kGuid = EFI_GUID_INIT(0x12345678, 0x9ABC, 0xDEF0, 1, 2, 3, 4, 5, 6, 7, 8);
  EXPECT_EQ(Print(u"%d", static_cast<INT8>(-1)), "-1");
  EXPECT_EQ(Print(u"%d", static_cast<UINT8>(200)), "200");
  EXPECT_EQ(Print(u"%x", static_cast<UINT16>(0xFFFF)), "FFFF");
  EXPECT_EQ(Print(u"%ld", static_cast<INT64>(-5)), "-5");
  EXPECT_EQ(Print(u"%lx", -1), "FFFFFFFFFFFFFFFF");   // a signed int widens with its sign
  EXPECT_EQ(Print(u"%lx", 0xFFFFFFFFu), "FFFFFFFF");  // an unsigned one with zeros
  EXPECT_EQ(Print(u"%lu", static_cast<UINTN>(1) << 40), "1099511627776");
  EXPECT_EQ(Print(u"%d %d", SmallSeven, SIGNED_ENUM::MinusTwo), "7 -2");
  EXPECT_EQ(Print(u"%c%c", u'Z', 'y'), "Zy");
  EXPECT_EQ(Print(u"%d", true), "1");
  EXPECT_EQ(Print(u"%s %s %s", Array, Null, nullptr), "array <null string> <null string>");
  EXPECT_EQ(Print(u"%a", "narrow"), "narrow");
  EXPECT_EQ(Print(u"%g", &kGuid), "12345678-9ABC-DEF0-0102-030405060708");
  EXPECT_EQ(Print(u"%r", EFI_BUFFER_TOO_SMALL), "Buffer Too Small");
  EXPECT_EQ(Print(u"no arguments"), "no arguments");
  EXPECT_EQ(Print(u"%p", reinterpret_cast<const void*>(0x1000)), "1000");
}

}  // namespace
