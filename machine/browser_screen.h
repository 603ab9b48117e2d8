// The setup browser as a person sees it: a screen model over the browser core, laid out for
// its size (80x25 unless resized), driven by named keys. The terminal front-end paints it at
// the terminal's size; tests and batch scripts read it. Below kMinWidth x kMinHeight it shows
// only "Terminal too small (need WxH)"; below 64 columns the help goes under the form.
//
// Screens: the front page lists every registered formset by title; Enter opens one. In a form:
// Up/Down (Tab, PageUp/PageDown, Home/End) move between questions; Enter toggles a checkbox,
// opens a one-of's list (Up/Down, Enter chooses, Esc cancels), starts a number or text entry,
// presses an action or follows a reference; Space toggles a checkbox; Plus/Minus cycle a
// one-of or step a number within its bounds; digits start a number entry (Backspace edits,
// Enter stores, Esc cancels); F9 loads the defaults, F10 saves (RouteConfig); Esc returns from a
// referenced form, and on the first form leaves the formset, asking "Save changes? Y/N" first
// when values are unsaved (Esc stays): back to the formset a reference into it came from, else
// to the front page. A reference without a question id is selected and followed as any. A refused change or a failed
// call opens a message box; any key closes it. Esc on the front page leaves the browser; so does a form's request for a
// reset (ResetRequested). Left and Right are accepted and do nothing: there are no tabs.
//
// Key names: Up Down Left Right PageUp PageDown Home End Enter Esc Space Backspace Tab F9 F10
// Plus Minus Y N, any single printable ASCII character as itself, and "Text:CHARS", which types
// each of CHARS in turn (Text:1024 types 1, 0, 2, 4; a space is typed with Space).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/core/variable_store.h"
#include "emulator/hii/browser_core.h"

namespace zema {

class BrowserScreen {
 public:
  static constexpr std::size_t kWidth = 80;  // the size a screen starts at
  static constexpr std::size_t kHeight = 25;
  static constexpr std::size_t kMinWidth = 40;
  static constexpr std::size_t kMinHeight = 12;

  BrowserScreen(Machine& machine, HiiPlatform& hii, std::string language = "en-US");

  // Lays the screen out again for a new size (a terminal resized); what is shown stays.
  void Resize(std::size_t width, std::size_t height);
  std::size_t Width() const { return layout_.width; }
  std::size_t Height() const { return layout_.height; }

  // One key name; EFI_INVALID_PARAMETER for an unknown one (LastError says why), else
  // EFI_SUCCESS: what the key did, a refusal included, is on the screen.
  EFI_STATUS Press(std::string_view key);
  // The whole screen as plain text, one line per row (trailing blanks dropped).
  std::string Text() const;
  // The rows as UCS-2, each Width() units, and the row to highlight (none: Height()).
  const std::vector<std::u16string>& Rows() const { return rows_; }
  std::size_t HighlightRow() const { return highlight_; }
  const std::string& LastError() const { return lastError_; }
  bool ResetRequested() const { return resetRequested_; }
  // S on the front page leaves the browser for the shell, as a boot manager offers one.
  bool ShellRequested() const { return shellRequested_; }
  bool Finished() const { return finished_; }
  BrowserCore& Browser() { return browser_; }

 private:
  // Where each part of the screen goes at the screen's size.
  struct Layout {
    std::size_t width = 0, height = 0;
    bool fits = false;      // at least the minimum size
    bool sidePane = false;  // the help right of the form; else under it
    std::size_t bodyTop = 3, bodyRows = 0;
    std::size_t barColumn = 0;  // the side pane's bar (width: none)
    std::size_t promptColumn = 2, promptWidth = 0, valueColumn = 0, valueWidth = 0;
    std::size_t helpTop = 0, helpRows = 0, helpColumn = 0, helpWidth = 0;
    std::size_t footerRule = 0, hintRow = 0, hintRows = 0, statusRow = 0;
    std::size_t boxTop = 0, boxRows = 0, boxTextWidth = 0;  // where message and entry boxes go
    static Layout For(std::size_t width, std::size_t height);
  };

  enum class Mode { FrontPage, Form, OptionList, NumberEntry, TextEntry, SaveQuestion, Message };
  // What the question box asks before a key acts, as a setup browser does.
  enum class Ask { LeaveUnsaved, SaveAndExit, LoadDefaults };
  enum class Key { Up, Down, Left, Right, PageUp, PageDown, Home, End, Enter, Esc, Backspace, Tab, F9, F10, Char };
  struct KeyPress {
    Key key;
    char16_t ch = 0;
  };

  void Handle(const KeyPress& press);
  void RefreshFormSets();
  void FrontPageKey(const KeyPress& press);
  void FormKey(const KeyPress& press);
  void OptionKey(const KeyPress& press);
  void EntryKey(const KeyPress& press);
  void SaveKey(const KeyPress& press);

  void Move(std::ptrdiff_t delta);  // by selectable lines; clamps at either end
  void Change(EFI_STATUS status);   // the outcome of a browser call: a message box when it failed
  void LeaveFormSet(bool save);
  void AskFirst(Ask what);
  void AfterBrowserCall();
  void ShowMessage(std::string text);
  void ChangeSelected(const ShownLine& line, char16_t how);  // Enter, Space, '+' or '-'
  void Step(const ShownLine& line, int direction);
  void CommitEntry();
  // A driver tells what a change did by the form it rebuilds: the line acted on is remembered
  // with its help, and once its formset is shown again a new help is told on the status line.
  void Remember(const ShownLine& line);
  void TellWhatChanged();

  std::vector<ShownLine> Lines() const;
  const ShownLine* SelectedLine(const std::vector<ShownLine>& lines) const;
  void Paint();
  void Put(std::size_t row, std::size_t column, std::u16string_view text, std::size_t width);
  void Title(std::size_t row, std::u16string_view text);
  void Box(std::u16string_view title, const std::vector<std::u16string>& lines, std::size_t selected);
  void PaintHelp(std::u16string_view text);
  void PaintFrontPage();
  void PaintForm();

  BrowserCore browser_;
  Machine& machine_;
  const VariableStore& variables_;
  Mode mode_ = Mode::FrontPage;
  Mode messageReturn_ = Mode::FrontPage;  // where a message box goes back to
  Ask ask_ = Ask::LeaveUnsaved;           // what the question box asks
  std::vector<FormSetEntry> formSets_;
  std::size_t frontSelected_ = 0;
  std::size_t top_ = 0;             // first shown line of the body
  std::size_t optionSelected_ = 0;  // in an open one-of list
  std::u16string entry_;            // number or text being typed
  std::string message_;
  std::string status_;  // the bottom line: what the last save, defaults or callback did
  struct Acted {
    std::size_t depth;  // of the formset it is in
    std::u16string formSet, prompt, help;
  };
  std::vector<Acted> acted_;  // per formset depth, the outermost first
  std::string lastError_;
  bool resetRequested_ = false;
  bool shellRequested_ = false;
  bool finished_ = false;
  Layout layout_;
  std::vector<std::u16string> rows_;
  std::size_t highlight_ = kHeight;
};

}  // namespace zema
