// Batch mode: commands run against the booted machine, with plain-text output for scripts and CI.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace zema {

class BootedPlatform;

// One command of a script: its text and the line it came from.
struct ScriptCommand {
  std::string text;
  std::size_t line;
};

// Splits a script: one command per line or several separated by `;`; `#` starts a comment that
// runs to the end of its line; blank commands are dropped.
std::vector<ScriptCommand> SplitScript(std::string_view script);

// The commands' names and arguments, checked before any runs: 0, or 2 with the reason (the
// line, the command, and the commands there are) on `err`.
int CheckScript(const std::vector<ScriptCommand>& commands, std::ostream& err);

// Runs the script's commands in order. An unknown command fails the script before any runs; a
// command that fails stops it, its name and reason go to `err`. Returns the process exit status.
int RunBatch(BootedPlatform& machine, std::string_view script, std::ostream& out, std::ostream& err);

// The command names with their help lines, as `help` prints them.
std::string BatchHelp();

}  // namespace zema
