// Text helpers of the print tests: widening ASCII expectations and showing control characters.
#pragma once

#include <string>
#include <string_view>

#include "support/uefi/base.h"

namespace zema::print_test {

template <typename C>
std::basic_string<C> Units(std::string_view Ascii) {
  std::basic_string<C> Result;
  for (char Character : Ascii) {
    Result.push_back(static_cast<C>(static_cast<unsigned char>(Character)));
  }
  return Result;
}

// 16-bit units as readable ASCII: control and wide characters escaped.
inline std::string Shown(std::u16string_view Text) {
  std::string Result;
  for (char16_t Unit : Text) {
    if (Unit == u'\r') {
      Result += "\\r";
    } else if (Unit == u'\n') {
      Result += "\\n";
    } else if (Unit >= 0x20 && Unit < 0x7F) {
      Result.push_back(static_cast<char>(Unit));
    } else {
      Result += "\\u{" + std::to_string(Unit) + "}";
    }
  }
  return Result;
}

inline std::string Shown(std::string_view Text) { return Shown(Units<char16_t>(Text)); }

}  // namespace zema::print_test
