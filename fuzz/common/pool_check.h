// The end of an input on an emulated machine: no pool block overrun, freed twice or left behind,
// and no service misused; otherwise the reports go to the error stream and the run aborts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "emulator/core/machine.h"

namespace zema::fuzzing {

inline void ExpectCleanPool(Machine& machine) {
  machine.Pool().CheckGuards();
  if (machine.Pool().Faults().empty() && machine.Pool().LeakReport().empty() && machine.Faults().empty()) return;
  std::fprintf(stderr, "%s%s\n", machine.Pool().FaultReport().c_str(), machine.Pool().LeakReport().c_str());
  for (const std::string& fault : machine.Faults()) std::fprintf(stderr, "%s\n", fault.c_str());
  std::abort();
}

}  // namespace zema::fuzzing
