// The prompt: lines edited and completed by libedit, each run as a batch command is.
#include "machine/shell.h"

#include <editline/readline.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "machine/batch.h"
#include "machine/browser_screen.h"
#include "machine/browser_terminal.h"
#include "machine/platform.h"

namespace zema {
namespace {

// The readline interface calls back without a context: the runner of the prompt now open.
CommandRunner* completing = nullptr;
std::vector<std::string> candidates;

char* NextCandidate(const char*, int state) {
  static std::size_t next = 0;
  if (state == 0) next = 0;
  if (next >= candidates.size()) return nullptr;
  return ::strdup(candidates[next++].c_str());
}

char** CompleteWord(const char* word, int start, int) {
  const std::string before(rl_line_buffer, static_cast<std::size_t>(start));
  if (completing == nullptr || completing->CompletesFiles(before)) return nullptr;  // file names, as usual
  rl_attempted_completion_over = 1;
  candidates = completing->Completions(before, word);
  if (candidates.empty()) return nullptr;
  return rl_completion_matches(word, NextCandidate);
}

}  // namespace

int RunShell(BootedPlatform& machine, const std::filesystem::path& history, std::ostream& out, std::ostream& err) {
  CommandRunner runner(machine, out, [](BrowserScreen& screen) { return RunTerminal(screen); });
  completing = &runner;
  rl_readline_name = "zema";
  rl_attempted_completion_function = CompleteWord;
  using_history();
  std::error_code ignored;  // a folder that cannot be made shows up as the history's write error
  std::filesystem::create_directories(history.parent_path(), ignored);
  read_history(history.c_str());  // none yet on a first run
  out << "zema shell: \"help\" lists the commands, \"help COMMAND\" tells one's use; Tab completes; exit or "
         "Ctrl-D leaves\n";
  out.flush();
  while (!runner.Done()) {
    char* read = readline("zema> ");
    if (read == nullptr) {
      out << "\n";
      break;
    }
    const std::string line(read);
    std::free(read);
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    add_history(line.c_str());
    for (const ScriptCommand& command : SplitScript(line)) {
      if (std::optional<std::string> failure = runner.Run(command.text, err)) {
        out.flush();
        err << "zema: " << command.text << ": " << *failure;
        if (failure->starts_with("unknown command")) err << "; \"help\" lists the commands";
        err << "\n";
        break;  // the rest of the line counted on it
      }
      if (runner.Done()) break;
    }
    out.flush();
    err.flush();
  }
  if (write_history(history.c_str()) != 0) {
    err << "zema: the prompt's history could not be written to " << history.string() << "\n";
  }
  completing = nullptr;
  return 0;
}

}  // namespace zema
