// Any text as a batch script, through the runner's parser: the split into commands, the check of
// their names and arguments that runs before any command, and the key names of each setup
// command as the setup screen reads them (on a platform without formsets, so that only the
// reading of the names is at stake). No machine boots: fuzz_batch_machine runs the commands.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "emulator/core/machine.h"
#include "emulator/hii/hii_platform.h"
#include "machine/batch.h"
#include "machine/browser_screen.h"

namespace {

struct EmptyPlatform {
  zema::Machine machine{zema::MachineOptions{.variableFile = {}, .logCalls = false}};
  zema::HiiPlatform hii{machine};
};

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

// The rows are the screen's fixed size whatever the keys were.
void ExpectWholeScreen(const zema::BrowserScreen& screen) {
  Expect(screen.Rows().size() == zema::BrowserScreen::kHeight);
  for (const std::u16string& row : screen.Rows()) Expect(row.size() == zema::BrowserScreen::kWidth);
  Expect(screen.HighlightRow() <= zema::BrowserScreen::kHeight);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static EmptyPlatform* platform = new EmptyPlatform();
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  const std::vector<zema::ScriptCommand> commands = zema::SplitScript(script);

  // Every command stands trimmed on one line, without separators or comments, in line order.
  std::size_t lines = 1;
  for (char c : script) lines += c == '\n' ? 1 : 0;
  std::size_t lastLine = 0;
  for (const zema::ScriptCommand& command : commands) {
    const std::string& text = command.text;
    Expect(!text.empty() && text.find_first_of(";#\n") == std::string::npos);
    Expect(text.find_first_not_of(" \t\r") == 0 && text.find_last_not_of(" \t\r") == text.size() - 1);
    Expect(command.line >= lastLine && command.line >= 1 && command.line <= lines);
    lastLine = command.line;
  }

  std::ostringstream err;
  const int checked = zema::CheckScript(commands, err);
  Expect(checked == 0 || checked == 2);
  // A refusal names its line; an accepted script's commands are all in the help.
  Expect(checked == 0 ? err.str().empty() : err.str().find("zema: line ") == 0);
  if (checked != 0) return 0;
  const std::string help = zema::BatchHelp();
  for (const zema::ScriptCommand& command : commands) {
    const std::string name = command.text.substr(0, command.text.find_first_of(" \t"));
    Expect(help.find("  " + name + " ") != std::string::npos);
    if (name != "setup") continue;
    zema::BrowserScreen screen(platform->machine, platform->hii);
    std::istringstream words(command.text.substr(name.size()));
    for (std::string key; words >> key;) {
      const EFI_STATUS status = screen.Press(key);
      Expect(status == EFI_SUCCESS ||
             (status == EFI_INVALID_PARAMETER && screen.LastError().find(key) != std::string::npos));
      ExpectWholeScreen(screen);
    }
  }
  return 0;
}
