// The setup browser core: question values, what the user changes, defaults and submitting.
#include "emulator/hii/browser_core.h"

#include "emulator/hii/browser_core_parts.h"

namespace zema {

using namespace browser_parts;

// Reads and writes question values in the browser's open stores, loads defaults and submits. An
// edit starts in SetValue() or SetText(); for a callback question it passes CHANGING, is written
// to the store, passes CHANGED, and ends with Honour() and ReloadForms(). Each store's committed
// bytes are the saved state: Changed() and Submit() find edits by comparing with them, and
// Discard() returns to them. A value is located by its store, offset and size, and the bounds are
// tested at each access.
Bytes* BrowserCore::Values(const IfrVarStore& store) const {
  return hii_.Browser().MutableStore(store.guid, store.name);
}

std::optional<std::uint64_t> BrowserCore::QuestionValue(EFI_QUESTION_ID id) const {
  if (!open_) return std::nullopt;
  const IfrFormSet& set = state_.Set();
  const IfrStatement* s = set.Question(id);
  // The result is one 64-bit number, so only widths from 1 to 8 can be read.
  if (s == nullptr || s->width == 0 || s->width > 8) return std::nullopt;
  const IfrVarStore* store = set.Store(s->varStore);
  const Bytes* values = store != nullptr ? Values(*store) : nullptr;
  // The offset is tested first so that the subtraction cannot wrap. In a store of 10 bytes, offset
  // 8 leaves 2, and a width of 4 is refused.
  if (values == nullptr || s->varOffset > values->size() || s->width > values->size() - s->varOffset) {
    return std::nullopt;
  }
  // Starts at zero because the copy fills only the low bytes: 34 12 with width 2 reads as 0x1234.
  std::uint64_t value = 0;
  std::memcpy(&value, values->data() + s->varOffset, s->width);
  return value;
}

bool BrowserCore::WriteValue(const IfrStatement& s, std::uint64_t value) {
  const IfrVarStore* store = state_.Set().Store(s.varStore);
  Bytes* values = store != nullptr ? Values(*store) : nullptr;
  if (values == nullptr || s.width > 8 || s.varOffset > values->size() || s.width > values->size() - s.varOffset) {
    return false;
  }
  // Copies the low bytes only, so a value wider than the question has to be refused or masked by
  // the caller.
  std::memcpy(values->data() + s.varOffset, &value, s.width);
  return true;
}

bool BrowserCore::WriteText(const IfrStatement& s, std::u16string_view text) {
  const IfrVarStore* store = state_.Set().Store(s.varStore);
  Bytes* values = store != nullptr ? Values(*store) : nullptr;
  const std::size_t bytes = TextBytes(s);
  // A text that is too long is refused and not cut, and nothing is written.
  if (values == nullptr || text.size() > s.maxSize || s.varOffset > values->size() ||
      bytes > values->size() - s.varOffset) {
    return false;
  }
  std::uint8_t* at = values->data() + s.varOffset;
  // Clears the whole field first, so a shorter text leaves no tail of the old one behind it.
  std::memset(at, 0, bytes);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Written byte by byte, low byte first, so an odd offset does no harm: 'A' is stored as 41 00.
    at[2 * i] = static_cast<std::uint8_t>(text[i]);
    at[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  return true;
}

std::u16string BrowserCore::QuestionText(EFI_QUESTION_ID id) const {
  if (!open_) return {};
  const IfrStatement* s = state_.Set().Question(id);
  if (s == nullptr || s->opcode != EFI_IFR_STRING_OP) return {};
  const IfrVarStore* store = state_.Set().Store(s->varStore);
  const Bytes* values = store != nullptr ? Values(*store) : nullptr;
  std::u16string text;
  if (values == nullptr || s->varOffset > values->size()) return text;
  // A text of the full size has no zero after it, so the maximum size must end the loop. A store
  // that ends early gives only the units it holds.
  const std::size_t units = std::min<std::size_t>(s->maxSize, (values->size() - s->varOffset) / 2);
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint8_t* at = values->data() + s->varOffset + 2 * i;
    const char16_t c = static_cast<char16_t>(at[0] | (at[1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// All checks are made before the driver is asked. A question without a callback is done once its
// value is written; no request is carried out and no form reloaded for it.
EFI_STATUS BrowserCore::SetValue(std::uint64_t value) {
  const IfrStatement* s = Selected();
  if (s == nullptr) return Fail(EFI_NOT_FOUND, "no question is selected");
  if (!IsValueQuestion(*s) || s->opcode == EFI_IFR_STRING_OP) {
    return Fail(EFI_UNSUPPORTED, "the selected question takes no number");
  }
  if (Grayed(*s) || (s->questionFlags & EFI_IFR_FLAG_READ_ONLY) != 0) {
    return Fail(EFI_WRITE_PROTECTED, "the selected question is grayed out or read-only");
  }
  const bool valid = Allowed(*s, value);
  if (!valid) {
    const auto number = static_cast<unsigned long long>(value);
    if (s->opcode == EFI_IFR_NUMERIC_OP) {
      return Fail(EFI_INVALID_PARAMETER,
                  Format("value %llu is outside %llu to %llu", number, static_cast<unsigned long long>(s->minimum),
                         static_cast<unsigned long long>(s->maximum)) +
                      (s->step > 1 ? Format(" in steps of %llu", static_cast<unsigned long long>(s->step)) : ""));
    }
    return Fail(EFI_INVALID_PARAMETER, Format("value %llu is not one of the question's choices", number));
  }
  const IfrStatement question = *s;  // a callback's request may close the formset
  const bool callback = (question.questionFlags & EFI_IFR_FLAG_CALLBACK) != 0;
  EFI_IFR_TYPE_VALUE typed{};
  typed.u64 = value;
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (callback) {
    const EFI_STATUS status = Callback(EFI_BROWSER_ACTION_CHANGING, question, &typed, &request);
    // Nothing is written yet at this point, so a refusal leaves the old value in place.
    if (EFI_ERROR(status)) return Fail(status, "CHANGING refused the value: " + StatusName(status));
  }
  if (!WriteValue(question, value)) return Fail(EFI_NOT_FOUND, "the question's store does not hold it");
  if (!callback) return EFI_SUCCESS;
  // Set again because CHANGING had access to typed; what it may have put there is not used.
  typed.u64 = value;
  if (Callback(EFI_BROWSER_ACTION_CHANGED, question, &typed, &request) == EFI_SUCCESS) {
    // After a plain success the driver's answer replaces the user's value, cut to the width: 0x1FF
    // becomes 0xFF in a one-byte question. With any other status the user's value stays.
    WriteValue(question, typed.u64 & WidthMask(question.width));
  }
  // Carried out whatever CHANGED returned, and its status is what the caller gets.
  const EFI_STATUS status = Honour(request);
  ReloadForms();
  return status;
}

EFI_STATUS BrowserCore::SetText(std::u16string_view text) {
  const IfrStatement* s = Selected();
  if (s == nullptr) return Fail(EFI_NOT_FOUND, "no question is selected");
  if (s->opcode != EFI_IFR_STRING_OP) return Fail(EFI_UNSUPPORTED, "the selected question takes no text");
  if (Grayed(*s) || (s->questionFlags & EFI_IFR_FLAG_READ_ONLY) != 0) {
    return Fail(EFI_WRITE_PROTECTED, "the selected question is grayed out or read-only");
  }
  // A zero inside the text is refused because QuestionText() stops at the first one and would lose
  // the rest.
  if (text.size() < s->minSize || text.size() > s->maxSize || text.find(u'\0') != std::u16string_view::npos) {
    return Fail(EFI_INVALID_PARAMETER, Format("a text of %zu characters is not allowed (%u to %u)", text.size(),
                                              static_cast<unsigned>(s->minSize), static_cast<unsigned>(s->maxSize)));
  }
  // Copied for the same reason as in SetValue(): the request may close the formset that s points
  // into.
  const IfrStatement question = *s;
  const bool callback = (question.questionFlags & EFI_IFR_FLAG_CALLBACK) != 0;
  EFI_IFR_TYPE_VALUE typed{};
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (callback) {
    // The driver reads the text through the string it is handed.
    const std::u16string copy(text);
    EFI_STATUS status =
        hii_.Strings().NewString(state_.handle, &typed.string, language_.c_str(), nullptr, copy.c_str());
    if (EFI_ERROR(status)) return Fail(status, "the text could not be stored as a string: " + StatusName(status));
    status = Callback(EFI_BROWSER_ACTION_CHANGING, question, &typed, &request);
    if (EFI_ERROR(status)) return Fail(status, "CHANGING refused the text: " + StatusName(status));
  }
  if (!WriteText(question, text)) return Fail(EFI_NOT_FOUND, "the question's store does not hold it");
  if (!callback) return EFI_SUCCESS;
  // Unlike in SetValue(), the answer is not written back; the store keeps the text the user
  // entered.
  Callback(EFI_BROWSER_ACTION_CHANGED, question, &typed, &request);
  const EFI_STATUS status = Honour(request);
  ReloadForms();
  return status;
}

// Goes through all forms of the formset, not just the one shown. The driver's answer comes first,
// then the IFR default, and a question with neither keeps its value. The results stay in the open
// stores until Submit().
EFI_STATUS BrowserCore::LoadDefaults(std::uint16_t defaultId) {
  if (!open_) return Fail(EFI_NOT_READY, "no formset is open");
  // The standard numbers the default actions after the default stores they load.
  const bool asks = defaultId < 0x1000;
  // Id 0 gives the standard action itself and id 1 the one after it. From 0x1000 on the action is
  // not used, as no driver is asked.
  const EFI_BROWSER_ACTION action = EFI_BROWSER_ACTION_DEFAULT_STANDARD + defaultId;
  const std::vector<IfrForm> forms = state_.Set().forms;  // a callback may not reshape them under us
  for (const IfrForm& form : forms) {
    for (const IfrStatement& s : form.statements) {
      if (!s.IsQuestion() || !IsValueQuestion(s)) continue;
      std::optional<std::uint64_t> value;
      if (asks && (s.questionFlags & EFI_IFR_FLAG_CALLBACK) != 0) {
        EFI_IFR_TYPE_VALUE typed{};
        // The driver is handed the current value, or 0 when it cannot be read as a number.
        typed.u64 = QuestionValue(s.questionId).value_or(0);
        EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
        // Only an answer of success gives a value; any other leaves the IFR default.
        if (AccessCallback(state_.access, action, s, &typed, &request) == EFI_SUCCESS) {
          // For a string question the value is a string id, which is turned into text below.
          value = s.opcode == EFI_IFR_STRING_OP ? typed.string : typed.u64 & WidthMask(s.width);
        }
      }
      if (!value) value = IfrDefaultValue(s, defaultId);
      if (!value) continue;
      if (s.opcode == EFI_IFR_STRING_OP) {
        const std::u16string text = String(static_cast<EFI_STRING_ID>(*value));
        // A text that is too short is skipped here and one that is too long is refused by
        // WriteText(); either way the old text stays.
        if (text.size() >= s.minSize) WriteText(s, text);
      } else if (Allowed(s, *value)) {
        // Reached only for a value the question accepts, so a default outside its range or options
        // changes nothing.
        WriteValue(s, *value);
      }
    }
  }
  ReloadForms();
  return EFI_SUCCESS;
}

// Sends each changed store whole, as one configuration string. Success is also returned when
// nothing had changed, and then no SUBMITTED goes out.
EFI_STATUS BrowserCore::Submit() {
  if (!open_) return Fail(EFI_NOT_READY, "no formset is open");
  bool routed = false;
  for (Store& store : state_.stores) {
    const Bytes* values = Values(store.ifr);
    if (values == nullptr || *values == store.committed) continue;
    // The width is written in hexadecimal, so a store of 16 bytes gives WIDTH=10.
    const std::u16string config = ConfigHeader(store.ifr) + u"&OFFSET=0&WIDTH=" + Widen(Format("%zx", values->size())) +
                                  u"&VALUE=" + ValueDigits(values->data(), values->size());
    EFI_STRING progress = nullptr;
    const EFI_STATUS status = CallInto(
        "ConfigAccess.RouteConfig", [&](TraceArgs& a) { a.In("Configuration", TraceKind::Text16, config.c_str()); },
        state_.access->RouteConfig, state_.access, config.c_str(), &progress);
    if (EFI_ERROR(status)) {
      // Stores already accepted stay committed, while this one and those after it still count as
      // changed, so a second Submit() sends only these.
      return Fail(status,
                  Format("RouteConfig of store \"%s\": %s", Utf8(store.ifr.name).c_str(), StatusName(status).c_str()));
    }
    // Updated only after the driver accepted the bytes, as Changed() and Discard() take them for
    // the saved state.
    store.committed = *values;
    routed = true;
  }
  if (routed) SendSubmitted();
  return EFI_SUCCESS;
}

// After a save each callback question hears of it; the data is stored already, so what the
// drivers answer changes nothing.
void BrowserCore::SendSubmitted() {
  // A copy, so the loops stay valid if a callback makes the forms be rebuilt.
  const std::vector<IfrForm> forms = state_.Set().forms;
  for (const IfrForm& form : forms) {
    for (const IfrStatement& s : form.statements) {
      // Tested before each statement, because a callback may have closed the formset.
      if (!open_) return;
      if (!s.IsQuestion() || (s.questionFlags & EFI_IFR_FLAG_CALLBACK) == 0) continue;
      EFI_IFR_TYPE_VALUE value{};
      value.u64 = QuestionValue(s.questionId).value_or(0);
      EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
      Callback(EFI_BROWSER_ACTION_SUBMITTED, s, &value, &request);
    }
  }
}

// Compares contents, so a value that was changed and then set back does not count.
bool BrowserCore::Changed() const {
  for (const Store& store : state_.stores) {
    const Bytes* values = Values(store.ifr);
    if (values != nullptr && *values != store.committed) return true;
  }
  return false;
}

void BrowserCore::Discard() {
  // Gives every store its committed bytes again. No callback is sent and no form reloaded here;
  // Press() and SetValue() reload after Honour().
  for (const Store& store : state_.stores) hii_.Browser().OpenStore(store.ifr.guid, store.ifr.name, store.committed);
}

}  // namespace zema
