// zema-machine's main run in-process, as a script would start it, with its exit status and
// what it printed on each stream.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "machine/boot.h"

namespace zema::testing {

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// `arguments` excludes the program name.
inline RunResult RunMachine(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv = {"zema-machine"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  std::ostringstream out;
  std::ostringstream err;
  const int status = zema::MachineMain(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

}  // namespace zema::testing
