// The screen model of the setup browser: key handling and painting into fixed rows.
#include "machine/browser_screen.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "emulator/base/guid.h"
#include "emulator/base/text_format.h"
#include "emulator/core/machine.h"
#include "support/uefi/hii_ifr.h"

namespace zema {
namespace {

// Below this width the help pane would be too narrow to read: the help goes under the form.
constexpr std::size_t kSidePaneWidth = 64;
// Taken from the body's height on a narrow screen, so a larger value here leaves the form fewer
// rows.
constexpr std::size_t kNarrowHelpRows = 2;
// Message text wraps at 60 columns however wide the screen is; below 68 columns the screen width
// less 8 is the tighter limit.
constexpr std::size_t kBoxTextWidth = 60;

// UTF-8 (messages may quote form texts) as UCS-2; a malformed byte shows as '?'.
std::u16string Widen(std::string_view text) {
  // One output unit stands for one screen column. C3 A9 gives 0x03 << 6 | 0x29 = 0xE9, a single
  // column.
  std::u16string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The value 3 marks what UCS-2 cannot hold or what cannot start a character: four-byte leads
    // and stray continuation bytes. The test for `extra < 3` then refuses them.
    const std::size_t extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : 3;
    std::uint32_t c = extra == 0 ? lead : extra == 1 ? lead & 0x1F : lead & 0x0F;
    // The length test comes before the loop reads ahead, so a sequence cut off at the end of the
    // text is refused without reading past it.
    bool valid = extra < 3 && text.size() - at > extra;
    for (std::size_t i = 1; valid && i <= extra; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    out.push_back(valid ? static_cast<char16_t>(c) : u'?');
    // After a malformed byte the scan moves on by one byte, so decoding picks up again at the next
    // good lead. A four-byte character therefore shows as four question marks.
    at += valid ? extra + 1 : 1;
  }
  return out;
}

// Formsets of one title (a VLAN formset per controller) are told apart by their help texts.
std::u16string FrontPageTitle(const std::vector<FormSetEntry>& sets, std::size_t index) {
  const FormSetEntry& entry = sets[index];
  // The entry counts itself, so a title is shared from a count of two.
  const bool shared = std::count_if(sets.begin(), sets.end(),
                                    [&](const FormSetEntry& other) { return other.title == entry.title; }) > 1;
  if (!shared || entry.help.empty() || entry.help == entry.title) return entry.title;
  const std::u16string_view help = std::u16string_view(entry.help).substr(0, entry.help.find(u'\n'));
  // A help line that already begins with the title replaces it, which keeps the title from showing
  // twice; otherwise the help's first line follows the title in brackets.
  return help.starts_with(entry.title) ? std::u16string(help) : entry.title + u" (" + std::u16string(help) + u")";
}

// Words wrapped to a width; a word longer than the width is cut.
std::vector<std::u16string> Wrap(std::u16string_view text, std::size_t width) {
  // `width` must be at least 1, because the cutting loop shortens a long word by `width` each
  // time. With width 5, "ab abcdefg" becomes "ab", "abcde" and "fg": the pending line goes out
  // first, then the full piece, and the rest starts a new line.
  std::vector<std::u16string> lines;
  std::u16string line;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == u'\n') {
      lines.push_back(std::move(line));
      // The string was moved from, so it is cleared to give it a known empty state before words
      // are added again. Two newlines in a row thus produce an empty line.
      line.clear();
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] != u' ' && text[end] != u'\n') ++end;
    std::u16string_view word = text.substr(at, end - at);
    while (word.size() > width) {
      if (!line.empty()) lines.push_back(std::move(line));
      lines.emplace_back(word.substr(0, width));
      line.clear();
      word.remove_prefix(width);
    }
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!word.empty()) {
      if (!line.empty()) line += u' ';
      line += word;
    }
    // One space is consumed but a newline is left for the top of the loop, which ends the line
    // there. Further spaces in a run come back as empty words and add nothing.
    at = end < text.size() && text[end] == u' ' ? end + 1 : end;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Running it twice changes nothing more, which Handle() relies on when it joins two sentences and
// ShowMessage() passes the result through here again.
std::string Sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// The space is left out, so scripts must name it "Space" and a "Text:" key containing one is
// refused. Bytes of 0x80 and up fail one of the two bounds whether char is signed or not.
bool IsPrintable(char c) { return c > 0x20 && c < 0x7F; }

// What the keys do to the selected question, for the hint line.
const char16_t* QuestionHint(const ShownLine* selected) {
  // Each hint ends in two spaces because Paint() puts more hints after it and later splits the
  // whole text at double spaces.
  static constexpr std::pair<std::uint8_t, const char16_t*> kHints[] = {
      {EFI_IFR_CHECKBOX_OP, u"Enter/Space Toggle  "},
      {EFI_IFR_NUMERIC_OP, u"0-9/Enter Type  +/- Step  "},
      {EFI_IFR_ONE_OF_OP, u"Enter List  +/- Change  "},
      {EFI_IFR_STRING_OP, u"Enter Type  "},
      {EFI_IFR_ACTION_OP, u"Enter Press  "},
      {EFI_IFR_REF_OP, u"Enter Open  "},
  };
  if (selected == nullptr) return u"";
  for (const auto& [opcode, hint] : kHints) {
    if (opcode == selected->opcode) return hint;
  }
  return u"";
}

}  // namespace

