// The setup browser in a real terminal: ncurses paints the screen model and turns keys into
// the model's key names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "machine/browser_screen.h"

namespace zema {

// Runs until the user leaves the front page (or a form asks for a reset); returns the exit
// status, 0. Texts are drawn as wide characters, so the terminal's locale should be UTF-8.
int RunTerminal(BrowserScreen& screen);

// One read of the terminal: a character, a key code the terminal description decoded (an
// ncurses KEY_ value), or nothing waiting.
struct TerminalRead {
  enum class Kind { Char, KeyCode, None };
  Kind kind = Kind::None;
  std::uint32_t value = 0;
};

// What a key read from the terminal means to the screen model.
struct TerminalKey {
  std::string name;                     // the model's key name; empty: a key it has no name for
  std::optional<TerminalRead> putBack;  // read after an Esc but not part of its sequence
};

// The model's name of the key `first`. After an Esc, `next` gives what the terminal has waiting
// at once: a CSI or SS3 sequence that follows is read to its final byte and named (Home and End
// as other terminal types send them; any other sequence has no name), anything else is put back
// for the next read and the Esc stands alone.
TerminalKey DecodeTerminalKey(TerminalRead first, const std::function<TerminalRead()>& next);

}  // namespace zema
