// The formatted print engine: one walk over the format, built for each pair of output and format
// character widths, and the fixed-width digit writer.
#include "print.h"

#include "print_status_text.h"

namespace {

constexpr CHAR8 DIGIT_TABLE[] = "0123456789ABCDEF";
// Decimal digits of the largest 64-bit value.
constexpr UINTN MAX_DIGITS = 20;
// Room of the nested print for %g, %t and the %r fallback: 36 GUID characters and the terminator.
constexpr UINTN SCRATCH_CHARS = 38;
// ValueToUnicode's largest buffer, in bytes: PRINT_MAX_CHARS characters and a terminator byte.
constexpr UINTN VALUE_MAX_BYTES = 2 * PRINT_MAX_CHARS + 1;

constexpr CHAR8 NULL_STRING_TEXT[] = "<null string>";
constexpr CHAR8 NULL_GUID_TEXT[] = "<null guid>";
constexpr CHAR8 NULL_TIME_TEXT[] = "<null time>";
constexpr CHAR8 TIME_LAYOUT[] = "%02d/%02d/%04d  %02d:%02d";
constexpr CHAR8 STATUS_FALLBACK_LAYOUT[] = "%08X";
constexpr CHAR16 CRLF_TEXT[] = u"\r\n";
constexpr CHAR16 CR_TEXT[] = u"\r";

// The output of one call, typed by its character width so that no store asks which it is. The
// walk is built for each pair of output and format widths.
template <typename TO>
struct OUTPUT {
  TO* Buffer;
  UINTN Position;
  UINTN End;  // BufferSize - 1: the terminator's last possible place
};

struct ARG_CURSOR {
  PRINT_ARGS Args;
  UINTN Next;

