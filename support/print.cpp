// The formatted print engine: one walk over the format for both character widths, and the
// fixed-width digit writer.
#include "print.h"

#include "print_status_text.h"
#include "strings.h"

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

// Flags that hold for a whole call; the others describe one conversion.
constexpr UINTN PF_CALL = PF_OUT16 | PF_IN16;

struct OUTPUT {
  VOID* Buffer;
  UINTN Position;
  UINTN End;  // BufferSize - 1: the terminator's last possible place
  bool Wide;
};

struct ARG_CURSOR {
  PRINT_ARGS Args;
  UINTN Next;

  // The next slot, or 0 once the list is used up.
  UINT64 Take() {
    if (Args.Slots == nullptr || Next >= Args.Count) {
      return 0;
    }
    return Args.Slots[Next++];
  }
};

inline CHAR16 CharAt(CONST VOID* Text, bool Wide, UINTN Index) {
  return Wide ? static_cast<CONST CHAR16*>(Text)[Index]
              : static_cast<CHAR16>(static_cast<UINT8>(static_cast<CONST CHAR8*>(Text)[Index]));
}

inline UINT64 Shortfall(UINT64 Larger, UINT64 Smaller) {
  return Larger > Smaller ? Larger - Smaller : 0;
}

// The one store step: Count copies of Character while the position is below the end; an 8-bit
// buffer keeps the low 8 bits.
inline void Fill(OUTPUT& Out, UINT64 Count, CHAR16 Character) {
  if (Count == 0) {
    return;
  }
  UINT64 Room = Out.End - Out.Position;
  if (Count > Room) {
    Count = Room;
  }
  if (Out.Wide) {
    CHAR16* Target = static_cast<CHAR16*>(Out.Buffer) + Out.Position;
    for (UINT64 Index = 0; Index < Count; Index++) {
      Target[Index] = Character;
    }
  } else {
    CHAR8* Target = static_cast<CHAR8*>(Out.Buffer) + Out.Position;
    for (UINT64 Index = 0; Index < Count; Index++) {
      Target[Index] = static_cast<CHAR8>(Character);
    }
  }
  Out.Position += Count;
}

inline void Put(OUTPUT& Out, CHAR16 Character) {
  Fill(Out, 1, Character);
}

template <typename TO, typename FROM>
void CopyUnits(TO* Target, CONST FROM* Source, UINT64 Count) {
  // Texts here are short: a vectorised loop's set-up would cost more than it saves.
#pragma clang loop vectorize(disable) interleave(disable)
  for (UINT64 Index = 0; Index < Count; Index++) {
    // 8-bit text is unsigned; a 16-bit character in an 8-bit buffer keeps its low byte.
    Target[Index] = static_cast<TO>(sizeof(FROM) == 1 ? static_cast<UINT8>(Source[Index]) : Source[Index]);
  }
}

// Copies the first Count characters of an 8- or 16-bit text, as far as the room allows. Runs of
// characters go through here rather than one store at a time: the position stays in a register.
void Copy(OUTPUT& Out, CONST VOID* Text, bool TextWide, UINT64 Count) {
  UINT64 Room = Out.End - Out.Position;
  if (Count > Room) {
    Count = Room;
  }
  if (Out.Wide) {
    CHAR16* Target = static_cast<CHAR16*>(Out.Buffer) + Out.Position;
    TextWide ? CopyUnits(Target, static_cast<CONST CHAR16*>(Text), Count)
             : CopyUnits(Target, static_cast<CONST CHAR8*>(Text), Count);
  } else {
    CHAR8* Target = static_cast<CHAR8*>(Out.Buffer) + Out.Position;
    TextWide ? CopyUnits(Target, static_cast<CONST CHAR16*>(Text), Count)
             : CopyUnits(Target, static_cast<CONST CHAR8*>(Text), Count);
  }
  Out.Position += Count;
}

// Copies the run of plain characters at Source (up to a '%', a line break or the end) as far as
// the room allows. Returns the format characters consumed.
template <typename TO, typename FROM>
UINTN CopyPlain(OUTPUT& Out, CONST FROM* Source) {
  TO* Target = static_cast<TO*>(Out.Buffer) + Out.Position;
  UINTN Room = Out.End - Out.Position;
  UINTN Count = 0;
#pragma clang loop vectorize(disable) interleave(disable)
  for (; Count < Room; Count++) {
    CHAR16 Character = sizeof(FROM) == 1 ? static_cast<UINT8>(Source[Count]) : Source[Count];
    // Every character that ends a run lies at or below '%'.
    if (Character <= u'%' && (Character == 0 || Character == u'%' || Character == u'\r' || Character == u'\n')) {
      break;
    }
    Target[Count] = static_cast<TO>(Character);
  }
  Out.Position += Count;
  return Count;
}