// Rows: formset title, form title, rule, the body; then (narrow) a rule and the help; a rule
// (not on a narrow screen under 16 rows), the key hints (two rows when narrow) and the status line. Columns: selection
// mark, prompt, value; the help pane right of the bar when wide. At 80x25 the body has 19 rows, the bar is at column 56
// and the help 22 columns wide.
BrowserScreen::Layout BrowserScreen::Layout::For(std::size_t width, std::size_t height) {
  // Rows are laid out from the bottom up, and everything the painting methods use as a position
  // comes from here. A new row has to be added in this function, or the panes will overlap.
  Layout l;
  l.width = width;
  l.height = height;
  // The sizes are unsigned, so the subtractions below would wrap on a very small screen. Paint()
  // checks `fits` before it uses any of the remaining fields.
  l.fits = width >= kMinWidth && height >= kMinHeight;
  if (!l.fits) return l;
  l.sidePane = width >= kSidePaneWidth;
  l.hintRows = l.sidePane ? 1 : 2;
  l.statusRow = height - 1;
  l.hintRow = l.statusRow - l.hintRows;
  // A narrow, short screen keeps its rows for the form: the help's rule also parts it from the hints.
  l.footerRule = l.sidePane || height >= 16 ? l.hintRow - 1 : l.hintRow;
  if (l.sidePane) {
    l.bodyRows = l.footerRule - l.bodyTop;
    l.barColumn = width * 7 / 10;
    l.helpTop = l.bodyTop;
    l.helpRows = l.bodyRows;
    l.helpColumn = l.barColumn + 2;
  } else {
    // At 60x20 the status is row 19, the hints start at row 17 and the footer rule is row 16. The
    // help then starts at row 14 and its rule is row 13, which leaves the body rows 3 to 12, ten
    // in all.
    l.helpRows = kNarrowHelpRows;
    l.helpTop = l.footerRule - l.helpRows;
    l.bodyRows = l.helpTop - 1 - l.bodyTop;  // the rule above the help
    l.barColumn = width;
    l.helpColumn = 1;
  }
  l.helpWidth = width - l.helpColumn;
  // The value takes a third of the form's width, held between 12 and 30 columns. At 80 columns the
  // bar is at 56, so the width is 54 / 3 = 18 and the column is 56 - 1 - 18 = 37, with one blank
  // column left before the bar.
  l.valueWidth = std::clamp<std::size_t>((l.barColumn - 2) / 3, 12, 30);
  l.valueColumn = l.barColumn - 1 - l.valueWidth;
  l.promptWidth = l.valueColumn - 1 - l.promptColumn;
  l.boxTop = l.bodyTop;
  // On a narrow screen this covers the help rows as well as the body, so a box may hide the help
  // while it is open.
  l.boxRows = l.footerRule - l.bodyTop;
  // Box() adds 2 to the longest line and limits the result to the screen width less 6, so text
  // wrapped to the width less 8 just fits without being cut.
  l.boxTextWidth = std::min(kBoxTextWidth, width - 8);
  return l;
}

// Starts at the nominal size and paints at once, so Text() has rows to return before the first key
// or Resize().
BrowserScreen::BrowserScreen(Machine& machine, HiiPlatform& hii, std::string language)
    : browser_(machine, hii, std::move(language)), machine_(machine), variables_(machine.Variables()),
      layout_(Layout::For(kWidth, kHeight)) {
  Paint();
}

// Mode, selection and any typed entry survive a resize. The scroll position is not adjusted here;
// PaintForm() brings it back into range for the new body height.
void BrowserScreen::Resize(std::size_t width, std::size_t height) {
  layout_ = Layout::For(width, height);
  Paint();
}

// A key name is looked up first, then taken as a single printable character, then as "Text:" with
// several. A refused name changes nothing but `lastError_`. Success means that the key was
// delivered: an action that fails afterwards is reported on the screen as a message, not in the
// returned status.
EFI_STATUS BrowserScreen::Press(std::string_view key) {
  struct Named {
    std::string_view name;
    Key key;
    char16_t ch;
  };
  static constexpr Named kNames[] = {
      {"Up", Key::Up, 0},
      {"Down", Key::Down, 0},
      {"Left", Key::Left, 0},
      {"Right", Key::Right, 0},
      {"PageUp", Key::PageUp, 0},
      {"PageDown", Key::PageDown, 0},
      {"Home", Key::Home, 0},
      {"End", Key::End, 0},
      {"Enter", Key::Enter, 0},
      {"Esc", Key::Esc, 0},
      {"Backspace", Key::Backspace, 0},
      {"Tab", Key::Tab, 0},
      {"F9", Key::F9, 0},
      {"F10", Key::F10, 0},
      {"Space", Key::Char, u' '},
      {"Plus", Key::Char, u'+'},
      {"Minus", Key::Char, u'-'},
  };
  std::vector<KeyPress> presses;
  for (const Named& named : kNames) {
    if (named.name == key) presses.push_back(KeyPress{named.key, named.ch});
  }
  constexpr std::string_view kText = "Text:";
  if (presses.empty() && key.size() == 1 && IsPrintable(key[0])) {
    presses.push_back(KeyPress{Key::Char, static_cast<char16_t>(key[0])});
  } else if (presses.empty() && key.starts_with(kText)) {
    const std::string_view chars = key.substr(kText.size());
    // The empty case needs its own test because all_of() is true for an empty range. One
    // unprintable character refuses the whole text, so no part of it is typed.
    if (chars.empty() || !std::all_of(chars.begin(), chars.end(), IsPrintable)) {
      lastError_ = "key \"" + std::string(key) + "\" types no printable characters";
      return EFI_INVALID_PARAMETER;
    }
    for (char c : chars) presses.push_back(KeyPress{Key::Char, static_cast<char16_t>(c)});
  }
  if (presses.empty()) {
    lastError_ = "unknown key name \"" + std::string(key) +
                 "\" (known: Up Down Left Right PageUp PageDown Home End Enter Esc Space Backspace Tab F9 F10 "
                 "Plus Minus, a printable character, Text:CHARS)";
    return EFI_INVALID_PARAMETER;
  }
  // A press may finish the screen, as S does on the front page, and the characters after it are
  // then dropped. Painting waits until all presses are handled.
  for (const KeyPress& press : presses) {
    if (!finished_) Handle(press);
  }
  Paint();
  return EFI_SUCCESS;
}