  // The next slot, or 0 once the list is used up (a list without slots has a count of 0).
  UINT64 Take() {
    if (Next >= Args.Count) {
      return 0;
    }
    return Args.Slots[Next++];
  }
};

// A character of 8- or 16-bit text; 8-bit text is unsigned. (A 16-bit character stored into an
// 8-bit buffer keeps its low byte.)
template <typename FROM>
inline CHAR16 Unit(FROM Character) {
  return sizeof(FROM) == 1 ? static_cast<UINT8>(Character) : static_cast<CHAR16>(Character);
}

inline UINT64 Shortfall(UINT64 Larger, UINT64 Smaller) { return Larger > Smaller ? Larger - Smaller : 0; }

template <typename TO>
inline void Store(TO* Target, UINT64 Count, CHAR16 Character) {
  // Pads are short: a vectorised loop's set-up would cost more than it saves.
#pragma clang loop vectorize(disable) interleave(disable) unroll(disable)
  for (UINT64 Index = 0; Index < Count; Index++) {
    Target[Index] = static_cast<TO>(Character);
  }
}

template <typename TO, typename FROM>
inline void StoreText(TO* Target, CONST FROM* Source, UINT64 Count) {
#pragma clang loop vectorize(disable) interleave(disable) unroll(disable)
  for (UINT64 Index = 0; Index < Count; Index++) {
    Target[Index] = static_cast<TO>(Unit(Source[Index]));
  }
}

// The one clamped store step: Count copies of Character while the position is below the end.
template <typename TO>
inline void Fill(OUTPUT<TO>& Out, UINT64 Count, CHAR16 Character) {
  UINT64 Room = Out.End - Out.Position;
  if (Count > Room) {
    Count = Room;
  }
  Store(Out.Buffer + Out.Position, Count, Character);
  Out.Position += Count;
}

template <typename TO>
inline void Put(OUTPUT<TO>& Out, CHAR16 Character) {
  if (Out.Position < Out.End) {
    Out.Buffer[Out.Position++] = static_cast<TO>(Character);
  }
}

// Copies the first Count characters of an 8- or 16-bit text, as far as the room allows.
template <typename TO>
void Copy(OUTPUT<TO>& Out, CONST VOID* Text, bool TextWide, UINT64 Count) {
  UINT64 Room = Out.End - Out.Position;
  if (Count > Room) {
    Count = Room;
  }
  TO* Target = Out.Buffer + Out.Position;
  TextWide ? StoreText(Target, static_cast<CONST CHAR16*>(Text), Count)
           : StoreText(Target, static_cast<CONST CHAR8*>(Text), Count);
  Out.Position += Count;
}

// Copies plain characters from Source up to a '%', a line break or the terminator, and (when
// BOUNDED) no more than Room of them. Returns the count copied.
template <bool BOUNDED, typename TO, typename FROM>
UINTN CopyRun(TO* Target, CONST FROM* Source, UINTN Room) {
  // The characters that end a run, as bits below '%'.
  constexpr UINT64 STOPS = (1ULL << 0) | (1ULL << u'\r') | (1ULL << u'\n') | (1ULL << u'%');
  UINTN Count = 0;
#pragma clang loop vectorize(disable) interleave(disable) unroll(disable)
  for (; !BOUNDED || Count < Room; Count++) {
    CHAR16 Character = Unit(Source[Count]);
    if (Character <= u'%' && ((STOPS >> Character) & 1) != 0) {
      break;
    }
    Target[Count] = static_cast<TO>(Character);
  }
  return Count;
}

// Copies the run of plain characters at Source as far as the room allows; FormatLeft is the
// number of format characters from Source to the terminator. Returns the format characters
// consumed.
template <typename TO, typename FROM>
UINTN CopyPlain(OUTPUT<TO>& Out, CONST FROM* Source, UINTN FormatLeft) {
  TO* Target = Out.Buffer + Out.Position;
  UINTN Room = Out.End - Out.Position;
  // When the terminator comes before the end of the room, the characters alone bound the run.
  UINTN Count = Room >= FormatLeft ? CopyRun<false>(Target, Source, Room) : CopyRun<true>(Target, Source, Room);
  Out.Position += Count;
  return Count;
}

// Writes the digits of Value most significant first, ending just before End; at least one digit.
// Returns where the text starts.
CHAR8* HexDigits(UINT64 Value, CHAR8* End) {
  do {
    *--End = DIGIT_TABLE[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  return End;
}

// Decimal digits two at a time, in 32-bit arithmetic once the value fits: the division chain is
// what a number's conversion waits on.
CHAR8* DecimalDigits(UINT64 Value, CHAR8* End) {
  static constexpr CHAR8 PAIRS[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (Value > 0xFFFFFFFFULL) {
    UINT64 Pair = Value % 100;
    Value /= 100;
    *--End = PAIRS[2 * Pair + 1];
    *--End = PAIRS[2 * Pair];
  }
  UINT32 Small = static_cast<UINT32>(Value);
  while (Small >= 100) {
    UINT32 Pair = Small % 100;
    Small /= 100;
    *--End = PAIRS[2 * Pair + 1];
    *--End = PAIRS[2 * Pair];
  }
  if (Small >= 10) {
    *--End = PAIRS[2 * Small + 1];
    *--End = PAIRS[2 * Small];
  } else {
    *--End = static_cast<CHAR8>('0' + Small);
  }
  return End;
}

// Decimal digits with a comma before each group of three counted from the right.
CHAR8* GroupedDigits(UINT64 Value, CHAR8* End) {
  UINTN Digits = 0;
  do {
    if (Digits != 0 && Digits % 3 == 0) {
      *--End = ',';
    }
    *--End = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
    Digits++;
  } while (Value != 0);
  return End;
}

inline CHAR8* ProduceDigits(UINT64 Value, bool Hex, bool Group, CHAR8* End) {
  return Hex ? HexDigits(Value, End) : Group ? GroupedDigits(Value, End) : DecimalDigits(Value, End);
}

// The length of a text up to Limit characters, eight at a time: every format is measured, and
// most texts are short.
template <typename CHAR>
UINTN BoundedLength(CONST CHAR* Text, UINTN Limit) {
  UINTN Length = 0;
  for (; Limit - Length >= 8; Length += 8) {
    // Each character is read only once the one before it is known not to end the text.
    for (UINTN Step = 0; Step < 8; Step++) {
      if (Text[Length + Step] == 0) {
        return Length + Step;
      }
    }
  }
  while (Length < Limit && Text[Length] != 0) {
    Length++;
  }
  return Length;
}

// Marks a text whose length is not known yet and is measured up to its terminator.
constexpr UINT64 MEASURE = ~0ULL;

// Emits one text through width and precision. With PF_DIGITS, Text holds a number's characters
// after its prefix and Count is its width in characters, prefix included. Otherwise Count is the
// text's length or MEASURE (16-bit text with PF_ARG16). Inlined where it is used: there the
// flags of the conversion are known and fold away.
template <typename TO>
__attribute__((always_inline)) inline void EmitText(OUTPUT<TO>& Out, UINTN Flags, UINT64 Width, UINT64 Precision,
                                                    CONST VOID* Text, UINT64 Count, CHAR16 Prefix) {
  bool Wide = (Flags & PF_ARG16) != 0;
  if ((Flags & PF_DIGITS) == 0) {
    // The count cannot change the output beyond the precision, or beyond both the width and the
    // room left; measuring stops there, so an unterminated argument is not read past it.
    UINT64 Limit = (Flags & PF_PRECISION) != 0 ? Precision : Width;
    if ((Flags & PF_PRECISION) == 0 && Limit < Out.End - Out.Position) {
      Limit = Out.End - Out.Position;
    }
    if (Count == MEASURE) {
      Count = Wide ? BoundedLength(static_cast<CONST CHAR16*>(Text), Limit)
                   : BoundedLength(static_cast<CONST CHAR8*>(Text), Limit);
    } else if (Count > Limit) {
      Count = Limit;
    }
  }
  if (Precision < Count) {
    Precision = Count;
  }
  UINT64 Pad = (Flags & PF_WIDTH) != 0 ? Shortfall(Width, Precision) : 0;
  bool Left = (Flags & PF_LEFT) != 0;
  CHAR16 Lead = u' ';
  UINT64 Length = Count;
  if ((Flags & PF_DIGITS) != 0) {
    Lead = u'0';
    Wide = false;
    if (Prefix != 0) {
      Length--;
    }
  }
  // The whole field (at most Pad + Precision characters) fits: no store needs a bound.
  if (Pad + Precision <= Out.End - Out.Position) {
    TO* Target = Out.Buffer + Out.Position;
    if (!Left) {
      Store(Target, Pad, u' ');
      Target += Pad;
    }
    if (Prefix != 0) {
      *Target++ = static_cast<TO>(Prefix);
    }
    Store(Target, Precision - Count, Lead);
    Target += Precision - Count;
    Wide ? StoreText(Target, static_cast<CONST CHAR16*>(Text), Length)
         : StoreText(Target, static_cast<CONST CHAR8*>(Text), Length);
    Target += Length;
    if (Left) {
      Store(Target, Pad, u' ');
      Target += Pad;
    }
    Out.Position = static_cast<UINTN>(Target - Out.Buffer);
    return;
  }
  if (!Left) {
    Fill(Out, Pad, u' ');
  }
  if (Prefix != 0) {
    Put(Out, Prefix);
  }
  Fill(Out, Precision - Count, Lead);
  Copy(Out, Text, Wide, Length);
  if (Left) {
    Fill(Out, Pad, u' ');
  }
}

// d, u, x, X and p: the argument slot through sign, radix, grouping and zero fill. Inlined into
// the walk (once per pair of widths), as EmitText is.
template <typename TO>
__attribute__((always_inline)) inline void EmitNumber(OUTPUT<TO>& Out, UINTN Flags, UINT64 Width, UINT64 Precision,
                                                      UINT64 Slot) {
  INT64 Value = (Flags & PF_64BIT) != 0 ? static_cast<INT64>(Slot)
                                        : static_cast<INT64>(static_cast<INT32>(static_cast<UINT32>(Slot)));
  CHAR16 Prefix = (Flags & PF_PLUS) != 0 ? u'+' : (Flags & PF_SPACE) != 0 ? u' ' : 0;
  UINT64 Magnitude = static_cast<UINT64>(Value);
  bool Hex = (Flags & PF_HEX) != 0;
  if (!Hex) {
    if ((Flags & PF_GROUP) != 0) {
      Flags &= ~PF_ZERO;
      Precision = 1;
    }
    if (Value < 0 && (Flags & PF_UNSIGNED) == 0) {
      Magnitude = 0 - Magnitude;
      Prefix = u'-';
    } else if ((Flags & (PF_UNSIGNED | PF_64BIT)) == PF_UNSIGNED) {
      Magnitude = static_cast<UINT32>(Slot);
    }
  } else {
    Flags &= ~PF_GROUP;
    if ((Flags & PF_64BIT) == 0) {
      Magnitude = static_cast<UINT32>(Slot);
    }
  }
  CHAR8 Digits[MAX_DIGITS + MAX_DIGITS / 3];
  CHAR8* End = Digits + sizeof(Digits);
  CHAR8* Start = (Magnitude == 0 && Precision == 0) ? End : ProduceDigits(Magnitude, Hex, (Flags & PF_GROUP) != 0, End);
  UINT64 Count = static_cast<UINT64>(End - Start);
  if (Prefix != 0) {
    Count++;
    Precision++;
  }
  if ((Flags & (PF_ZERO | PF_WIDTH | PF_PRECISION | PF_LEFT)) == (PF_ZERO | PF_WIDTH)) {
    Precision = Width;
  }
  EmitText(Out, Flags | PF_DIGITS, Width, Precision, Start, Count, Prefix);
}

template <typename TO, typename FROM>
UINTN FormatLoop(OUTPUT<TO>& Out, CONST FROM* Format, UINTN FormatEnd, ARG_CURSOR& Args);

// The flags a number conversion adds to (or takes from) those of its format.
inline UINTN NumberFlags(CHAR16 Conversion, UINTN Flags) {
  switch (Conversion) {
    case u'X':
      return Flags | PF_HEX | PF_ZERO;
    case u'x':
      return Flags | PF_HEX;
    case u'p':
      return (Flags | PF_HEX | PF_64BIT | PF_ZERO) & ~(PF_PLUS | PF_SPACE);
    case u'u':
      return (Flags | PF_UNSIGNED) & ~PF_PLUS;
    default:
      return Flags;
  }
}

// Count upper-case hexadecimal digits of Value, most significant first; returns the next place.
CHAR8* PutHex(CHAR8* At, UINT64 Value, UINTN Count) {
  for (UINTN Index = Count; Index > 0; Index--) {
    At[Index - 1] = DIGIT_TABLE[Value & 0xF];
    Value >>= 4;
  }
  return At + Count;
}

// %g: the text of "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" over Data1, Data2, Data3 and
// the bytes of Data4, written straight into the scratch room (36 characters and a terminator).
UINTN GuidText(CHAR8 (&Scratch)[SCRATCH_CHARS], CONST EFI_GUID& Guid) {
  CHAR8* At = PutHex(Scratch, Guid.Data1, 8);
  *At++ = '-';
  At = PutHex(At, Guid.Data2, 4);
  *At++ = '-';
  At = PutHex(At, Guid.Data3, 4);
  *At++ = '-';
  for (UINTN Index = 0; Index < sizeof(Guid.Data4); Index++) {
    if (Index == 2) {
      *At++ = '-';
    }
    At = PutHex(At, Guid.Data4[Index], 2);
  }
  *At = 0;
  return static_cast<UINTN>(At - Scratch);
}

// The nested print of %g, %t and the %r fallback: an 8-bit layout into the 8-bit scratch room.
// The layouts are ours and short, so the entry checks are not repeated. Returns the length.
template <UINTN LAYOUT_SIZE, typename... ARGS>
UINTN PrintScratch(CHAR8 (&Scratch)[SCRATCH_CHARS], CONST CHAR8 (&Layout)[LAYOUT_SIZE], ARGS... Values) {
  CONST UINT64 Slots[] = {static_cast<UINT64>(Values)...};
  OUTPUT<CHAR8> Out = {Scratch, 0, SCRATCH_CHARS - 1};
  ARG_CURSOR Args = {{Slots, sizeof...(ARGS)}, 0};
  return FormatLoop(Out, Layout, LAYOUT_SIZE - 1, Args);
}

// Parses one conversion starting after its '%' and emits its text. Returns the index of the
// next format character (the terminator itself when the format ends inside the conversion).
template <typename TO, typename FROM>
UINTN Convert(OUTPUT<TO>& Out, CONST FROM* Format, UINTN Index, ARG_CURSOR& Args) {
  UINTN Flags = 0;
  UINT64 Width = 0;
  UINT64 Precision = 1;
  CHAR16 Character;
  for (;;) {
    Character = Unit(Format[Index]);
    // Every flag character lies at or below '9', except 'l' and 'L'.
    if (Character > u'9' && (Character | 0x20) != u'l') {
      break;
    }
    if (Character >= u'0' && Character <= u'9') {
      if (Character == u'0' && (Flags & PF_PRECISION) == 0) {
        Flags |= PF_ZERO;
      }
      UINT64 Number = 0;
      for (; Character >= u'0' && Character <= u'9'; Character = Unit(Format[++Index])) {
        Number = Number * 10 + (Character - u'0');
      }
      if ((Flags & PF_PRECISION) != 0) {
        Precision = Number;
      } else {
        Width = Number;
        Flags |= PF_WIDTH;
      }
      continue;
    }
    UINTN Flag = 0;
    switch (Character) {
      case u' ':
        Flag = PF_SPACE;
        break;
      case u'+':
        Flag = PF_PLUS;
        break;
      case u'-':
        Flag = PF_LEFT;
        break;
      case u',':
        Flag = PF_GROUP;
        break;
      case u'.':
        Flag = PF_PRECISION;
        break;
      case u'l':
      case u'L':
        Flag = PF_64BIT;
        break;
      case u'*':
        if ((Flags & PF_PRECISION) != 0) {
          Precision = Args.Take();
        } else {
          Width = Args.Take();
          Flags |= PF_WIDTH;
        }
        Index++;
        continue;
      default:
        break;
    }
    if (Flag == 0) {
      break;
    }
    Flags |= Flag;
    Index++;
  }
  if (Character != 0) {
    Index++;
  }

  CONST VOID* Text = nullptr;
  CHAR8 Scratch[SCRATCH_CHARS];
  UINT64 Length = MEASURE;
  CHAR16 Single[2] = {Character, 0};
  switch (Character) {
    case u'X':
    case u'x':
    case u'p':
    case u'u':
    case u'd':
      // One emission serves every number conversion: they differ only in their flags.
      EmitNumber(Out, NumberFlags(Character, Flags), Width, Precision, Args.Take());
      return Index;
    case u's':
    case u'S':
    case u'a': {
      Text = reinterpret_cast<CONST VOID*>(Args.Take());
      if (Text == nullptr) {
        Text = NULL_STRING_TEXT;
      } else if (Character != u'a') {
        Flags |= PF_ARG16;
      }
      if ((Flags & PF_PRECISION) == 0) {
        Precision = 0;
      }
      break;
    }
    case u'c':
      Single[0] = static_cast<CHAR16>(Args.Take());
      Text = Single;
      Flags |= PF_ARG16;
      break;
    case u'g': {
      auto* Guid = reinterpret_cast<CONST EFI_GUID*>(Args.Take());
      Text = NULL_GUID_TEXT;
      if (Guid != nullptr) {
        Length = GuidText(Scratch, *Guid);
        Text = Scratch;
      }
      break;
    }
    case u't': {
      auto* Time = reinterpret_cast<CONST EFI_TIME*>(Args.Take());
      Text = NULL_TIME_TEXT;
      if (Time != nullptr) {
        Length = PrintScratch(Scratch, TIME_LAYOUT, Time->Month, Time->Day, Time->Year, Time->Hour, Time->Minute);
        Text = Scratch;
      }
      break;
    }
    case u'r': {
      EFI_STATUS Status = Args.Take();
      Text = PrintStatusText(Status);
      if (Text == nullptr) {
        Length = PrintScratch(Scratch, STATUS_FALLBACK_LAYOUT, static_cast<UINT32>(Status));
        Text = Scratch;
      }
      break;
    }
    case u'\r':
      Text = CR_TEXT;
      if (Unit(Format[Index]) == u'\n') {
        Text = CRLF_TEXT;
        Index++;
      }
      Flags |= PF_ARG16;
      break;
    case u'\n':
      if (Unit(Format[Index]) == u'\r') {
        Index++;
      }
      Text = CRLF_TEXT;
      Flags |= PF_ARG16;
      break;
    case 0:
      // The format ends inside the conversion: only a width given so far shows, as that many
      // blanks; a precision given too pads nothing.
      Text = Single;
      Flags |= PF_ARG16;
      Precision = 0;
      break;
    default:
      Text = Single;
      Flags |= PF_ARG16;
      break;
  }
  EmitText(Out, Flags, Width, Precision, Text, Length, 0);
  return Index;
}

}  // namespace

namespace {

// The main loop over a format already checked: plain runs, line breaks and conversions, then the
// terminator. Returns the characters written before it.
template <typename TO, typename FROM>
UINTN FormatLoop(OUTPUT<TO>& Out, CONST FROM* Format, UINTN FormatEnd, ARG_CURSOR& Args) {
  UINTN Index = 0;
  for (;;) {
    CHAR16 Character = Unit(Format[Index]);
    if (Character == 0 || Out.Position >= Out.End) {
      break;
    }
    if (Character == u'%') {
      Index = Convert(Out, Format, Index + 1, Args);
    } else if (Character == u'\r' || Character == u'\n') {
      Index++;
      // Every line break comes out as CR LF; a CR or LF right behind it belongs to the same break.
      CHAR16 Partner = Character == u'\r' ? u'\n' : u'\r';
      bool Paired = Unit(Format[Index]) == Partner;
      if (Paired) {
        Index++;
      }
      Put(Out, u'\r');
      if (Paired || Character == u'\n') {
        Put(Out, u'\n');
      }
    } else {
      // A run of plain characters at once.
      Index += CopyPlain(Out, Format + Index, FormatEnd - Index);
    }
  }
  Out.Buffer[Out.Position] = 0;
  return Out.Position;
}

// One call at its output and format widths. Each pair is a function of its own: folded into
// FormatCore, the four walks would share (and spill) one set of registers.
template <typename TO, typename FROM>
__attribute__((noinline)) UINTN FormatAs(VOID* Buffer, UINTN BufferSize, CONST VOID* Format, UINTN FormatEnd,
                                         PRINT_ARGS Arguments) {
  OUTPUT<TO> Out = {static_cast<TO*>(Buffer), 0, BufferSize - 1};
  if (Arguments.Slots == nullptr) {
    Arguments.Count = 0;
  }
  ARG_CURSOR Args = {Arguments, 0};
  return FormatLoop(Out, static_cast<CONST FROM*>(Format), FormatEnd, Args);
}

}  // namespace

namespace {

// The checks every call begins with, then the walk at the call's widths.
template <typename TO, typename FROM>
UINTN FormatChecked(VOID* Buffer, UINTN BufferSize, CONST VOID* Format, PRINT_ARGS Arguments) {
  if (BufferSize != 0 && (Format == nullptr || Buffer == nullptr)) {
    return 0;
  }
  if (BufferSize > PRINT_MAX_CHARS) {
    return 0;
  }
  // A null format is never measured, whatever the buffer size.
  if (Format == nullptr) {
    return 0;
  }
  // The format must end within PRINT_MAX_CHARS characters.
  UINTN Length = BoundedLength(static_cast<CONST FROM*>(Format), PRINT_MAX_CHARS + 1);
  if (Length > PRINT_MAX_CHARS || BufferSize == 0) {
    return 0;
  }
  return FormatAs<TO, FROM>(Buffer, BufferSize, Format, Length, Arguments);
}

}  // namespace

UINTN FormatCore(VOID* Buffer, UINTN BufferSize, UINTN Flags, CONST VOID* Format, PRINT_ARGS Arguments) {
  if ((Flags & PF_OUT16) != 0) {
    return (Flags & PF_IN16) != 0 ? FormatWideFromWide(Buffer, BufferSize, Format, Arguments)
                                  : FormatWideFromNarrow(Buffer, BufferSize, Format, Arguments);
  }
  return (Flags & PF_IN16) != 0 ? FormatChecked<CHAR8, CHAR16>(Buffer, BufferSize, Format, Arguments)
                                : FormatNarrow(Buffer, BufferSize, Format, Arguments);
}

UINTN FormatWideFromWide(VOID* Buffer, UINTN BufferSize, CONST VOID* Format, PRINT_ARGS Arguments) {
  return FormatChecked<CHAR16, CHAR16>(Buffer, BufferSize, Format, Arguments);
}

UINTN FormatWideFromNarrow(VOID* Buffer, UINTN BufferSize, CONST VOID* Format, PRINT_ARGS Arguments) {
  return FormatChecked<CHAR16, CHAR8>(Buffer, BufferSize, Format, Arguments);
}

UINTN FormatNarrow(VOID* Buffer, UINTN BufferSize, CONST VOID* Format, PRINT_ARGS Arguments) {
  return FormatChecked<CHAR8, CHAR8>(Buffer, BufferSize, Format, Arguments);
}

EFI_STATUS ValueToUnicode(CHAR16* Buffer, UINTN BufferSize, UINTN Flags, UINT64 Value, UINTN Width) {
  if (BufferSize > VALUE_MAX_BYTES || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR8 Digits[MAX_DIGITS];
  CHAR8* End = Digits + MAX_DIGITS;
  CONST CHAR8* Start = ProduceDigits(Value, (Flags & PF_HEX) != 0, false, End);
  UINTN Count = static_cast<UINTN>(End - Start);
  if ((Flags & PF_ZERO) == 0 && Width > Count) {
    Width = Count;
  }
  // Width characters and a terminator must fit; compared in characters so a huge Width cannot wrap.
  if (BufferSize / sizeof(CHAR16) <= Width) {
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN Position = 0;
  if ((Flags & PF_ZERO) != 0) {
    for (; Position + Count < Width; Position++) {
      Buffer[Position] = u'0';
    }
  }
  for (; Start < End && Position < Width; Start++, Position++) {
    Buffer[Position] = static_cast<CHAR16>(*Start);
  }
  Buffer[Position] = 0;
  return EFI_SUCCESS;
}
