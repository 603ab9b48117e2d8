// The terminal's key decoding: what each read, and each escape sequence, means to the screen model.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

// Before curses.h: curses defines TRUE and FALSE as well, and as a system header it may redefine them.
#include "machine/browser_terminal.h"

#include <curses.h>

namespace {

using zema::TerminalRead;

// Builds a read that carries a character. The kind is kept beside the number, so a character and a
// curses key code stay distinct even if their values were equal.
TerminalRead Char(std::uint32_t c) { return {TerminalRead::Kind::Char, c}; }
TerminalRead Code(std::uint32_t c) { return {TerminalRead::Kind::KeyCode, c}; }

struct KeyCase {
  const char* label;
  // Must hold at least one read, because the test takes front() and starts the waiting queue at
  // begin() + 1.
  std::vector<TerminalRead> reads;  // the first, then what is waiting
  // Empty when the reads give no key, as for a control character or an unknown sequence.
  std::string name;
  // A read the decoder took to look past Esc and hands back, since it belongs to the next key.
  std::optional<TerminalRead> putBack;
  // A read handed back through putBack is not counted here: for 27, 'y', 'z' the decoder takes 'y'
  // and returns it, so only 'z' is left, giving 1.
  std::size_t left;  // reads not taken
};

class TerminalKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(TerminalKeyTest, DecodesTheKeyAndTakesOnlyItsReads) {
  const KeyCase& c = GetParam();
  std::deque<TerminalRead> waiting(c.reads.begin() + 1, c.reads.end());
  const zema::TerminalKey key = zema::DecodeTerminalKey(c.reads.front(), [&] {
    // Stays default-constructed when the queue is empty, which tells the decoder that nothing more
    // is waiting; the lone Esc and the cut-short sequence depend on it.
    TerminalRead next;
    if (!waiting.empty()) {
      next = waiting.front();
      waiting.pop_front();
    }
    return next;
  });
  EXPECT_EQ(key.name, c.name);
  // Fatal on a mismatch, because the lines below dereference key.putBack whenever the case expects
  // one.
  ASSERT_EQ(key.putBack.has_value(), c.putBack.has_value());
  if (c.putBack) {
    EXPECT_EQ(key.putBack->kind, c.putBack->kind);
    EXPECT_EQ(key.putBack->value, c.putBack->value);
  }
  EXPECT_EQ(waiting.size(), c.left);
}

// The trailing 'x' in the sequence cases shows where decoding stops: the unknown sequence has
// seven reads, six are taken up to 'H', and one is left. The labels become test names, so they
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Keys, TerminalKeyTest,
    ::testing::Values(KeyCase{"Printable", {Char('x')}, "x", std::nullopt, 0},
                      KeyCase{"EnterSpacePlusAsNames", {Char('\r')}, "Enter", std::nullopt, 0},
                      KeyCase{"DeleteIsBackspace", {Char(127)}, "Backspace", std::nullopt, 0},
                      KeyCase{"ControlCharacterHasNoName", {Char(1)}, "", std::nullopt, 0},
                      KeyCase{"WideCharacterHasNoName", {Char(0xE9)}, "", std::nullopt, 0},
                      KeyCase{"FunctionKeyCode", {Code(KEY_F(10))}, "F10", std::nullopt, 0},
                      KeyCase{"BackTabMovesUp", {Code(KEY_BTAB)}, "Up", std::nullopt, 0},
                      KeyCase{"LoneEsc", {Char(27)}, "Esc", std::nullopt, 0},
                      KeyCase{"EscThenACharacterPutsItBack", {Char(27), Char('y'), Char('z')}, "Esc", Char('y'), 1},
                      KeyCase{"EscThenAKeyCodePutsItBack", {Char(27), Code(KEY_UP)}, "Esc", Code(KEY_UP), 0},
                      KeyCase{"EscThenEscPutsTheSecondBack", {Char(27), Char(27)}, "Esc", Char(27), 0},
                      KeyCase{"CsiHomeOfAnotherTerminal",
                              {Char(27), Char('['), Char('1'), Char('~'), Char('x')},
                              "Home",
                              std::nullopt,
                              1},
                      KeyCase{"Ss3End", {Char(27), Char('O'), Char('F'), Char('x')}, "End", std::nullopt, 1},
                      KeyCase{"UnknownCsiIsReadWholeAndDropped",
                              {Char(27), Char('['), Char('1'), Char(';'), Char('5'), Char('H'), Char('x')},
                              "",
                              std::nullopt,
                              1},
                      KeyCase{"CsiCutShortIsDropped", {Char(27), Char('['), Char('1')}, "", std::nullopt, 0}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.label); });

}  // namespace