void BrowserScreen::Handle(const KeyPress& press) {
  // A status text lasts until the next key; handlers below may set a new one.
  status_.clear();
  const std::uint64_t failedWrites = variables_.FileWriteFailures();
  // A key reaches the drivers' callbacks: one that faults, hangs or resets the system ends the
  // key there, as a real machine's would, and the screen says so.
  const GuardEnd end = machine_.RunContained([&] {
    switch (mode_) {
      case Mode::Message:
        // Whatever key closes a message is used up by that and does not also act on the form or
        // the front page beneath.
        mode_ = messageReturn_;
        break;
      case Mode::FrontPage:
        FrontPageKey(press);
        break;
      case Mode::Form:
        FormKey(press);
        break;
      case Mode::OptionList:
        OptionKey(press);
        break;
      case Mode::NumberEntry:
      case Mode::TextEntry:
        EntryKey(press);
        break;
      case Mode::SaveQuestion:
        SaveKey(press);
        break;
    }
  });
  if (end == GuardEnd::Reset) {
    // The contained call was cut short, so AfterBrowserCall() may not have run; the same two flags
    // are set here in its place.
    resetRequested_ = true;
    finished_ = true;
  } else if (end == GuardEnd::Faulted) {
    std::string report = machine_.LastImageFault();
    std::replace(report.begin(), report.end(), '\n', ';');
    ShowMessage("an image faulted: " + report);
  }
  // A change the variable file did not take would be gone at the next boot: say so, and why.
  if (variables_.FileWriteFailures() != failedWrites) {
    // Comparing the failure count ties the report to this key, since the error text alone does not
    // say when the write failed. It comes after the fault report and is appended to a message
    // already showing, because ShowMessage() replaces the text.
    const std::string lost =
        "the change is not kept: the variable file could not be written (" + variables_.LastFileError() + ")";
    ShowMessage(mode_ == Mode::Message ? message_ + " " + Sentence(lost) : lost);
  }
}

void BrowserScreen::ShowMessage(std::string text) {
  // The return mode is recorded just when no message is up yet; otherwise a second message would
  // lose the way back. Lists, entries and questions are not resumed: closing a message raised from
  // them leads to the form.
  if (mode_ != Mode::Message) messageReturn_ = mode_ == Mode::FrontPage ? Mode::FrontPage : Mode::Form;
  message_ = Sentence(std::move(text));
  mode_ = Mode::Message;
}

void BrowserScreen::FrontPageKey(const KeyPress& press) {
  // The list may have changed since the last key, so it is read again, and the selection clamped,
  // before any index is used.
  RefreshFormSets();
  const std::size_t count = formSets_.size();
  switch (press.key) {
    case Key::Up:
      if (frontSelected_ > 0) --frontSelected_;
      break;
    case Key::Down:
    case Key::Tab:
      if (frontSelected_ + 1 < count) ++frontSelected_;
      break;
    case Key::Home:
    case Key::PageUp:
      frontSelected_ = 0;
      break;
    case Key::End:
    case Key::PageDown:
      frontSelected_ = count == 0 ? 0 : count - 1;
      break;
    case Key::Esc:
      finished_ = true;
      break;
    case Key::Char:
      // Finishes the screen as Esc does; the extra flag is what makes the runner open the shell
      // and start a new browser after it.
      if (press.ch == u's' || press.ch == u'S') shellRequested_ = finished_ = true;
      break;
    case Key::Enter: {
      if (frontSelected_ >= count) break;
      const FormSetEntry& entry = formSets_[frontSelected_];
      if (EFI_ERROR(browser_.OpenFormSet(entry.list, entry.guid))) {
        // The mode is still FrontPage here, so closing this message comes back to the list.
        ShowMessage("cannot open \"" + Utf8(entry.title) + "\": " + browser_.LastError());
        break;
      }
      // Set before AfterBrowserCall(), which puts the mode back to FrontPage if a callback closed
      // the formset while it was opening. The other order would leave the screen in Form with
      // nothing open.
      mode_ = Mode::Form;
      top_ = 0;
      AfterBrowserCall();
      break;
    }
    default:
      break;
  }
}

// Drivers register and remove formsets at any time (a controller connected, a driver unloaded).
// The front page offers the platform's setup formsets, as a boot manager does: those of the
// platform-setup class or of no class. Others (a driver's own configuration form, the health
// manager's hand-over list) are reached from the formsets that lead to them.
namespace {
bool OnFrontPage(const FormSetEntry& entry) {
  if (entry.classGuids.empty()) return true;
  return std::any_of(entry.classGuids.begin(), entry.classGuids.end(),
                     [](const EFI_GUID& guid) { return SameGuid(guid, EFI_HII_PLATFORM_SETUP_FORMSET_GUID); });
}
}  // namespace

// The selection is an index, not an identity: with the last of five formsets selected and two
// removed, it drops from 4 to 2. An insertion or removal above it moves the mark to a different
// formset.
void BrowserScreen::RefreshFormSets() {
  formSets_ = browser_.FormSets();
  std::erase_if(formSets_, [](const FormSetEntry& entry) { return !OnFrontPage(entry); });
  frontSelected_ = std::min(frontSelected_, formSets_.empty() ? 0 : formSets_.size() - 1);
}

std::vector<ShownLine> BrowserScreen::Lines() const { return browser_.Screen(); }

// The pointer leads into the caller's vector and is valid as long as that vector lives unchanged.
// It is null when the browser has no selected line or the list is empty, as Paint() passes for the
// front page.
const ShownLine* BrowserScreen::SelectedLine(const std::vector<ShownLine>& lines) const {
  const std::size_t at = browser_.SelectedLine();
  return at < lines.size() ? &lines[at] : nullptr;
}

void BrowserScreen::Move(std::ptrdiff_t delta) {
  std::vector<std::size_t> selectable;
  const std::vector<ShownLine> lines = Lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].selectable) selectable.push_back(i);
  }
  if (selectable.empty()) return;
  const auto current = std::find(selectable.begin(), selectable.end(), browser_.SelectedLine());
  std::ptrdiff_t at = current == selectable.end() ? 0 : current - selectable.begin();
  at = std::clamp<std::ptrdiff_t>(at + delta, 0, static_cast<std::ptrdiff_t>(selectable.size()) - 1);
  browser_.SelectLine(selectable[static_cast<std::size_t>(at)]);
}

