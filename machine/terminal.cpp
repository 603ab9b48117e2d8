// The ncurses loop of the setup browser. All terminal handling lives here; the screen model
// knows nothing of it.
#include "machine/terminal.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>

#include <clocale>
#include <string>

namespace zema {
namespace {

// The model's name of a key from get_wch, or empty for a key it has no name for.
std::string KeyName(int kind, wint_t key) {
  if (kind == KEY_CODE_YES) {
    switch (key) {
      case KEY_UP: return "Up";
      case KEY_DOWN: return "Down";
      case KEY_LEFT: return "Left";
      case KEY_RIGHT: return "Right";
      case KEY_PPAGE: return "PageUp";
      case KEY_NPAGE: return "PageDown";
      case KEY_HOME: return "Home";
      case KEY_END: return "End";
      case KEY_ENTER: return "Enter";
      case KEY_BACKSPACE: return "Backspace";
      case KEY_BTAB: return "Up";
      default:
        if (key == static_cast<wint_t>(KEY_F(9))) return "F9";
        if (key == static_cast<wint_t>(KEY_F(10))) return "F10";
        return {};
    }
  }
  switch (key) {
    case L'\n': case L'\r': return "Enter";
    case 27: return "Esc";
    case L' ': return "Space";
    case L'\t': return "Tab";
    case 8: case 127: return "Backspace";
    case L'+': return "Plus";
    case L'-': return "Minus";
    default:
      if (key > 0x20 && key < 0x7F) return std::string(1, static_cast<char>(key));
      return {};
  }
}

void Draw(const SetupScreen& screen) {
  const auto& rows = screen.Rows();
  for (std::size_t row = 0; row < rows.size(); ++row) {
    std::wstring line(rows[row].begin(), rows[row].end());
    if (row == screen.HighlightRow()) attron(A_REVERSE);
    mvaddnwstr(static_cast<int>(row), 0, line.c_str(), static_cast<int>(line.size()));
    if (row == screen.HighlightRow()) attroff(A_REVERSE);
  }
  move(static_cast<int>(rows.size()) - 1, 0);
  refresh();
}

}  // namespace

int RunTerminal(SetupScreen& screen) {
  std::setlocale(LC_ALL, "");
  initscr();
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  set_escdelay(25);  // Esc alone should not wait for a sequence that never comes
  curs_set(0);
  while (!screen.Finished()) {
    erase();
    Draw(screen);
    wint_t key = 0;
    const int kind = get_wch(&key);
    if (kind == ERR) break;  // the terminal is gone
    if (kind == KEY_CODE_YES && key == KEY_RESIZE) continue;
    const std::string name = KeyName(kind, key);
    if (!name.empty()) screen.Press(name);
  }
  endwin();
  return 0;
}

}  // namespace zema
