// The setup browser in the terminal on the small demo machine, for the tmux test; with
// --keys, presses the named keys and prints the screen instead.
#include <cstring>
#include <iostream>

#include "machine/browser_terminal.h"
#include "tests/terminal/demo_platform.h"

int main(int argc, char** argv) {
  zema::testing::DemoPlatform platform;
  std::string error;
  if (!platform.Start(&error)) {
    std::cerr << "terminal_demo: " << error << "\n";
    return 1;
  }
  zema::BrowserScreen screen(platform.machine, platform.hii);
  if (argc > 1 && std::strcmp(argv[1], "--keys") == 0) {
    for (int i = 2; i < argc; ++i) {
      if (EFI_ERROR(screen.Press(argv[i]))) {
        std::cerr << "terminal_demo: " << screen.LastError() << "\n";
        return 2;
      }
    }
    std::cout << screen.Text();
    return 0;
  }
  return zema::RunTerminal(screen);
}