// Runs after browser calls that can reach a driver's callback, since such a callback may have
// asked for a reset, closed the formset or rebuilt the form. If a message is up it stays to be
// read, and its return mode is redirected instead.
void BrowserScreen::AfterBrowserCall() {
  if (browser_.ResetRequested()) {
    resetRequested_ = true;
    finished_ = true;
  }
  if (!browser_.IsOpen()) {
    // A callback's request (exit, reset) closed the formset.
    if (mode_ == Mode::Message)
      messageReturn_ = Mode::FrontPage;
    else
      mode_ = Mode::FrontPage;
    return;
  }
  // A newly shown form may have no selection yet; a form without selectable lines keeps none.
  if (browser_.SelectedLine() == BrowserCore::kNoLine) Move(0);
  TellWhatChanged();
}

// Must run before the change, so that the help text kept is the old one. Dropping entries of this
// depth and deeper leaves at most one per depth, in rising order, which is why TellWhatChanged()
// need look no further than the last.
void BrowserScreen::Remember(const ShownLine& line) {
  const std::size_t depth = browser_.FormSetDepth();
  std::erase_if(acted_, [&](const Acted& acted) { return acted.depth >= depth; });
  acted_.push_back(Acted{depth, browser_.FormSetTitle(), line.prompt, line.help});
}

// Lines of formsets left are forgotten; the one of the formset shown is looked for by its prompt.
void BrowserScreen::TellWhatChanged() {
  const std::size_t depth = browser_.FormSetDepth();
  std::erase_if(acted_, [&](const Acted& acted) { return acted.depth > depth; });
  // The depth alone is not enough: another formset may have been opened at the same depth, so the
  // title has to match too.
  if (acted_.empty() || acted_.back().depth != depth || acted_.back().formSet != browser_.FormSetTitle()) return;
  Acted& acted = acted_.back();
  for (const ShownLine& line : Lines()) {
    if (line.prompt != acted.prompt || line.help == acted.help) continue;
    // The new text becomes the one to compare with, so one change of help is told once and not
    // again after the next key.
    acted.help = line.help;
    std::u16string_view prompt(line.prompt);
    while (!prompt.empty() && prompt.front() == u' ') prompt.remove_prefix(1);
    const std::u16string_view help = std::u16string_view(line.help).substr(0, line.help.find_first_of(u"\r\n"));
    status_ = Utf8(prompt) + ": " + Utf8(help);
    return;
  }
}

// The argument is the result of a browser call that has already run. AfterBrowserCall() follows on
// failure as well, because callbacks may have altered or closed the form even then.
void BrowserScreen::Change(EFI_STATUS status) {
  if (EFI_ERROR(status)) ShowMessage(browser_.LastError());
  AfterBrowserCall();
}

void BrowserScreen::FormKey(const KeyPress& press) {
  const std::vector<ShownLine> lines = Lines();
  const ShownLine* selected = SelectedLine(lines);
  switch (press.key) {
    case Key::Up:
      Move(-1);
      break;
    case Key::Down:
    case Key::Tab:
      Move(1);
      break;
    case Key::PageUp:
      // A page is as many selectable lines as the body has rows, so on a form with subtitles
      // between them it can travel further than one screenful.
      Move(-static_cast<std::ptrdiff_t>(layout_.bodyRows));
      break;
    case Key::PageDown:
      Move(static_cast<std::ptrdiff_t>(layout_.bodyRows));
      break;
    case Key::Home:
      Move(std::numeric_limits<std::ptrdiff_t>::min() / 2);
      break;
    case Key::End:
      // Half the limit is enough to reach the end and leaves room for Move() to add the current
      // position without overflowing.
      Move(std::numeric_limits<std::ptrdiff_t>::max() / 2);
      break;
    case Key::Enter:
      if (selected != nullptr) ChangeSelected(*selected, u'\r');
      break;
    case Key::Char:
      if (selected == nullptr) break;
      if (press.ch >= u'0' && press.ch <= u'9' && selected->opcode == EFI_IFR_NUMERIC_OP) {
        // Typing a digit does not pass through ChangeSelected(), so the grayed check and the
        // Remember() call are repeated here.
        if (selected->grayed) {
          ShowMessage("\"" + Utf8(selected->prompt) + "\" is grayed out and cannot be changed");
          break;
        }
        Remember(*selected);
        // The digit that opened the entry is its first character: 7 starts with "7", while Enter
        // starts with an empty field.
        entry_ = std::u16string(1, press.ch);
        mode_ = Mode::NumberEntry;
      } else if (press.ch == u' ' || press.ch == u'+' || press.ch == u'-') {
        ChangeSelected(*selected, press.ch);
      }
      break;
    // Both ask first; Y answers (a batch script presses it too).
    case Key::F9:
      AskFirst(Ask::LoadDefaults);
      break;
    case Key::F10:
      AskFirst(Ask::SaveAndExit);
      break;
    case Key::Esc:
      // Within a formset its forms share the values; leaving the formset asks first.
      if (browser_.FormStackDepth() > 1 && browser_.Back() == EFI_SUCCESS) {
        // The scroll position belonged to the form just left. PaintForm() scrolls down again if
        // the selected line lies below the first page.
        top_ = 0;
        AfterBrowserCall();
      } else if (browser_.Changed()) {
        AskFirst(Ask::LeaveUnsaved);
      } else {
        // Nothing was changed, so discarding loses nothing and no question is needed.
        LeaveFormSet(false);
      }
      break;
    default:
      break;
  }
}

