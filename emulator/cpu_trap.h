// Runs a real image's port I/O and interrupt-flag instructions in-process: they fault in user
// mode, and the fault handler carries them out on the emulated processor and chipset and steps
// over them. Only faults inside a mapped PE image are taken; any other fault goes on to the
// handler that was in place before.
#pragma once

#include <cstddef>

#include "emulator/processor.h"

namespace zema {

class InstructionTrap {
 public:
  // One trap at a time per process; the emulated processor must outlive it.
  explicit InstructionTrap(Processor& cpu);
  ~InstructionTrap();
  InstructionTrap(const InstructionTrap&) = delete;
  InstructionTrap& operator=(const InstructionTrap&) = delete;

  // Instructions emulated so far.
  std::size_t Emulated() const;
};

}  // namespace zema
