// The ncurses loop of the setup browser. All terminal handling lives here; the screen model
// knows nothing of it.
#include "machine/browser_terminal.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>

#include <signal.h>

#include <clocale>
#include <csignal>
#include <string>
#include <string_view>
#include <utility>

namespace zema {
namespace {

// The model's name of a key, or empty for a key it has no name for.
std::string KeyName(const TerminalRead& read) {
  const std::uint32_t key = read.value;
  if (read.kind == TerminalRead::Kind::KeyCode) {
    switch (key) {
      case KEY_UP:
        return "Up";
      case KEY_DOWN:
        return "Down";
      case KEY_LEFT:
        return "Left";
      case KEY_RIGHT:
        return "Right";
      case KEY_PPAGE:
        return "PageUp";
      case KEY_NPAGE:
        return "PageDown";
      case KEY_HOME:
        return "Home";
      case KEY_END:
        return "End";
      case KEY_ENTER:
        return "Enter";
      case KEY_BACKSPACE:
        return "Backspace";
      case KEY_BTAB:
        return "Up";
      default:
        if (key == static_cast<std::uint32_t>(KEY_F(9))) return "F9";
        if (key == static_cast<std::uint32_t>(KEY_F(10))) return "F10";
        return {};
    }
  }
  if (read.kind != TerminalRead::Kind::Char) return {};
  switch (key) {
    case L'\n':
    case L'\r':
      return "Enter";
    case 27:
      return "Esc";
    case L' ':
      return "Space";
    case L'\t':
      return "Tab";
    case 8:
    case 127:
      return "Backspace";
    case L'+':
      return "Plus";
    case L'-':
      return "Minus";
    default:
      if (key > 0x20 && key < 0x7F) return std::string(1, static_cast<char>(key));
      return {};
  }
}

// The sequences of Home and End that other terminal types send; any other is dropped.
std::string SequenceKeyName(std::string_view sequence) {
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"[1~", "Home"}, {"[7~", "Home"}, {"[H", "Home"}, {"OH", "Home"},
      {"[4~", "End"},  {"[8~", "End"},  {"[F", "End"},  {"OF", "End"},
  };
  for (const auto& [text, name] : kKeys) {
    if (text == sequence) return std::string(name);
  }
  return {};
}

TerminalRead Read(int kind, wint_t key) {
  if (kind == OK) return {TerminalRead::Kind::Char, static_cast<std::uint32_t>(key)};
  if (kind == KEY_CODE_YES) return {TerminalRead::Kind::KeyCode, static_cast<std::uint32_t>(key)};
  return {};
}

// Set by SIGCONT: the program was stopped (a debugger's breakpoint, job control) and what was
// drawn may be gone; the next paint draws the whole screen.
volatile std::sig_atomic_t repaint = 0;
extern "C" void RepaintOnContinue(int) { repaint = 1; }

void Draw(const BrowserScreen& screen) {
  const auto& rows = screen.Rows();
  for (std::size_t row = 0; row < rows.size(); ++row) {
    std::wstring line(rows[row].begin(), rows[row].end());
    if (row == screen.HighlightRow()) attron(A_REVERSE);
    mvaddnwstr(static_cast<int>(row), 0, line.c_str(), static_cast<int>(line.size()));
    if (row == screen.HighlightRow()) attroff(A_REVERSE);
  }
  if (!rows.empty()) move(static_cast<int>(rows.size()) - 1, 0);
  refresh();
}

}  // namespace

// A lone Esc leaves a form or the browser; the Esc of a key sequence the terminal description
// does not know (the Home key of another terminal type) must not.
TerminalKey DecodeTerminalKey(TerminalRead first, const std::function<TerminalRead()>& next) {
  if (first.kind != TerminalRead::Kind::Char || first.value != 27) return {KeyName(first), std::nullopt};
  const TerminalRead after = next();
  if (after.kind == TerminalRead::Kind::Char && (after.value == L'[' || after.value == L'O')) {
    std::string sequence(1, static_cast<char>(after.value));
    const bool csi = after.value == L'[';
    // CSI: parameter and intermediate bytes, then a final byte 0x40-0x7E; SS3: one byte.
    for (TerminalRead read = next(); read.kind == TerminalRead::Kind::Char; read = next()) {
      sequence.push_back(read.value < 0x80 ? static_cast<char>(read.value) : '?');
      if (!csi || (read.value >= 0x40 && read.value <= 0x7E)) break;
    }
    return {SequenceKeyName(sequence), std::nullopt};
  }
  if (after.kind == TerminalRead::Kind::None) return {"Esc", std::nullopt};
  return {"Esc", after};
}

int RunTerminal(BrowserScreen& screen) {
  std::setlocale(LC_ALL, "");
  // Once per process: the shell opens the browser again after endwin, which a refresh resumes.
  static bool started = false;
  if (!started) {
    initscr();
    started = true;
  } else {
    refresh();
  }
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  set_escdelay(25);  // Esc alone should not wait for a sequence that never comes
  curs_set(0);
  const auto fit = [&] { screen.Resize(static_cast<std::size_t>(COLS), static_cast<std::size_t>(LINES)); };
  fit();
  // No SA_RESTART: the signal ends the wait for a key, so the screen is drawn again at once.
  struct sigaction continued {
  }, before{};
  continued.sa_handler = RepaintOnContinue;
  sigemptyset(&continued.sa_mask);
  sigaction(SIGCONT, &continued, &before);
  while (!screen.Finished()) {
    if (repaint != 0) {
      repaint = 0;
      clearok(curscr, TRUE);
    }
    erase();
    Draw(screen);
    wint_t key = 0;
    const int kind = get_wch(&key);
    if (kind == ERR && repaint != 0) continue;
    if (kind == ERR) break;  // the terminal is gone
    if (kind == KEY_CODE_YES && key == KEY_RESIZE) {
      fit();
      continue;
    }
    // What follows an Esc is read without waiting.
    nodelay(stdscr, TRUE);
    const TerminalKey decoded = DecodeTerminalKey(Read(kind, key), [] {
      wint_t next = 0;
      const int got = get_wch(&next);
      return Read(got, next);
    });
    if (decoded.putBack && decoded.putBack->kind == TerminalRead::Kind::KeyCode) {
      ungetch(static_cast<int>(decoded.putBack->value));
    } else if (decoded.putBack) {
      unget_wch(static_cast<wchar_t>(decoded.putBack->value));
    }
    nodelay(stdscr, FALSE);
    if (!decoded.name.empty()) screen.Press(decoded.name);
  }
  sigaction(SIGCONT, &before, nullptr);
  endwin();
  return 0;
}

}  // namespace zema