// `how` is the character pressed, with a carriage return standing for Enter. A key that has no
// meaning for the kind of question falls through without a message.
void BrowserScreen::ChangeSelected(const ShownLine& line, char16_t how) {
  const IfrStatement* s = line.statement;
  if (s == nullptr) return;
  Remember(line);
  const bool enter = how == u'\r';
  // Separates questions that hold a value from those that are pressed or followed. On a grayed
  // value question each key that gets here is answered with the message; on a grayed action or
  // link just Enter is, as Space, + and - do nothing there anyway.
  const bool changes = s->opcode == EFI_IFR_CHECKBOX_OP || s->opcode == EFI_IFR_NUMERIC_OP ||
                       s->opcode == EFI_IFR_ONE_OF_OP || s->opcode == EFI_IFR_STRING_OP;
  if (line.grayed && (changes || enter)) {
    ShowMessage("\"" + Utf8(line.prompt) + "\" is grayed out and cannot be changed");
    return;
  }
  const std::uint64_t value = browser_.QuestionValue(line.questionId).value_or(0);
  switch (s->opcode) {
    case EFI_IFR_CHECKBOX_OP:
      // Any non-zero value counts as checked and becomes 0. A question whose value cannot be read
      // was taken as 0 above and becomes 1.
      if (enter || how == u' ') Change(browser_.SetValue(value != 0 ? 0 : 1));
      break;
    case EFI_IFR_NUMERIC_OP:
      if (enter) {
        entry_.clear();
        mode_ = Mode::NumberEntry;
      } else if (how != u' ') {
        Step(line, how == u'+' ? 1 : -1);
      }
      break;
    case EFI_IFR_ONE_OF_OP:
      // Also keeps Step() from dividing by a count of zero.
      if (s->options.empty()) {
        if (enter || how != u' ') ShowMessage("\"" + Utf8(line.prompt) + "\" offers no choice");
      } else if (enter) {
        // The list opens on the current value, or on the first option when none matches it.
        optionSelected_ = 0;
        for (std::size_t i = 0; i < s->options.size(); ++i) {
          if (s->options[i].value == value) optionSelected_ = i;
        }
        mode_ = Mode::OptionList;
      } else if (how != u' ') {
        Step(line, how == u'+' ? 1 : -1);
      }
      break;
    case EFI_IFR_STRING_OP:
      if (enter) {
        entry_ = browser_.QuestionText(line.questionId);
        mode_ = Mode::TextEntry;
      }
      break;
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_REF_OP:
      if (enter) {
        // Pressing may open another form or formset, or just run a callback. The scroll position
        // is reset if depth or form changed, and kept if the same form is still shown.
        const auto where = [&] { return std::make_pair(browser_.FormSetDepth(), browser_.FormId()); };
        const auto before = where();
        Change(browser_.Press());
        if (where() != before) top_ = 0;
      }
      break;
    default:
      break;
  }
}

void BrowserScreen::Step(const ShownLine& line, int direction) {
  const IfrStatement& s = *line.statement;
  const std::uint64_t value = browser_.QuestionValue(line.questionId).value_or(0);
  if (s.opcode == EFI_IFR_ONE_OF_OP) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < s.options.size(); ++i) {
      if (s.options[i].value == value) at = i;
    }
    const std::size_t count = s.options.size();
    // Choices wrap around. The count is added before subtracting because the index is unsigned:
    // from 0 of three options, - gives (0 + 3 - 1) % 3 = 2.
    at = direction > 0 ? (at + 1) % count : (at + count - 1) % count;
    Change(browser_.SetValue(s.options[at].value));
    return;
  }
  // A number moves by its step and stops at its bounds.
  const std::uint64_t step = s.step != 0 ? s.step : 1;
  // The distance to the bound is compared with the step, so the addition or subtraction cannot
  // wrap. With bounds 0 and 10 and step 4, + takes 8 to 10 because 10 - 8 < 4, and - takes 3 to 0.
  std::uint64_t next = value;
  if (direction > 0)
    next = value >= s.maximum || s.maximum - value < step ? s.maximum : value + step;
  else
    next = value <= s.minimum || value - s.minimum < step ? s.minimum : value - step;
  // At a bound nothing is set, so the browser is not called and no change is recorded.
  if (next != value) Change(browser_.SetValue(next));
}

void BrowserScreen::OptionKey(const KeyPress& press) {
  const std::vector<ShownLine> lines = Lines();
  const ShownLine* selected = SelectedLine(lines);
  // The form is read anew for each key, so the question may have lost its options since the list
  // opened; the list then closes without choosing.
  if (selected == nullptr || selected->statement == nullptr || selected->statement->options.empty()) {
    mode_ = Mode::Form;
    return;
  }
  const std::vector<IfrOption>& options = selected->statement->options;
  switch (press.key) {
    case Key::Up:
      if (optionSelected_ > 0) --optionSelected_;
      break;
    case Key::Down:
    case Key::Tab:
      if (optionSelected_ + 1 < options.size()) ++optionSelected_;
      break;
    case Key::Home:
    case Key::PageUp:
      optionSelected_ = 0;
      break;
    case Key::End:
    case Key::PageDown:
      optionSelected_ = options.size() - 1;
      break;
    case Key::Esc:
      mode_ = Mode::Form;
      break;
    case Key::Enter:
      // The mode goes back first, because Change() may turn it into Message or FrontPage and
      // setting Form afterwards would undo that.
      mode_ = Mode::Form;
      // The clamp covers a list that became shorter while open; the check above has ruled out an
      // empty one.
      Change(browser_.SetValue(options[std::min(optionSelected_, options.size() - 1)].value));
      break;
    default:
      break;
  }
}

void BrowserScreen::EntryKey(const KeyPress& press) {
  const bool number = mode_ == Mode::NumberEntry;
  const std::vector<ShownLine> lines = Lines();
  const ShownLine* selected = SelectedLine(lines);
  // Twenty digits hold the largest 64-bit number, 18446744073709551615. Text is limited by the
  // question's own maximum, and without a statement the limit is 0, so nothing can be typed.
  // Characters past the limit are dropped silently.
  const std::size_t limit =
      number ? 20 : (selected != nullptr && selected->statement != nullptr ? selected->statement->maxSize : 0);
  switch (press.key) {
    case Key::Char:
      if (number && (press.ch < u'0' || press.ch > u'9')) break;
      if (entry_.size() < limit) entry_.push_back(press.ch);
      break;
    case Key::Backspace:
      if (!entry_.empty()) entry_.pop_back();
      break;
    case Key::Esc:
      mode_ = Mode::Form;
      break;
    case Key::Enter:
      CommitEntry();
      break;
    default:
      break;
  }
}

