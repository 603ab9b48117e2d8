// The setup browser core: what is shown of the form (texts, values, conditions).
#include "emulator/hii/browser_core.h"

#include "emulator/hii/browser_core_parts.h"

namespace zema {

using namespace browser_parts;

// Turns the current form into what a person sees. Screen() walks the form's statements, drops
// those not shown and builds each line from Text(), ValueText() and Grayed(); ScreenText() prints
// these lines and marks the selected one. Conditions and values are read from the open stores on
// each call, so a changed value takes effect at the next drawing. Text() falls back to the strings
// kept in state_ when the string service has no answer or no formset is open.
std::u16string BrowserCore::Text(EFI_STRING_ID id) const {
  // The open list's texts come from the string service, which keeps them read as drivers edit
  // them: a screen drawn again after a change reads only what changed.
  if (open_) {
    if (std::optional<std::u16string> text = hii_.Strings().Lookup(state_.handle, language_, id))
      return std::move(*text);
  }
  return TextIn(state_.strings, language_, id);
}

std::u16string BrowserCore::String(EFI_STRING_ID id) const { return Text(id); }

// One true suppress condition is enough. The indexes point into the formset's condition list, and
// passing this lets ValueOf() read the current question values.
bool BrowserCore::Suppressed(const IfrStatement& s) const {
  for (std::size_t index : s.conditions) {
    const IfrCondition& c = state_.Set().conditions[index];
    if (c.opcode == EFI_IFR_SUPPRESS_IF_OP && EvaluateCondition(c, ValueOf, this)) return true;
  }
  return false;
}

bool BrowserCore::Grayed(const IfrStatement& s) const {
  for (std::size_t index : s.conditions) {
    const IfrCondition& c = state_.Set().conditions[index];
    if (c.opcode == EFI_IFR_GRAY_OUT_IF_OP && EvaluateCondition(c, ValueOf, this)) return true;
  }
  return false;
}

std::u16string BrowserCore::FormSetTitle() const {
  if (!open_) return {};
  return Text(state_.Set().title);
}

// Gives 0 when no form is on the stack.
EFI_FORM_ID BrowserCore::FormId() const { return state_.formStack.empty() ? 0 : state_.formStack.back(); }

std::u16string BrowserCore::FormTitle() const {
  const IfrForm* form = CurrentForm();
  return form == nullptr ? std::u16string{} : Text(form->title);
}

std::u16string BrowserCore::ValueText(const IfrStatement& s) const {
  const std::optional<std::uint64_t> value = QuestionValue(s.questionId);
  switch (s.opcode) {
    case EFI_IFR_TEXT_OP:
      return s.textTwo != 0 ? Text(s.textTwo) : std::u16string{};
    case EFI_IFR_CHECKBOX_OP:
      // A value that cannot be read shows as a question mark, so it is not mistaken for an
      // unchecked box.
      return value ? (*value != 0 ? u"[X]" : u"[ ]") : u"[?]";
    case EFI_IFR_NUMERIC_OP: {
      if (!value) return u"?";
      const std::uint8_t display = s.flags & EFI_IFR_DISPLAY;
      if (display == EFI_IFR_DISPLAY_UINT_HEX) return Widen(Format("0x%llX", static_cast<unsigned long long>(*value)));
      // Sign extension for signed decimals: with width 1, 0xFF has its top bit set and becomes -1
      // once the upper bits are filled, while 0x7F goes on to the unsigned case and prints 127.
      if (display == EFI_IFR_DISPLAY_INT_DEC && s.width < 8 && (*value >> (8 * s.width - 1)) != 0) {
        return Widen(Format("%lld", static_cast<long long>(*value | ~WidthMask(s.width))));
      }
      return Widen(Format("%llu", static_cast<unsigned long long>(*value)));
    }
    case EFI_IFR_ONE_OF_OP:
      for (const IfrOption& option : s.options) {
        if (value && option.value == *value) return Text(option.text);
      }
      // Reached when the value is unreadable or matches none of the options.
      return u"?";
    case EFI_IFR_STRING_OP:
      return QuestionText(s.questionId);
    default:
      return {};
  }
}

std::vector<ShownLine> BrowserCore::Screen() const {
  std::vector<ShownLine> lines;
  const IfrForm* form = CurrentForm();
  if (form == nullptr) return lines;
  for (const IfrStatement& s : form->statements) {
    if (!Shown(s)) continue;
    // The line keeps a pointer to its statement, so it must not be used after the forms are
    // rebuilt.
    lines.push_back(
        ShownLine{s.opcode, s.questionId, Text(s.prompt), ValueText(s), Grayed(s), Text(s.help), &s, Selectable(s)});
  }
  return lines;
}

std::string BrowserCore::ScreenText() const {
  if (!open_) return "(no formset open)\n";
  std::string out = "== " + Utf8(FormTitle()) + " ==\n";
  const IfrStatement* selected = Selected();
  for (const ShownLine& line : Screen()) {
    // Compares addresses, which works because both come from the same form. With nothing selected
    // the pointer is null and no line is marked.
    out += line.statement == selected ? "> " : "  ";
    out += Utf8(line.prompt);
    if (!line.value.empty()) out += "  " + Utf8(line.value);
    if (line.grayed) out += "  (grayed)";
    out += "\n";
  }
  return out;
}

}  // namespace zema
