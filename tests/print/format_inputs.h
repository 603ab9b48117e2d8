// Inputs of the print engine as the print_format fuzz target lays them out, turned into calls:
// one byte of widths (1: 16-bit format, 2: 16-bit output, 4: one argument short), one byte of
// buffer size, then the format (8-bit characters, or 16-bit little-endian pairs). OutputDigest gives a
// digest of what an engine wrote for an input at a range of buffer sizes
// (tests/print/format_outputs_test.cpp, tests/print/record_format_outputs.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/print.h"

namespace zema::print_test {

inline const std::filesystem::path kOutputsFile =
    std::filesystem::path(ZEMA_SOURCE_DIR) / "tests/print/format_outputs.txt";

using Bytes = std::vector<std::uint8_t>;

// Buffer sizes every input runs at, besides its own: the terminator alone, short cuts through
// fields, and room for everything.
inline constexpr UINTN kSizes[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 4096};

inline constexpr UINT64 kNumbers[] = {0,
                                      1,
                                      42,
                                      0xFFFFFFFFu,
                                      0x80000000u,
                                      0x7FFFFFFF,
                                      ~0ULL,
                                      0x8000000000000000ULL,
                                      1234567,
                                      0xBEEF,
                                      0x8000000000000005ULL,
                                      7,
                                      0x8000000000000030ULL,
                                      12};
inline constexpr UINT64 kStars[] = {0, 1, 3, 12, 40, ~0ULL, 2};
inline constexpr CHAR16 kWideText[] = u"wide text";
inline constexpr CHAR8 kNarrowText[] = "narrow";
inline constexpr EFI_GUID kGuid =
    EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);
inline constexpr EFI_TIME kTime = {.Year = 2024, .Month = 2, .Day = 29, .Hour = 23, .Minute = 59};

struct Input {
  UINTN flags;            // PF_IN16 and PF_OUT16
  UINTN size;             // the input's own buffer size
  std::u16string format;  // up to its first 0, as 16-bit units
  std::string narrow;     // the same when the format is 8-bit
  std::vector<UINT64> slots;
};

// One slot for every '*' and every conversion that takes an argument, as a correct caller passes
// them (texts, GUIDs and times point at valid objects); the widths' bit 4 drops the last one.
inline std::vector<UINT64> SlotsFor(std::u16string_view format, bool starve) {
  const std::u16string_view skipped = u" +-,.lL0123456789";
  std::vector<UINT64> slots;
  std::size_t conversions = 0;
  for (std::size_t at = format.find(u'%'); at != std::u16string_view::npos; at = format.find(u'%', at + 1)) {
    for (at++; at < format.size() && (skipped.find(format[at]) != std::u16string_view::npos || format[at] == u'*');
         at++) {
      if (format[at] == u'*') slots.push_back(kStars[slots.size() % std::size(kStars)]);
    }
    if (at == format.size()) break;
    const char16_t conversion = format[at];
    conversions++;
    if (std::u16string_view(u"duxXpcr").find(conversion) != std::u16string_view::npos) {
      slots.push_back(kNumbers[conversions % std::size(kNumbers)]);
    } else if (conversion == u's' || conversion == u'S') {
      slots.push_back(conversions % 5 == 0 ? 0 : reinterpret_cast<UINT64>(kWideText));
    } else if (conversion == u'a') {
      slots.push_back(reinterpret_cast<UINT64>(kNarrowText));
    } else if (conversion == u'g') {
      slots.push_back(reinterpret_cast<UINT64>(&kGuid));
    } else if (conversion == u't') {
      slots.push_back(reinterpret_cast<UINT64>(&kTime));
    }
  }
  if (starve && !slots.empty()) slots.pop_back();
  return slots;
}

inline bool Decode(const Bytes& data, Input* input) {
  if (data.size() < 2) return false;
  input->flags = (data[0] & 1 ? PF_IN16 : 0) | (data[0] & 2 ? PF_OUT16 : 0);
  input->size = data[1];
  input->format.clear();
  input->narrow.clear();
  if ((input->flags & PF_IN16) != 0) {
    for (std::size_t at = 2; at + 1 < data.size() && (data[at] | data[at + 1]) != 0; at += 2) {
      input->format.push_back(static_cast<char16_t>(data[at] | data[at + 1] << 8));
    }
  } else {
    for (std::size_t at = 2; at < data.size() && data[at] != 0; at++) {
      input->narrow.push_back(static_cast<char>(data[at]));
      input->format.push_back(data[at]);
    }
  }
  input->slots = SlotsFor(input->format, (data[0] & 4) != 0);
  return true;
}

// An engine at the widths of Flags: (buffer, size in characters, format, arguments) -> count.
using Engine = std::function<UINTN(VOID*, UINTN, CONST VOID*, PRINT_ARGS)>;

// FNV-1a over what the engine left in the buffer at each size (and its counts), so that a change
// of any byte, any count or any write past the size shows.
class Digest {
 public:
  void Add(const void* data, std::size_t size) {
    for (std::size_t i = 0; i < size; i++) {
      value_ = (value_ ^ static_cast<const std::uint8_t*>(data)[i]) * 0x100000001B3ULL;
    }
  }
  std::string Hex() const {
    std::ostringstream out;
    out << std::hex << value_;
    return out.str();
  }

 private:
  std::uint64_t value_ = 0xCBF29CE484222325ULL;
};

inline constexpr UINTN kGuardChars = 8;

inline std::string OutputDigest(const Engine& engine, const Input& input) {
  const std::size_t unit = (input.flags & PF_OUT16) != 0 ? 2 : 1;
  const void* format = (input.flags & PF_IN16) != 0 ? static_cast<const void*>(input.format.c_str())
                                                    : static_cast<const void*>(input.narrow.c_str());
  const PRINT_ARGS args = {input.slots.data(), input.slots.size()};
  Digest digest;
  std::vector<UINTN> sizes(std::begin(kSizes), std::end(kSizes));
  sizes.push_back(input.size);
  for (const UINTN size : sizes) {
    Bytes buffer((size + kGuardChars) * unit, 0xA5);
    const UINTN count = engine(buffer.data(), size, format, args);
    digest.Add(&size, sizeof size);
    digest.Add(&count, sizeof count);
    digest.Add(buffer.data(), buffer.size());
  }
  return digest.Hex();
}

inline Engine HostEngine(UINTN flags) {
  return [flags](VOID* buffer, UINTN size, CONST VOID* format, PRINT_ARGS args) {
    return FormatCore(buffer, size, flags, format, args);
  };
}

inline Bytes ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string ToHex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

inline Bytes FromHex(const std::string& text) {
  Bytes bytes;
  for (std::size_t at = 0; at + 1 < text.size(); at += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace zema::print_test
