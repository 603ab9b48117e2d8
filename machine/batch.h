// Batch mode: commands run against the booted machine, with plain-text output for scripts and CI.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zema {

class BootedPlatform;
class BrowserScreen;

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

// The commands of one script or one prompt, run one at a time on the machine: a fault of an
// image during one lands back here, a reset an image asks for boots again, a change the variable
// file did not take fails the command.
class CommandRunner {
 public:
  // `browse`: the browser in a terminal, for `setup` without keys at a prompt (none in scripts).
  CommandRunner(BootedPlatform& machine, std::ostream& out, std::function<int(BrowserScreen&)> browse = {});
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // One command line; its failure (an unknown command too), or nothing. `err` takes the notes
  // of what unloaded images left behind.
  std::optional<std::string> Run(std::string_view text, std::ostream& err);
  // `exit` was given.
  bool Done() const;
  // What may stand for `word`, typed after `before` (the line up to the word): command names
  // first, then a command's options and keywords, handle numbers, variable names.
  std::vector<std::string> Completions(std::string_view before, std::string_view word);
  // Whether the word after `before` names a host file (the prompt completes those itself).
  bool CompletesFiles(std::string_view before);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zema
