// Damaged image code may leave the processor's direction flag set (a stray STD). Host code counts
// on it being clear at every call and return, as both calling conventions require: with it set,
// its string instructions (copies, fills, searches) run downwards over whatever lies below their
// destination (the heap's own records, a caller's frame), and the process dies later, far away. So every way from an
// image's code into host code clears it first: a service or member entry, and the return of a call into an image.
#pragma once

namespace zema {

[[gnu::always_inline]] inline void ClearDirectionFlag() { asm volatile("cld" ::: "memory"); }

}  // namespace zema
