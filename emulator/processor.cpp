// The emulated boot processor and the host build's side of the processor seam.
#include "emulator/processor.h"

#include <cstdio>
#include <cstdlib>

namespace zema {
namespace {

thread_local Processor* current = nullptr;

// Module code cannot report a missing processor; stopping here names the mistake in the test.
Processor& RequireCurrent(const char* reader) {
  if (current == nullptr) {
    std::fprintf(stderr, "zema: %s called with no emulated processor on this thread (create a zema::Processor)\n",
                 reader);
    std::abort();
  }
  return *current;
}

}  // namespace

Processor::Processor() : previous_(current) { current = this; }

Processor::~Processor() { current = previous_; }

Processor* Processor::Current() { return current; }

}  // namespace zema

extern "C" VOID ArchReadIdtr(IA32_DESCRIPTOR* Idtr) { *Idtr = zema::RequireCurrent("ArchReadIdtr").Idtr; }
