// The routines the compiler may call in a freestanding image; nothing links to a C runtime.
#include "support/memory.h"

extern "C" {

void* memcpy(void* Target, const void* Source, size_t Length) { return MemCopy(Target, Source, Length); }

void* memmove(void* Target, const void* Source, size_t Length) { return MemCopy(Target, Source, Length); }

void* memset(void* Buffer, int Value, size_t Length) { return MemFill8(Buffer, Length, static_cast<UINT8>(Value)); }

int memcmp(const void* First, const void* Second, size_t Length) {
  return static_cast<int>(MemCompare(First, Second, Length));
}

// The image links no C runtime, but the linker still asks for this marker when floating point
// types appear in any object.
int _fltused = 0;
}
