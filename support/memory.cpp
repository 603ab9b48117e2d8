// Memory primitives with the processor's repeated string operations: block moves and stores in
// eight-byte units with a byte tail, repeated compares and 16-bit stores.
#include "memory.h"

namespace {

inline void MoveUp(UINT8* Target, const UINT8* Source, UINTN Length) {
  UINTN Units = Length / 8;
  UINTN Tail = Length % 8;
  __asm__ __volatile__("rep movsq\n\t"
                       "mov %[tail], %%rcx\n\t"
                       "rep movsb"
                       : "+D"(Target), "+S"(Source), "+c"(Units)
                       : [tail] "r"(Tail)
                       : "memory");
}

// Backwards byte copy for a target that starts inside the source.
inline void MoveDown(UINT8* Target, const UINT8* Source, UINTN Length) {
  Target += Length - 1;
  Source += Length - 1;
  __asm__ __volatile__("std\n\t"
                       "rep movsb\n\t"
                       "cld"
                       : "+D"(Target), "+S"(Source), "+c"(Length)
                       :
                       : "memory");
}

}  // namespace

VOID* MemCopy(VOID* Target, CONST VOID* Source, UINTN Length) {
  auto* To = static_cast<UINT8*>(Target);
  auto* From = static_cast<const UINT8*>(Source);
  if (Length == 0 || To == From) {
    return Target;
  }
  if (From < To && From + Length - 1 >= To) {
    MoveDown(To, From, Length);
  } else {
    MoveUp(To, From, Length);
  }
  return Target;
}

VOID* MemZero(VOID* Buffer, UINTN Length) {
  auto* To = static_cast<UINT8*>(Buffer);
  UINTN Units = Length / 8;
  UINTN Tail = Length % 8;
  __asm__ __volatile__("rep stosq\n\t"
                       "mov %[tail], %%rcx\n\t"
                       "rep stosb"
                       : "+D"(To), "+c"(Units)
                       : "a"(0ULL), [tail] "r"(Tail)
                       : "memory");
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
  __asm__ __volatile__("repe cmpsb"
                       : "+S"(Left), "+D"(Right), "+c"(Length), "=@ccne"(Differs)
                       :
                       : "memory");
  if (!Differs) {
    return 0;
  }
  return (INTN)Left[-1] - (INTN)Right[-1];
}