void BrowserScreen::CommitEntry() {
  // Read before the mode is overwritten on the next line, since the mode is what tells a number
  // from a text.
  const bool number = mode_ == Mode::NumberEntry;
  mode_ = Mode::Form;
  if (!number) {
    Change(browser_.SetText(entry_));
    return;
  }
  // Enter on an empty number field leaves the value alone, whereas an empty text is passed on as a
  // text.
  if (entry_.empty()) return;
  std::uint64_t value = 0;
  for (char16_t digit : entry_) {
    const std::uint64_t d = static_cast<std::uint64_t>(digit - u'0');
    // Tests before multiplying. With 1844674407370955161 so far, a final 5 is accepted, as (max -
    // 5) / 10 is that same number, but a 6 is refused, as (max - 6) / 10 is one less. The
    // question's bounds are not checked here; a refusal by the browser shows through Change().
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      ShowMessage("value " + Utf8(entry_) + " is too large");
      return;
    }
    value = value * 10 + d;
  }
  Change(browser_.SetValue(value));
}

void BrowserScreen::AskFirst(Ask what) {
  // Nothing is done yet: SaveKey() carries out the action once the answer comes.
  ask_ = what;
  mode_ = Mode::SaveQuestion;
}

void BrowserScreen::SaveKey(const KeyPress& press) {
  const bool yes = press.key == Key::Char && (press.ch == u'Y' || press.ch == u'y');
  const bool no = press.key == Key::Char && (press.ch == u'N' || press.ch == u'n');
  // Esc stays in the form, and so does No where there is nothing to leave.
  if (press.key == Key::Esc || (no && ask_ != Ask::LeaveUnsaved)) {
    mode_ = Mode::Form;
    return;
  }
  // Any other key leaves the question standing.
  if (!yes && !no) return;
  switch (ask_) {
    case Ask::LeaveUnsaved:
      // N gets this far for this question alone, and here it means leaving with the changes
      // discarded.
      LeaveFormSet(yes);
      break;
    case Ask::SaveAndExit:
      LeaveFormSet(true);
      break;
    case Ask::LoadDefaults:
      mode_ = Mode::Form;
      Change(browser_.LoadDefaults());
      // A refusal has put up a message and a callback may have closed the form; the text is shown
      // in neither case. It replaces what TellWhatChanged() may have written.
      if (mode_ == Mode::Form) status_ = "Defaults loaded; F10 saves them.";
      break;
  }
}

void BrowserScreen::LeaveFormSet(bool save) {
  mode_ = Mode::Form;
  // Read before Submit() or Discard() settles the pending values, since the closing status text
  // depends on it.
  const bool changed = browser_.Changed();
  if (save) {
    if (EFI_ERROR(browser_.Submit())) {
      // A failed save does not leave the formset, so the user returns to the form after reading
      // why.
      ShowMessage("not saved: " + browser_.LastError());
      return;
    }
  } else {
    browser_.Discard();
  }
  browser_.LeaveFormSet();
  top_ = 0;
  AfterBrowserCall();
  // Written last, because AfterBrowserCall() can set a status of its own. Leaving without saving
  // keeps that one.
  if (save) status_ = changed ? "Changes saved." : "Nothing to save.";
}

// Painting.

void BrowserScreen::Put(std::size_t row, std::size_t column, std::u16string_view text, std::size_t width) {
  // Positions outside the screen are ignored and long text is cut at the right edge, so callers
  // need not clip. Checking the column first also keeps the subtraction below from wrapping.
  if (row >= layout_.height || column >= layout_.width) return;
  width = std::min({width, layout_.width - column, text.size()});
  for (std::size_t i = 0; i < width; ++i) {
    const char16_t c = text[i];
    rows_[row][column + i] = c < 0x20 ? u' ' : c;  // control characters would move the cursor
  }
}

// A title row: centred, or cut at the right edge when longer than the screen.
void BrowserScreen::Title(std::size_t row, std::u16string_view text) {
  const std::size_t width = layout_.width;
  Put(row, text.size() < width ? (width - text.size()) / 2 : 0, text, width);
}

void BrowserScreen::Box(std::u16string_view title, const std::vector<std::u16string>& lines, std::size_t selected) {
  const Layout& l = layout_;
  // The four extra columns are a space and a dash on each side of the title within the border.
  std::size_t inner = title.size() + 4;
  for (const std::u16string& line : lines) inner = std::max(inner, line.size() + 2);
  // The border adds two columns to this, so even the widest box leaves two columns of the screen
  // free on either side.
  inner = std::min(inner, l.width - 6);
  const std::size_t shown = std::min(lines.size(), l.boxRows - 2);
  const std::size_t left = (l.width - inner - 2) / 2;
  const std::size_t top = l.boxTop + (l.boxRows - shown - 2) / 2;
  // A long list scrolls with its selection.
  const std::size_t first = selected < lines.size() && selected >= shown ? selected - shown + 1 : 0;
  std::u16string border = u"+" + std::u16string(inner, u'-') + u"+";
  Put(top, left, border, border.size());
  Put(top, left + 2, u" " + std::u16string(title.substr(0, inner - 4)) + u" ", inner - 2);
  for (std::size_t i = 0; i < shown; ++i) {
    const std::size_t at = first + i;
    std::u16string row = u"|" + std::u16string(inner, u' ') + u"|";
    // The blank row goes down first to erase the form beneath; the mark and the text are then
    // written over it.
    Put(top + 1 + i, left, row, row.size());
    Put(top + 1 + i, left + 1, at == selected ? u">" : u" ", 1);
    Put(top + 1 + i, left + 2, lines[at], inner - 2);
    if (at == selected) highlight_ = top + 1 + i;
  }
  Put(top + 1 + shown, left, border, border.size());
}

