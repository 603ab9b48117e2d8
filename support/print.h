// The formatted print engine every module carries: %-conversions into a caller's 8-bit or 16-bit
// buffer, never allocating and never writing past the buffer's end.
#pragma once

#include "uefi/base.h"
#include "uefi/runtime_services.h"

// The largest output buffer, in characters, and the longest format, in characters, accepted.
constexpr UINTN PRINT_MAX_CHARS = 1000000;

// Flag word of one conversion. PF_OUT16 and PF_IN16 describe the whole call; the rest are reset
// before each format character.
constexpr UINTN PF_LEFT = 0x0001;       // '-': left-justify within the width
constexpr UINTN PF_PLUS = 0x0002;       // '+': prefix a '+' (set too for a negative decimal)
constexpr UINTN PF_SPACE = 0x0004;      // ' ': prefix a blank
constexpr UINTN PF_GROUP = 0x0008;      // ',': a comma every three decimal digits
constexpr UINTN PF_64BIT = 0x0010;      // 'l' or 'L': the integer argument is 64 bits wide
constexpr UINTN PF_ZERO = 0x0020;       // pad numbers with '0' instead of blanks
constexpr UINTN PF_OUT16 = 0x0040;      // the output buffer holds 16-bit characters
constexpr UINTN PF_HEX = 0x0080;        // radix 16
constexpr UINTN PF_IN16 = 0x0100;       // the format holds 16-bit characters
constexpr UINTN PF_WIDTH = 0x0200;      // a width was given
constexpr UINTN PF_ARG16 = 0x0400;      // the text to emit holds 16-bit characters
constexpr UINTN PF_PRECISION = 0x0800;  // '.': a precision was given
constexpr UINTN PF_DIGITS = 0x1000;     // the text to emit is the digit buffer of a number
constexpr UINTN PF_UNSIGNED = 0x4000;   // 'u': decimal without sign

// The argument list: 64-bit slots consumed from the front, one per argument. A conversion that
// finds no slot left reads 0 (a null text, a zero number), so it cannot read outside the list.
struct PRINT_ARGS {
  CONST UINT64* Slots;
  UINTN Count;
};
static_assert(sizeof(PRINT_ARGS) == 16 && offsetof(PRINT_ARGS, Count) == 8);

// The engine at the widths Flags names (PF_OUT16 and PF_IN16; other bits are ignored). BufferSize
// is in characters of the output width. Returns the characters written, not counting the
// terminator; 0 with the buffer untouched for a null buffer or format, a BufferSize of 0 or above
// PRINT_MAX_CHARS, or a format longer than PRINT_MAX_CHARS.
UINTN FormatCore(VOID* Buffer, UINTN BufferSize, UINTN Flags, CONST VOID* Format, PRINT_ARGS Args);
// FormatCore at fixed widths (16-bit output from 16-bit or 8-bit format, 8-bit from 8-bit): the
// entry points call these, so that an image carries the walks of only the widths it prints in.
UINTN FormatWideFromWide(VOID* Buffer, UINTN BufferSize, CONST VOID* Format, PRINT_ARGS Args);
UINTN FormatWideFromNarrow(VOID* Buffer, UINTN BufferSize, CONST VOID* Format, PRINT_ARGS Args);
UINTN FormatNarrow(VOID* Buffer, UINTN BufferSize, CONST VOID* Format, PRINT_ARGS Args);

// Fixed-width digits of Value into Buffer (BufferSize in bytes), then a terminator. Only PF_HEX
// (radix 16, else 10) and PF_ZERO (pad to Width with '0'; without it Width shrinks to the digit
// count) of Flags are looked at; at most Width characters are written. EFI_INVALID_PARAMETER for
// a null Buffer or a BufferSize above 2000001; EFI_BUFFER_TOO_SMALL when Width characters and the
// terminator do not fit. Nothing is written on failure.
EFI_STATUS ValueToUnicode(CHAR16* Buffer, UINTN BufferSize, UINTN Flags, UINT64 Value, UINTN Width);

namespace print_detail {

// One slot per argument, chosen at compile time: integers and enumerations widened (signed ones
// sign-extended), any object pointer as its address.
inline UINT64 PrintSlot(CONST volatile VOID* Pointer) { return reinterpret_cast<UINTN>(Pointer); }

template <typename T>
concept PrintedAsInteger = __is_integral(T) || __is_enum(T);

template <PrintedAsInteger T>
constexpr UINT64 PrintSlot(T Value) {
  return (UINT64)Value;
}

// The slots of Args, handed to Engine (one of the Format routines, or the same routine of an
// image when a host program calls into one).
template <typename ENGINE, typename... ARGS>
UINTN PrintWith(ENGINE Engine, VOID* Buffer, UINTN BufferSize, CONST VOID* Format, ARGS... Args) {
  // One extra slot keeps the array non-empty for a call without arguments.
  CONST UINT64 Slots[sizeof...(ARGS) + 1] = {PrintSlot(Args)...};
  return Engine(Buffer, BufferSize, Format, PRINT_ARGS{Slots, sizeof...(ARGS)});
}

template <UINTN (*FORMAT)(VOID*, UINTN, CONST VOID*, PRINT_ARGS), typename... ARGS>
UINTN Print(VOID* Buffer, UINTN BufferSize, CONST VOID* Format, ARGS... Args) {
  return PrintWith(FORMAT, Buffer, BufferSize, Format, Args...);
}

}  // namespace print_detail

// 16-bit format into a 16-bit buffer. BufferSize is in BYTES: the engine gets BufferSize / 2
// characters (an odd last byte is not used). Returns the characters written before the terminator.
template <typename... ARGS>
UINTN PrintToUnicode(CHAR16* Buffer, UINTN BufferSize, CONST CHAR16* Format, ARGS... Args) {
  return print_detail::Print<FormatWideFromWide>(Buffer, BufferSize / sizeof(CHAR16), Format, Args...);
}

// 8-bit format into a 16-bit buffer. BufferSize is in BYTES, as for PrintToUnicode.
template <typename... ARGS>
UINTN PrintToUnicodeFromAscii(CHAR16* Buffer, UINTN BufferSize, CONST CHAR8* Format, ARGS... Args) {
  return print_detail::Print<FormatWideFromNarrow>(Buffer, BufferSize / sizeof(CHAR16), Format, Args...);
}

// 8-bit format into an 8-bit buffer. BufferSize is in bytes (= characters).
template <typename... ARGS>
UINTN PrintToAscii(CHAR8* Buffer, UINTN BufferSize, CONST CHAR8* Format, ARGS... Args) {
  return print_detail::Print<FormatNarrow>(Buffer, BufferSize, Format, Args...);
}
