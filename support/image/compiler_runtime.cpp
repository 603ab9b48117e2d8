// The routines the compiler may call in a freestanding image; nothing links to a C runtime.
// Nothing fixes how these move bytes (MemCopy and MemZero keep their string operations), so each
// takes what measured fastest with general registers only: register moves where a string
// operation's start-up costs more than the move, the processor's block moves and stores between,
// and register moves again for long copies, which rep movsq slows down on some processors once
// the bytes no longer fit the second-level cache (AMD family 23: 7 GB/s against 19 GB/s).
#include "support/memory.h"

namespace {

// Below this many bytes register moves and stores win over rep movsq / rep stosq.
constexpr UINTN SHORT_MOVE = 1024;
constexpr UINTN SHORT_STORE = 1024;
// From this many bytes on register moves win over rep movsq again.
constexpr UINTN LONG_MOVE = 256 * 1024;

inline UINT64 Load8(const UINT8* At) {
  UINT64 Value;
  __builtin_memcpy(&Value, At, sizeof Value);
  return Value;
}
inline void Store8(UINT8* At, UINT64 Value) { __builtin_memcpy(At, &Value, sizeof Value); }

// Fewer than eight bytes: both ends loaded before either is stored, so any overlap is safe.
inline void MoveFew(UINT8* To, const UINT8* From, UINTN Length) {
  if (Length >= 4) {
    UINT32 Head, Tail;
    __builtin_memcpy(&Head, From, 4);
    __builtin_memcpy(&Tail, From + Length - 4, 4);
    __builtin_memcpy(To, &Head, 4);
    __builtin_memcpy(To + Length - 4, &Tail, 4);
  } else if (Length >= 2) {
    UINT16 Head, Tail;
    __builtin_memcpy(&Head, From, 2);
    __builtin_memcpy(&Tail, From + Length - 2, 2);
    __builtin_memcpy(To, &Head, 2);
    __builtin_memcpy(To + Length - 2, &Tail, 2);
  } else if (Length == 1) {
    *To = *From;
  }
}

// Units eight bytes apiece from the front, the unit at Index being Unit(Index); four are taken
// before four are stored, so a copy to a target below an overlapping source is safe, as every
// load comes before the stores that could reach it.
template <typename UNIT>
inline void UnitsUp(UINT8* To, UINTN Units, UNIT Unit) {
  UINTN Index = 0;
#pragma clang loop vectorize(disable) unroll(disable)
  for (; Index + 4 <= Units; Index += 4) {
    UINT64 A = Unit(Index), B = Unit(Index + 1), C = Unit(Index + 2), D = Unit(Index + 3);
    Store8(To + 8 * Index, A);
    Store8(To + 8 * Index + 8, B);
    Store8(To + 8 * Index + 16, C);
    Store8(To + 8 * Index + 24, D);
  }
#pragma clang loop vectorize(disable) unroll(disable)
  for (; Index < Units; Index++) {
    Store8(To + 8 * Index, Unit(Index));
  }
}

// Eight bytes or more, target above an overlapping source: units from the end down, the first
// eight bytes (loaded at the start) stored last.
void MoveDown(UINT8* To, const UINT8* From, UINTN Length) {
  const UINT64 First = Load8(From);
#pragma clang loop vectorize(disable) unroll(disable)
  while (Length >= 8 + 32) {
    Length -= 32;
    UINT64 A = Load8(From + Length + 24), B = Load8(From + Length + 16);
    UINT64 C = Load8(From + Length + 8), D = Load8(From + Length);
    Store8(To + Length + 24, A);
    Store8(To + Length + 16, B);
    Store8(To + Length + 8, C);
    Store8(To + Length, D);
  }
#pragma clang loop vectorize(disable) unroll(disable)
  while (Length > 8) {
    Length -= 8;
    Store8(To + Length, Load8(From + Length));
  }
  Store8(To, First);
}

// Eight bytes or more upwards: the units, then the last eight bytes (loaded at the start, so an
// overlapping target cannot have changed them) over the tail.
void MoveUp(UINT8* To, const UINT8* From, UINTN Length) {
  const UINT64 Last = Load8(From + Length - 8);
  UINTN Units = Length / 8;
  if (Length >= SHORT_MOVE && Length < LONG_MOVE) {
    // Architecturally unit after unit, so a target below an overlapping source is safe too.
    UINT8* Target = To;
    __asm__ __volatile__("rep movsq" : "+D"(Target), "+S"(From), "+c"(Units) : : "memory");
  } else {
    UnitsUp(To, Units, [From](UINTN Index) { return Load8(From + 8 * Index); });
  }
  Store8(To + Length - 8, Last);
}

// Every copy: ranges may overlap either way.
inline void* Move(void* Target, const void* Source, size_t Length) {
  auto* To = static_cast<UINT8*>(Target);
  auto* From = static_cast<const UINT8*>(Source);
  if (Length < 8) {
    MoveFew(To, From, Length);
  } else if (To > From && static_cast<UINTN>(To - From) < Length) {
    MoveDown(To, From, Length);
  } else {
    MoveUp(To, From, Length);
  }
  return Target;
}

}  // namespace

extern "C" {

void* memcpy(void* Target, const void* Source, size_t Length) { return Move(Target, Source, Length); }

void* memmove(void* Target, const void* Source, size_t Length) { return Move(Target, Source, Length); }

void* memset(void* Buffer, int Value, size_t Length) {
  auto* To = static_cast<UINT8*>(Buffer);
  const UINT64 Pattern = static_cast<UINT8>(Value) * 0x0101010101010101ULL;
  if (Length < 8) {
#pragma clang loop vectorize(disable) unroll(disable)
    for (UINTN Index = 0; Index < Length; Index++) {
      To[Index] = static_cast<UINT8>(Pattern);
    }
    return Buffer;
  }
  UINTN Units = Length / 8;
  if (Length >= SHORT_STORE) {
    UINT8* Target = To;
    __asm__ __volatile__("rep stosq" : "+D"(Target), "+c"(Units) : "a"(Pattern) : "memory");
  } else {
    UnitsUp(To, Units, [Pattern](UINTN) { return Pattern; });
  }
  // The tail as one store over the last eight bytes.
  Store8(To + Length - 8, Pattern);
  return Buffer;
}

int memcmp(const void* First, const void* Second, size_t Length) {
  return static_cast<int>(MemCompare(First, Second, Length));
}

// The image links no C runtime, but the linker still asks for this marker when floating point
// types appear in any object.
int _fltused = 0;
}