void BrowserScreen::PaintHelp(std::u16string_view text) {
  const Layout& l = layout_;
  const std::vector<std::u16string> wrapped = Wrap(text, l.helpWidth);
  // The help does not scroll: lines beyond the pane are left out.
  for (std::size_t i = 0; i < wrapped.size() && i < l.helpRows; ++i) {
    Put(l.helpTop + i, l.helpColumn, wrapped[i], l.helpWidth);
  }
}

void BrowserScreen::PaintFrontPage() {
  const Layout& l = layout_;
  RefreshFormSets();
  Title(0, u"Front Page");
  if (formSets_.empty()) {
    Put(l.bodyTop, l.promptColumn, u"No formset is registered.", l.barColumn - l.promptColumn);
    return;
  }
  // The scroll position is derived each time instead of being stored. With 19 body rows and
  // formset 20 selected, the first shown is 2 and the selection is on the last row.
  const std::size_t first = frontSelected_ >= l.bodyRows ? frontSelected_ - l.bodyRows + 1 : 0;
  for (std::size_t i = first; i < formSets_.size() && i - first < l.bodyRows; ++i) {
    const std::size_t row = l.bodyTop + (i - first);
    if (i == frontSelected_) {
      Put(row, 0, u">", 1);
      highlight_ = row;
    }
    Put(row, l.promptColumn, FrontPageTitle(formSets_, i), l.barColumn - l.promptColumn - 1);
  }
  if (frontSelected_ < formSets_.size()) PaintHelp(formSets_[frontSelected_].help);
}

void BrowserScreen::PaintForm() {
  const Layout& l = layout_;
  Title(0, browser_.FormSetTitle());
  Title(1, browser_.FormTitle());
  const std::vector<ShownLine> lines = Lines();
  const ShownLine* selected = SelectedLine(lines);
  const std::size_t selectedAt = selected != nullptr ? static_cast<std::size_t>(selected - lines.data()) : 0;
  if (lines.size() <= l.bodyRows)
    top_ = 0;
  else if (selected != nullptr && selectedAt < top_)
    top_ = selectedAt;
  else if (selected != nullptr && selectedAt >= top_ + l.bodyRows)
    top_ = selectedAt - l.bodyRows + 1;
  // A form that became shorter would otherwise show blank rows at its end; 30 lines in 19 rows
  // allow a top of 11 at most.
  top_ = std::min(top_, lines.size() > l.bodyRows ? lines.size() - l.bodyRows : 0);
  for (std::size_t i = top_; i < lines.size() && i - top_ < l.bodyRows; ++i) {
    const ShownLine& line = lines[i];
    const std::size_t row = l.bodyTop + (i - top_);
    if (&line == selected) {
      Put(row, 0, u">", 1);
      highlight_ = row;
    }
    if (line.opcode == EFI_IFR_SUBTITLE_OP) {
      Put(row, 1, line.prompt, l.barColumn - 2);
      continue;
    }
    std::u16string value;
    switch (line.opcode) {
      case EFI_IFR_NUMERIC_OP:
      case EFI_IFR_STRING_OP:
        value = u"[" + line.value + u"]";
        break;
      case EFI_IFR_ONE_OF_OP:
        value = u"<" + line.value + u">";
        break;
      case EFI_IFR_REF_OP:
        value = u"->";
        break;
      default:
        value = line.value;
        break;
    }
    if (line.grayed) value += u" (grayed)";
    // A prompt longer than its column runs on into the value column while the value still fits
    // after it: a prompt cut short can leave two lines looking the same.
    const std::size_t room = l.barColumn - 1 - l.promptColumn;
    const std::size_t valueSize = std::min(value.size(), l.valueWidth);
    // At 80 columns the prompt normally ends before column 36. Beside a value of three characters
    // it may run up to column 51, and the value then starts at 52 and ends just before the blank
    // column at 55. A value of 18 or more leaves the prompt its normal width.
    const std::size_t promptRoom = value.empty() ? room : std::max(l.promptWidth, room - valueSize - 1);
    const std::size_t promptShown = std::min(line.prompt.size(), promptRoom);
    Put(row, l.promptColumn, line.prompt, promptShown);
    Put(row, std::max(l.valueColumn, l.promptColumn + promptShown + 1), value, l.valueWidth);
  }
  // The scroll marks use the blank column kept between the values and the bar, so they cover no
  // text.
  if (top_ > 0) Put(l.bodyTop, l.barColumn - 1, u"^", 1);
  if (top_ + l.bodyRows < lines.size()) Put(l.bodyTop + l.bodyRows - 1, l.barColumn - 1, u"v", 1);
  if (selected != nullptr) {
    std::u16string help = selected->help;
    if (selected->opcode == EFI_IFR_NUMERIC_OP && selected->statement != nullptr) {
      help += Widen(Format("\nRange: %llu to %llu", static_cast<unsigned long long>(selected->statement->minimum),
                           static_cast<unsigned long long>(selected->statement->maximum)));
    }
    if (selected->grayed) help += u"\n(grayed out)";
    PaintHelp(help);
  }
}

