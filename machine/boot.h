// The runner of the machine a person starts: its command line, the variable file, the boot and
// what follows it (batch commands, or the boot summary).
#pragma once

#include <filesystem>
#include <iosfwd>

namespace zema {

// Non-volatile variables live under $XDG_STATE_HOME/zema/, else ~/.local/state/zema/.
std::filesystem::path DefaultVariableFile();

// zema-machine's main: parses the arguments (CLI11), boots, runs what they ask; returns the exit
// status. Output goes to `out`, errors to `err`.
int MachineMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace zema
