// The setup browser in a real terminal: ncurses paints the screen model and turns keys into
// the model's key names.
#pragma once

#include "machine/setup_screen.h"

namespace zema {

// Runs until the user leaves the front page (or a form asks for a reset); returns the exit
// status, 0. Texts are drawn as wide characters, so the terminal's locale should be UTF-8.
int RunTerminal(SetupScreen& screen);

}  // namespace zema