void BrowserScreen::Paint() {
  const Layout& l = layout_;
  rows_.assign(l.height, std::u16string(l.width, u' '));
  // A row number equal to the height means that no row is highlighted.
  highlight_ = l.height;
  if (!l.fits) {
    const std::u16string need =
        Widen(Format("(need %zux%zu)", static_cast<std::size_t>(kMinWidth), static_cast<std::size_t>(kMinHeight)));
    const std::u16string text = u"Terminal too small " + need;
    // On two lines where one is too narrow: what is wrong, then what is needed.
    const std::vector<std::u16string> lines = text.size() <= l.width
                                                  ? std::vector<std::u16string>{text}
                                                  : std::vector<std::u16string>{u"Terminal too small", need};
    // The height may be smaller than the text, and the unsigned subtraction would then wrap; Put()
    // drops the rows that do not fit.
    const std::size_t top = lines.size() < l.height ? (l.height - lines.size()) / 2 : 0;
    for (std::size_t i = 0; i < lines.size(); ++i) Title(top + i, lines[i]);
    return;
  }
  const std::u16string rule(l.width, u'-');
  Put(2, 0, rule, l.width);
  if (l.footerRule < l.hintRow) Put(l.footerRule, 0, rule, l.width);
  if (l.sidePane) {
    for (std::size_t row = l.bodyTop; row < l.bodyTop + l.bodyRows; ++row) Put(row, l.barColumn, u"|", 1);
  } else {
    Put(l.helpTop - 1, 0, rule, l.width);
  }

  // A message can outlive its formset when a callback closed it, so the mode alone does not
  // decide; the front page is then painted beneath the box.
  const bool inForm = mode_ != Mode::FrontPage && browser_.IsOpen();
  if (inForm)
    PaintForm();
  else
    PaintFrontPage();

  const char16_t* hints = u"";
  std::u16string formHints;
  const std::vector<ShownLine> lines = inForm ? Lines() : std::vector<ShownLine>{};
  const ShownLine* selected = SelectedLine(lines);
  const std::size_t none = static_cast<std::size_t>(-1);
  switch (mode_) {
    case Mode::FrontPage:
      hints = u"Up/Down Move  Enter Open  S Shell  Esc Leave";
      break;
    case Mode::Form:
      formHints = u"Up/Down Move  " + std::u16string(QuestionHint(selected)) + u"F9 Defaults  F10 Save  Esc Exit";
      hints = formHints.c_str();
      break;
    case Mode::OptionList: {
      hints = u"Up/Down Move  Enter Choose  Esc Cancel";
      std::vector<std::u16string> options;
      if (selected != nullptr && selected->statement != nullptr) {
        for (const IfrOption& option : selected->statement->options) options.push_back(browser_.String(option.text));
      }
      // Takes the highlight off the form's selected row painted earlier; Box() sets it again on
      // the chosen option's row.
      highlight_ = l.height;
      Box(selected != nullptr ? selected->prompt : u"", options, optionSelected_);
      break;
    }
    case Mode::NumberEntry:
    case Mode::TextEntry: {
      hints = mode_ == Mode::NumberEntry ? u"0-9 Type  Backspace Erase  Enter Store  Esc Cancel"
                                         : u"Type text  Backspace Erase  Enter Store  Esc Cancel";
      std::u16string range;
      if (selected != nullptr && selected->statement != nullptr) {
        const IfrStatement& s = *selected->statement;
        range = mode_ == Mode::NumberEntry
                    ? Widen(Format("From %llu to %llu", static_cast<unsigned long long>(s.minimum),
                                   static_cast<unsigned long long>(s.maximum)))
                    : Widen(Format("%u to %u characters", static_cast<unsigned>(s.minSize),
                                   static_cast<unsigned>(s.maxSize)));
      }
      highlight_ = l.height;
      Box(selected != nullptr ? selected->prompt : u"", {range, u"[" + entry_ + u"_]"}, none);
      break;
    }
    case Mode::SaveQuestion: {
      struct Question {
        const char16_t* title;
        const char16_t* text;
        const char16_t* hints;
      };
      static constexpr Question kQuestions[] = {
          {u"Unsaved changes", u"Save changes? Y/N", u"Y Save  N Discard  Esc Stay"},
          {u"Save and exit", u"Save changes and exit? Y/N", u"Y Save and exit  N Stay"},
          {u"Defaults", u"Load the default values? Y/N", u"Y Load defaults  N Stay"},
      };
      // The rows of the table are picked by the numeric value of `ask_`, so they must stay in the
      // order of the Ask enumeration.
      const Question& q = kQuestions[static_cast<int>(ask_)];
      hints = q.hints;
      highlight_ = l.height;
      Box(q.title, {q.text, u"(Esc stays in the form)"}, none);
      break;
    }
    case Mode::Message: {
      hints = u"Any key closes the message";
      std::vector<std::u16string> text = Wrap(Widen(message_), l.boxTextWidth);
      text.push_back(u"");
      text.push_back(u"Press any key");
      highlight_ = l.height;
      Box(u"Message", text, none);
      break;
    }
  }
  // Hints wrap at their double spaces onto the rows they have.
  std::vector<std::u16string> hintRows(1);
  for (std::u16string_view rest = hints; !rest.empty();) {
    const std::size_t gap = rest.find(u"  ");
    const std::u16string_view item = rest.substr(0, gap);
    rest = gap == std::u16string_view::npos ? std::u16string_view{} : rest.substr(gap + 2);
    // Hints start at column 1, hence the width less 1. With 39 columns to fill, the front page's
    // first three hints take 12 + 2 + 10 + 2 + 7 = 33; "Esc Leave" would make 44 and moves to the
    // next row.
    if (!hintRows.back().empty() && hintRows.back().size() + 2 + item.size() > l.width - 1) {
      // Once the rows are used up, the remaining hints are dropped rather than running into the
      // status line.
      if (hintRows.size() == l.hintRows) break;
      hintRows.emplace_back();
    }
    if (!hintRows.back().empty()) hintRows.back() += u"  ";
    hintRows.back() += item;
  }
  for (std::size_t i = 0; i < hintRows.size(); ++i) Put(l.hintRow + i, 1, hintRows[i], l.width - 1);
  Put(l.statusRow, 1, Widen(status_), l.width - 1);
}

std::string BrowserScreen::Text() const {
  std::string out;
  for (const std::u16string& row : rows_) {
    // Trailing blanks are trimmed but blank rows are kept, so the line number in the text is still
    // the row on the screen.
    std::u16string_view shown(row);
    while (!shown.empty() && shown.back() == u' ') shown.remove_suffix(1);
    out += Utf8(shown) + "\n";
  }
  return out;
}

}  // namespace zema
