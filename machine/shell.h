// The machine's shell: a prompt with line editing, history and completion over the commands of
// the batch table.
#pragma once

#include <filesystem>
#include <iosfwd>

namespace zema {

class BootedPlatform;

// Reads commands until `exit` or the end of input; `history` keeps the lines from run to run.
// A failed command is reported on `err` and the prompt goes on. Returns the exit status, 0.
int RunShell(BootedPlatform& machine, const std::filesystem::path& history, std::ostream& out, std::ostream& err);

}  // namespace zema
