// Format strings into the print engine. The argument slots are derived from the format, as a
// correct caller would pass them (texts, GUIDs and times point at valid objects), so the run
// explores the parser rather than a caller's undefined behaviour. Input: one byte of widths, one
// of buffer size, then the format (8-bit characters, or 16-bit little-endian pairs).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/print.h"

namespace {

constexpr UINT64 kNumbers[] = {0,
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
                               7};
constexpr UINT64 kStars[] = {0, 1, 3, 12, 40, ~0ULL};
constexpr CHAR16 kWideText[] = u"wide text";
constexpr CHAR8 kNarrowText[] = "narrow";
constexpr EFI_GUID kGuid = EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);
constexpr EFI_TIME kTime = {.Year = 2024, .Month = 2, .Day = 29, .Hour = 23, .Minute = 59};

bool IsFlag(char16_t C) { return C == ' ' || C == '+' || C == '-' || C == ',' || C == '.' || C == 'l' || C == 'L'; }

// One slot for every '*' and every conversion that takes an argument, typed as the conversion
// reads it; a few conversions are left without a slot to cover the rule that they read 0.
std::vector<UINT64> SlotsFor(const std::u16string& Format, bool Starve) {
  std::vector<UINT64> Slots;
  std::size_t Conversion = 0;
  for (std::size_t Index = 0; Index < Format.size(); Index++) {
    if (Format[Index] != u'%') {
      continue;
    }
    Index++;
    while (Index < Format.size() &&
           (IsFlag(Format[Index]) || Format[Index] == u'*' || (Format[Index] >= u'0' && Format[Index] <= u'9'))) {
      if (Format[Index] == u'*') {
        Slots.push_back(kStars[Slots.size() % std::size(kStars)]);
      }
      Index++;
    }
    if (Index == Format.size()) {
      break;
    }
    Conversion++;
    switch (Format[Index]) {
      case u'd':
      case u'u':
      case u'x':
      case u'X':
      case u'p':
      case u'c':
      case u'r':
        Slots.push_back(kNumbers[Conversion % std::size(kNumbers)]);
        break;
      case u's':
      case u'S':
        Slots.push_back(reinterpret_cast<UINT64>(Conversion % 5 == 0 ? nullptr : kWideText));
        break;
      case u'a':
        Slots.push_back(reinterpret_cast<UINT64>(kNarrowText));
        break;
      case u'g':
        Slots.push_back(reinterpret_cast<UINT64>(&kGuid));
        break;
      case u't':
        Slots.push_back(reinterpret_cast<UINT64>(&kTime));
        break;
      default:
        break;
    }
  }
  if (Starve && !Slots.empty()) {
    Slots.pop_back();
  }
  return Slots;
}

struct Output {
  std::u16string text;
  UINTN count;
};

// Runs the engine into a buffer with guard units after Size characters; aborts on any breach of
// the engine's promises.
Output Run(UINTN Flags, const void* Format, UINTN Size, const std::vector<UINT64>& Slots) {
  constexpr UINTN kGuard = 8;
  const PRINT_ARGS Args = {Slots.data(), Slots.size()};
  Output Result;
  if ((Flags & PF_OUT16) != 0) {
    std::u16string Buffer(Size + kGuard, u'#');
    Result.count = FormatCore(Buffer.data(), Size, Flags, Format, Args);
    for (UINTN Index = Size; Index < Buffer.size(); Index++) {
      if (Buffer[Index] != u'#') std::abort();  // written past the size
    }
    if (Size == 0 ? Result.count != 0 || Buffer[0] != u'#' : Result.count >= Size || Buffer[Result.count] != 0) {
      std::abort();
    }
    Result.text = Buffer.substr(0, Result.count);
  } else {
    std::string Buffer(Size + kGuard, '#');
    Result.count = FormatCore(Buffer.data(), Size, Flags, Format, Args);
    for (UINTN Index = Size; Index < Buffer.size(); Index++) {
      if (Buffer[Index] != '#') std::abort();
    }
    if (Size == 0 ? Result.count != 0 || Buffer[0] != '#' : Result.count >= Size || Buffer[Result.count] != 0) {
      std::abort();
    }
    for (UINTN Index = 0; Index < Result.count; Index++) {
      Result.text.push_back(static_cast<char16_t>(static_cast<unsigned char>(Buffer[Index])));
    }
  }
  return Result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 2) {
    return 0;
  }
  const UINTN Flags = (Data[0] & 1 ? PF_IN16 : 0) | (Data[0] & 2 ? PF_OUT16 : 0);
  const bool Starve = (Data[0] & 4) != 0;
  const UINTN BufferSize = Data[1];
  std::u16string Format;
  std::string Format8;
  if ((Flags & PF_IN16) != 0) {
    for (std::size_t Index = 2; Index + 1 < Size; Index += 2) {
      Format.push_back(static_cast<char16_t>(Data[Index] | Data[Index + 1] << 8));
    }
  } else {
    for (std::size_t Index = 2; Index < Size; Index++) {
      Format8.push_back(static_cast<char>(Data[Index]));
      Format.push_back(Data[Index]);
    }
  }
  // The engine reads up to the first terminator; slots follow the format up to there too.
  Format = Format.substr(0, Format.find(u'\0'));
  Format8 = Format8.substr(0, Format8.find('\0'));
  const void* FormatData = (Flags & PF_IN16) != 0 ? static_cast<const void*>(Format.c_str()) : Format8.c_str();
  const std::vector<UINT64> Slots = SlotsFor(Format, Starve);

  // A smaller buffer holds the leading part of what a large one holds.
  const Output Full = Run(Flags, FormatData, 4096, Slots);
  const Output Cut = Run(Flags, FormatData, BufferSize, Slots);
  if (Full.text.compare(0, Cut.count, Cut.text) != 0) {
    std::abort();
  }
  if (BufferSize != 0 && Cut.count != std::min<UINTN>(Full.count, BufferSize - 1)) {
    std::abort();
  }
  return 0;
}