template <typename FROM>
inline UINTN CopyPlainRun(OUTPUT& Out, CONST FROM* Source) {
  return Out.Wide ? CopyPlain<CHAR16>(Out, Source) : CopyPlain<CHAR8>(Out, Source);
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

// Marks a text whose length is not known yet and is measured up to its terminator.
constexpr UINT64 MEASURE = ~0ULL;

// Emits one text through width and precision. With PF_DIGITS, Text holds a number's characters
// after its prefix and Count is its width in characters, prefix included. Otherwise Count is the
// text's length or MEASURE (16-bit text with PF_ARG16).
void EmitText(OUTPUT& Out, UINTN Flags, UINT64 Width, UINT64 Precision, CONST VOID* Text, UINT64 Count,
              CHAR16 Prefix) {
  bool Wide = (Flags & PF_ARG16) != 0;
  if ((Flags & PF_DIGITS) == 0) {
    // The count cannot change the output beyond the precision, or beyond both the width and the
    // room left; measuring stops there, so an unterminated argument is not read past it.
    UINT64 Limit = (Flags & PF_PRECISION) != 0 ? Precision : Width;
    if ((Flags & PF_PRECISION) == 0 && Limit < Out.End - Out.Position) {
      Limit = Out.End - Out.Position;
    }
    if (Count == MEASURE) {
      Count = Wide ? Utf16LengthBounded(static_cast<CONST CHAR16*>(Text), Limit)
                   : AsciiLengthBounded(static_cast<CONST CHAR8*>(Text), Limit);
    } else if (Count > Limit) {
      Count = Limit;
    }
  }
  if (Precision < Count) {
    Precision = Count;
  }
  if ((Flags & (PF_WIDTH | PF_LEFT)) == PF_WIDTH) {
    Fill(Out, Shortfall(Width, Precision), u' ');
  }
  if ((Flags & PF_DIGITS) != 0) {
    UINT64 Length = Count;
    if (Prefix != 0) {
      Put(Out, Prefix);
      Length--;
    }
    Fill(Out, Precision - Count, u'0');
    Copy(Out, Text, false, Length);
  } else {
    Fill(Out, Precision - Count, u' ');
    Copy(Out, Text, Wide, Count);
  }
  if ((Flags & (PF_WIDTH | PF_LEFT)) == (PF_WIDTH | PF_LEFT)) {
    Fill(Out, Shortfall(Width, Precision), u' ');
  }
}

// d, u, x, X and p: the argument slot through sign, radix, grouping and zero fill.
void EmitNumber(OUTPUT& Out, UINTN Flags, UINT64 Width, UINT64 Precision, UINT64 Slot) {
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
  CHAR8* Start = (Magnitude == 0 && Precision == 0) ? End
                                                    : ProduceDigits(Magnitude, Hex, (Flags & PF_GROUP) != 0, End);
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

UINTN FormatLoop(OUTPUT& Out, UINTN Flags, CONST VOID* Format, ARG_CURSOR& Args);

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
template <typename... ARGS>
UINTN PrintScratch(CHAR8 (&Scratch)[SCRATCH_CHARS], CONST CHAR8* Layout, ARGS... Values) {
  CONST UINT64 Slots[] = {static_cast<UINT64>(Values)...};
  OUTPUT Out = {Scratch, 0, SCRATCH_CHARS - 1, false};
  ARG_CURSOR Args = {{Slots, sizeof...(ARGS)}, 0};
  return FormatLoop(Out, 0, Layout, Args);
}

// Parses one conversion starting after its '%' and emits its text. Returns the index of the
// next format character (the terminator itself when the format ends inside the conversion).
UINTN Convert(OUTPUT& Out, UINTN Flags, CONST VOID* Format, UINTN Index, ARG_CURSOR& Args) {
  bool In16 = (Flags & PF_IN16) != 0;
  UINT64 Width = 0;
  UINT64 Precision = 1;
  CHAR16 Character;
  for (;;) {
    Character = CharAt(Format, In16, Index);
    // Every flag character lies at or below '9', except 'l' and 'L'.
    if (Character > u'9' && (Character | 0x20) != u'l') {
      break;
    }
    if (Character >= u'0' && Character <= u'9') {
      if (Character == u'0' && (Flags & PF_PRECISION) == 0) {
        Flags |= PF_ZERO;
      }
      UINT64 Number = 0;
      for (; Character >= u'0' && Character <= u'9'; Character = CharAt(Format, In16, ++Index)) {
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
      case u' ': Flag = PF_SPACE; break;
      case u'+': Flag = PF_PLUS; break;
      case u'-': Flag = PF_LEFT; break;
      case u',': Flag = PF_GROUP; break;
      case u'.': Flag = PF_PRECISION; break;
      case u'l':
      case u'L': Flag = PF_64BIT; break;
      case u'*':
        if ((Flags & PF_PRECISION) != 0) {
          Precision = Args.Take();
        } else {
          Width = Args.Take();
          Flags |= PF_WIDTH;
        }
        Index++;
        continue;
      default: break;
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
      Flags |= PF_ZERO;
      [[fallthrough]];
    case u'x':
      EmitNumber(Out, Flags | PF_HEX, Width, Precision, Args.Take());
      return Index;
    case u'p':
      EmitNumber(Out, (Flags | PF_HEX | PF_64BIT | PF_ZERO) & ~(PF_PLUS | PF_SPACE), Width, Precision, Args.Take());
      return Index;
    case u'u':
      EmitNumber(Out, (Flags | PF_UNSIGNED) & ~PF_PLUS, Width, Precision, Args.Take());
      return Index;
    case u'd':
      EmitNumber(Out, Flags, Width, Precision, Args.Take());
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
        Length = PrintScratch(Scratch, TIME_LAYOUT, Time->Month, Time->Day, Time->Year, Time->Hour,
                     Time->Minute);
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
      if (CharAt(Format, In16, Index) == u'\n') {
        Text = CRLF_TEXT;
        Index++;
      }
      Flags |= PF_ARG16;
      break;
    case u'\n':
      if (CharAt(Format, In16, Index) == u'\r') {
        Index++;
      }
      Text = CRLF_TEXT;
      Flags |= PF_ARG16;
      break;
    case 0:
      // The format ends inside the conversion: only a width given so far shows, as blanks.
      Text = Single;
      Flags |= PF_ARG16;
      if ((Flags & PF_PRECISION) == 0) {
        Precision = 0;
      }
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
UINTN FormatLoop(OUTPUT& Out, UINTN Flags, CONST VOID* Format, ARG_CURSOR& Args) {
  bool In16 = (Flags & PF_IN16) != 0;
  UINTN Index = 0;
  for (;;) {
    CHAR16 Character = CharAt(Format, In16, Index);
    if (Character == 0 || Out.Position >= Out.End) {
      break;
    }
    Index++;
    if (Character == u'%') {
      Index = Convert(Out, Flags, Format, Index, Args);
    } else if (Character == u'\r' || Character == u'\n') {
      // Every line break comes out as CR LF; a CR or LF right behind it belongs to the same break.
      CHAR16 Partner = Character == u'\r' ? u'\n' : u'\r';
      bool Paired = CharAt(Format, In16, Index) == Partner;
      if (Paired) {
        Index++;
      }
      Put(Out, u'\r');
      if (Paired || Character == u'\n') {
        Put(Out, u'\n');
      }
    } else {
      // A run of plain characters at once.
      Index--;
      Index += In16 ? CopyPlainRun(Out, static_cast<CONST CHAR16*>(Format) + Index)
                    : CopyPlainRun(Out, static_cast<CONST CHAR8*>(Format) + Index);
    }
  }
  if (Out.Wide) {
    static_cast<CHAR16*>(Out.Buffer)[Out.Position] = 0;
  } else {
    static_cast<CHAR8*>(Out.Buffer)[Out.Position] = 0;
  }
  return Out.Position;
}

}  // namespace

UINTN FormatCore(VOID* Buffer, UINTN BufferSize, UINTN Flags, CONST VOID* Format, PRINT_ARGS Arguments) {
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
  Flags &= PF_CALL;
  bool In16 = (Flags & PF_IN16) != 0;
  // The format must end within PRINT_MAX_CHARS characters.
  UINTN FormatLength = In16 ? Utf16LengthBounded(static_cast<CONST CHAR16*>(Format), PRINT_MAX_CHARS + 1)
                            : AsciiLengthBounded(static_cast<CONST CHAR8*>(Format), PRINT_MAX_CHARS + 1);
  if (FormatLength > PRINT_MAX_CHARS || BufferSize == 0) {
    return 0;
  }

  OUTPUT Out = {Buffer, 0, BufferSize - 1, (Flags & PF_OUT16) != 0};
  ARG_CURSOR Args = {Arguments, 0};
  return FormatLoop(Out, Flags, Format, Args);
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
