// ValueToUnicode: fixed-width digits, the size checks in their order, and nothing written on a
// refusal or beyond the terminator.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/print.h"
#include "tests/print/print_test_text.h"

namespace {

using zema::print_test::Shown;

std::string StatusText(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS:
      return "EFI_SUCCESS";
    case EFI_INVALID_PARAMETER:
      return "EFI_INVALID_PARAMETER";
    case EFI_BUFFER_TOO_SMALL:
      return "EFI_BUFFER_TOO_SMALL";
    default:
      return "status " + std::to_string(Status);
  }
}

TEST(ValueToUnicode, DigitsWidthsAndSizes) {
  struct Case {
    const char* name;
    UINTN flags;
    UINT64 value;
    UINTN width;
    UINTN bytes;
    EFI_STATUS expected;
    std::u16string_view text;  // written on success, terminator excluded
  };
  constexpr UINTN kHexZero = PF_HEX | PF_ZERO;
  static constexpr Case kCases[] = {
      {"hex zero-filled, with room", kHexZero, 10, 2, 40, EFI_SUCCESS, u"0A"},
      {"hex four digits", kHexZero, 0xAB, 4, 10, EFI_SUCCESS, u"00AB"},
      {"hex keeps the leading digits", kHexZero, 0xABCD, 2, 6, EFI_SUCCESS, u"AB"},
      {"hex full 64 bits", kHexZero, ~0ULL, 16, 34, EFI_SUCCESS, u"FFFFFFFFFFFFFFFF"},
      {"decimal shrinks to its digits", 0, 100, 5, 12, EFI_SUCCESS, u"100"},
      {"decimal keeps the leading digits", 0, 12345, 4, 10, EFI_SUCCESS, u"1234"},
      {"decimal zero", 0, 0, 4, 10, EFI_SUCCESS, u"0"},
      {"decimal zero-filled", PF_ZERO, 7, 5, 12, EFI_SUCCESS, u"00007"},
      {"width 0 writes only the terminator", PF_ZERO, 7, 0, 2, EFI_SUCCESS, u""},
      {"other flags are ignored", PF_LEFT | PF_PLUS | PF_GROUP | PF_64BIT, 1234, 4, 10, EFI_SUCCESS, u"1234"},
      {"hex without zero fill", PF_HEX, 0xAB, 4, 6, EFI_SUCCESS, u"AB"},
      {"exact fit", kHexZero, 10, 2, 6, EFI_SUCCESS, u"0A"},
      {"exact fit with an odd byte", kHexZero, 10, 2, 7, EFI_SUCCESS, u"0A"},
      {"one byte short", kHexZero, 10, 2, 5, EFI_BUFFER_TOO_SMALL, u""},
      {"width 2 in 4 bytes", 0, 100, 2, 4, EFI_BUFFER_TOO_SMALL, u""},
      {"width counted after shrinking", 0, 100, 5, 8, EFI_SUCCESS, u"100"},
      {"a width that would wrap the size", PF_ZERO, 7, ~0ULL, 64, EFI_BUFFER_TOO_SMALL, u""},
      {"largest size", 0, 1, 1, 2000001, EFI_SUCCESS, u"1"},
      {"size above the largest", 0, 1, 1, 2000002, EFI_INVALID_PARAMETER, u""},
  };
  for (const Case& Case : kCases) {
    SCOPED_TRACE(Case.name);
    // The buffer is larger than the size given, so that a write beyond it would show.
    std::u16string Buffer(40, u'#');
    const std::u16string Before = Buffer;
    EFI_STATUS Status = ValueToUnicode(Buffer.data(), Case.bytes, Case.flags, Case.value, Case.width);
    EXPECT_EQ(StatusText(Status), StatusText(Case.expected));
    std::u16string Expected = Before;
    if (Case.expected == EFI_SUCCESS) {
      Expected.replace(0, Case.text.size() + 1, std::u16string(Case.text) + u'\0');
    }
    EXPECT_EQ(Shown(Buffer), Shown(Expected));
  }
}

TEST(ValueToUnicode, NullBufferIsInvalid) {
  EXPECT_EQ(StatusText(ValueToUnicode(nullptr, 10, PF_HEX | PF_ZERO, 1, 2)), StatusText(EFI_INVALID_PARAMETER));
}

}  // namespace
