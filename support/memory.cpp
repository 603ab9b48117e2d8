// Memory primitives with the processor's string operations: block moves and stores in eight-byte
// units, then the byte tail; repeated compares and 16-bit stores. General registers only, so the
// image may run with SSE disabled.
#include "memory.h"

namespace {

// The tail goes as at most one 4-, one 2- and one 1-byte string move: a second `rep` for 0..7
// bytes costs more than the whole tail on current processors (it showed in bench_memory).
inline void MoveUp(UINT8* Target, const UINT8* Source, UINTN Length) {
  UINTN Units = Length / 8;
  if (Units != 0) {
    __asm__ __volatile__("rep movsq" : "+D"(Target), "+S"(Source), "+c"(Units) : : "memory");
  }
  if (Length & 4) {
    __asm__ __volatile__("movsl" : "+D"(Target), "+S"(Source) : : "memory");
  }
  if (Length & 2) {
    __asm__ __volatile__("movsw" : "+D"(Target), "+S"(Source) : : "memory");
  }
  if (Length & 1) {
    __asm__ __volatile__("movsb" : "+D"(Target), "+S"(Source) : : "memory");
  }
}

// Backwards byte copy for a target that starts inside the source; the direction flag is clear
// again before returning, as the calling convention requires.
inline void MoveDown(UINT8* Target, const UINT8* Source, UINTN Length) {
  Target += Length - 1;
  Source += Length - 1;
  __asm__ __volatile__(
      "std\n\t"
      "rep movsb\n\t"
      "cld"
      : "+D"(Target), "+S"(Source), "+c"(Length)
      :
      : "memory");
}

// Stores Length bytes of the repeated byte pattern in Pattern, in units and then the tail.
inline void StoreUp(UINT8* Target, UINT64 Pattern, UINTN Length) {
  UINTN Units = Length / 8;
  if (Units != 0) {
    __asm__ __volatile__("rep stosq" : "+D"(Target), "+c"(Units) : "a"(Pattern) : "memory");
  }
  if (Length & 4) {
    __asm__ __volatile__("stosl" : "+D"(Target) : "a"(Pattern) : "memory");
  }
  if (Length & 2) {
    __asm__ __volatile__("stosw" : "+D"(Target) : "a"(Pattern) : "memory");
  }
  if (Length & 1) {
    __asm__ __volatile__("stosb" : "+D"(Target) : "a"(Pattern) : "memory");
  }
}

}  // namespace

VOID* MemCopy(VOID* Target, CONST VOID* Source, UINTN Length) {
  auto* To = static_cast<UINT8*>(Target);
  auto* From = static_cast<const UINT8*>(Source);
  if (Length == 0 || To == From) {
    return Target;
  }
  // Only a target starting inside the source needs the backwards copy; a target below the
  // source is safe upwards.
  if (From < To && From + Length - 1 >= To) {
    MoveDown(To, From, Length);
  } else {
    MoveUp(To, From, Length);
  }
  return Target;
}

VOID* MemZero(VOID* Buffer, UINTN Length) {
  StoreUp(static_cast<UINT8*>(Buffer), 0, Length);
  return Buffer;
}

VOID* MemFill8(VOID* Buffer, UINTN Count, UINT8 Value) {
  StoreUp(static_cast<UINT8*>(Buffer), Value * 0x0101010101010101ULL, Count);
  return Buffer;
}

VOID* MemFill16(VOID* Buffer, UINTN Count, UINT16 Value) {
  auto* To = static_cast<UINT16*>(Buffer);
  __asm__ __volatile__("rep stosw" : "+D"(To), "+c"(Count) : "a"(Value) : "memory");
  return Buffer;
}

INTN MemCompare(CONST VOID* First, CONST VOID* Second, UINTN Length) {
  if (Length == 0 || First == Second) {
    return 0;
  }
  auto* Left = static_cast<const UINT8*>(First);
  auto* Right = static_cast<const UINT8*>(Second);
  // repe cmpsb stops one past the first differing pair, or after Length equal bytes.
  BOOLEAN Differs;
  __asm__ __volatile__("repe cmpsb" : "+S"(Left), "+D"(Right), "+c"(Length), "=@ccne"(Differs) : : "memory");
  if (!Differs) {
    return 0;
  }
  return (INTN)Left[-1] - (INTN)Right[-1];
}
