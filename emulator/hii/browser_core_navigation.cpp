// The setup browser core: moving between questions, forms and formsets, and the action
// requests of callbacks.
#include "emulator/hii/browser_core.h"

#include "emulator/hii/browser_core_parts.h"
#include "emulator/hii/formset_walk.h"

namespace zema {

using namespace browser_parts;

// Moves the user between questions, forms and formsets and carries out what a driver's callback
// requests. The form on screen is the back of state_.formStack, and a formset left by following a
// reference waits in outer_ together with its store values. EnterForm pushes a form and LeaveForm
// pops one, so going back means popping an id and entering it anew. Press runs the question's
// callbacks first, then passes their request to Honour, and only then follows a reference. Those
// steps may rebuild or close the forms, so a pointer into them must not be used afterwards.
const IfrForm* BrowserCore::FindForm(EFI_FORM_ID id) const {
  for (const IfrForm& form : state_.Set().forms) {
    if (form.id == id) return &form;
  }
  return nullptr;
}

// Null also when the rebuilt formset no longer has the id on top of the stack, so callers test the
// result even while a formset is open.
const IfrForm* BrowserCore::CurrentForm() const {
  return !open_ || state_.formStack.empty() ? nullptr : FindForm(state_.formStack.back());
}

// The id is checked before anything changes, so a failure leaves stack and selection as they were.
// The form below is not closed here: a caller that comes from another form sends FORM_CLOSE first.
EFI_STATUS BrowserCore::EnterForm(EFI_FORM_ID id) {
  if (FindForm(id) == nullptr) return Fail(EFI_NOT_FOUND, Format("formset has no form %u", static_cast<unsigned>(id)));
  state_.formStack.push_back(id);
  ClearSelection();
  FormCallbacks(EFI_BROWSER_ACTION_FORM_OPEN);
  FormCallbacks(EFI_BROWSER_ACTION_RETRIEVE);
  // Comes after both callbacks, because a driver may rebuild its form in them and the rebuilt one
  // has to be shown.
  ReloadForms();
  return EFI_SUCCESS;
}

// Needs a form on the stack. FORM_CLOSE goes out while the form is still on top, and the one below
// is uncovered but not entered.
void BrowserCore::LeaveForm() {
  FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  state_.formStack.pop_back();
  ClearSelection();
}

// With the stack {1, 2}, form 2 is closed and popped, then 1 is popped and pushed again by
// EnterForm, which leaves {1}. From a formset's last form the way back leads to the outer formset,
// if there is one.
EFI_STATUS BrowserCore::Back() {
  if (!open_) return Fail(EFI_NOT_FOUND, "no form to go back to");
  if (state_.formStack.size() < 2) {
    if (outer_.empty()) return Fail(EFI_NOT_FOUND, "no form to go back to");
    ReturnToOuter();
    return EFI_SUCCESS;
  }
  LeaveForm();
  const EFI_FORM_ID previous = state_.formStack.back();
  state_.formStack.pop_back();
  return EnterForm(previous);
}

// Leaves the whole formset however many forms are stacked, where Back() takes one step.
void BrowserCore::LeaveFormSet() {
  if (!open_) return;
  if (outer_.empty())
    Exit();
  else
    ReturnToOuter();
}

void BrowserCore::ClearSelection() {
  // The two fields are alternatives: a question id other than 0 decides alone, and the place
  // counts only while the id is 0.
  state_.selected = 0;
  state_.selectedStatement = kNoLine;
}

// A question is kept by its id (forms are rebuilt under it), a statement without one by its place.
void BrowserCore::SelectStatement(const IfrForm& form, const IfrStatement& s) {
  state_.selected = s.questionId;
  // The place is computed from the address, so s must be an element of form.statements and not a
  // copy.
  state_.selectedStatement = s.IsQuestion() ? kNoLine : static_cast<std::size_t>(&s - form.statements.data());
}

// Looks the statement up anew on each call. A selection that is hidden or gone gives null but is
// not cleared here, so a question hidden by a condition is selected again once it is shown.
const IfrStatement* BrowserCore::Selected() const {
  const IfrForm* form = CurrentForm();
  if (form == nullptr) return nullptr;
  if (state_.selected != 0) {
    for (const IfrStatement& s : form->statements) {
      if (s.IsQuestion() && s.questionId == state_.selected && Shown(s)) return &s;
    }
    return nullptr;
  }
  // Also catches a place that lies past the end because the form was rebuilt with fewer
  // statements.
  if (state_.selectedStatement >= form->statements.size()) return nullptr;
  const IfrStatement& s = form->statements[state_.selectedStatement];
  // After a rebuild another statement may stand at this place, so its kind is tested again and not
  // only whether it is shown.
  return !s.IsQuestion() && Selectable(s) && Shown(s) ? &s : nullptr;
}

// Counts shown statements from 0, the numbering SelectLine() takes and Screen() produces. If the
// first statement is shown, the second hidden and the third selected, the result is 1.
std::size_t BrowserCore::SelectedLine() const {
  const IfrForm* form = CurrentForm();
  const IfrStatement* selected = Selected();
  if (form == nullptr || selected == nullptr) return kNoLine;
  std::size_t line = 0;
  for (const IfrStatement& s : form->statements) {
    if (&s == selected) return line;
    if (Shown(s)) ++line;
  }
  return kNoLine;
}

EFI_STATUS BrowserCore::SelectLine(std::size_t line) {
  const IfrForm* form = CurrentForm();
  if (form == nullptr) return Fail(EFI_NOT_READY, "no formset is open");
  std::size_t at = 0;
  for (const IfrStatement& s : form->statements) {
    if (!Shown(s)) continue;
    if (at++ != line) continue;
    if (!Selectable(s)) return Fail(EFI_NOT_FOUND, Format("line %zu of the form is not a question", line));
    SelectStatement(*form, s);
    return EFI_SUCCESS;
  }
  return Fail(EFI_NOT_FOUND, Format("the form shows no line %zu", line));
}

EFI_STATUS BrowserCore::Select(std::u16string_view prompt) {
  const IfrForm* form = CurrentForm();
  if (form == nullptr) return Fail(EFI_NOT_READY, "no formset is open");
  for (const IfrStatement& s : form->statements) {
    // The prompt must match in full, in the current language. Of several equal prompts the first
    // shown one is taken.
    if (Selectable(s) && Shown(s) && Text(s.prompt) == prompt) {
      SelectStatement(*form, s);
      return EFI_SUCCESS;
    }
  }
  return Fail(EFI_NOT_FOUND, "the form shows no question \"" + Utf8(prompt) + "\"");
}

// Searches the current form only. On failure the earlier selection stays.
EFI_STATUS BrowserCore::SelectId(EFI_QUESTION_ID id) {
  const IfrForm* form = CurrentForm();
  if (form == nullptr) return Fail(EFI_NOT_READY, "no formset is open");
  for (const IfrStatement& s : form->statements) {
    if (s.IsQuestion() && Shown(s) && s.questionId == id) {
      SelectStatement(*form, s);
      return EFI_SUCCESS;
    }
  }
  return Fail(EFI_NOT_FOUND, Format("the form shows no question %u", static_cast<unsigned>(id)));
}

// Whatever can be refused from the form alone is refused before the driver hears of the press. A
// button is finished after its callbacks, while a reference goes on to its form or formset.
EFI_STATUS BrowserCore::Press() {
  const IfrStatement* s = Selected();
  if (s == nullptr) return Fail(EFI_NOT_FOUND, "no question is selected");
  if (s->opcode != EFI_IFR_ACTION_OP && s->opcode != EFI_IFR_REF_OP) {
    return Fail(EFI_UNSUPPORTED, "the selected question is not a button or a reference");
  }
  if (Grayed(*s)) return Fail(EFI_WRITE_PROTECTED, "the selected question is grayed out");
  // A copy, because Honour() and ReloadForms() may replace the forms that s points into, and the
  // reference is followed after them.
  const IfrStatement question = *s;
  const bool ref = question.opcode == EFI_IFR_REF_OP;
  const bool elsewhere = ref && LeadsElsewhere(question);
  if (ref && !elsewhere && question.refNamesFormSet && question.refForm == 0) {
    return Fail(EFI_NOT_FOUND, "the reference names no formset and no form");
  }
  if (ref && !elsewhere && question.refForm != 0 && FindForm(question.refForm) == nullptr) {
    return Fail(EFI_NOT_FOUND, Format("the reference leads to form %u, which the formset lacks",
                                      static_cast<unsigned>(question.refForm)));
  }
  if ((question.questionFlags & EFI_IFR_FLAG_CALLBACK) != 0) {
    // The callback gets the button's configuration string id, or the reference's whole target:
    // form, question, formset and device path.
    EFI_IFR_TYPE_VALUE value{};
    if (question.opcode == EFI_IFR_ACTION_OP) {
      value.string = question.questionConfig;
    } else {
      value.ref.FormId = question.refForm;
      value.ref.QuestionId = question.refQuestion;
      value.ref.FormSetGuid = question.refFormSet;
      value.ref.DevicePath = question.refDevicePath;
    }
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    // An error here ends the press before CHANGED is sent and before any request is carried out.
    EFI_STATUS status = Callback(EFI_BROWSER_ACTION_CHANGING, question, &value, &request);
    if (EFI_ERROR(status)) return Fail(status, "CHANGING refused the press: " + StatusName(status));
    status = Callback(EFI_BROWSER_ACTION_CHANGED, question, &value, &request);
    if (EFI_ERROR(status)) return Fail(status, "CHANGED failed: " + StatusName(status));
    // After a return to the outer formset open_ is still true, so only the depth tells that the
    // formset changed. If it drops from 1 to 0, the reference belongs to a formset no longer
    // shown.
    const std::size_t depth = outer_.size();
    status = Honour(request);
    ReloadForms();
    // A request that left the formset leaves the reference unfollowed.
    if (EFI_ERROR(status) || !open_ || outer_.size() != depth) return status;
  }
  if (elsewhere) return FollowIntoFormSet(question);
  if (ref && question.refForm != 0) {
    // The form left stays below the new one, for Back().
    FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
    const EFI_STATUS status = EnterForm(question.refForm);
    // The result is dropped on purpose: when the form does not show that question, the form is
    // still entered, with nothing selected.
    if (!EFI_ERROR(status) && question.refQuestion != 0) SelectId(question.refQuestion);
    return status;
  }
  return EFI_SUCCESS;
}

// A reference leads into another formset when it names one other than the formset shown, or
// this formset's GUID in the package list of another driver handle.
bool BrowserCore::LeadsElsewhere(const IfrStatement& ref) const {
  // A reference without a formset, or with an all-zero GUID, stays in this one.
  if (!ref.refNamesFormSet || IsZeroGuid(ref.refFormSet)) return false;
  if (!SameGuid(ref.refFormSet, state_.Set().guid)) return true;
  // Without a device path the equal GUID settles it.
  if (ref.refDevicePath == 0) return false;
  const auto* path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
      machine_.Protocols().InterfaceOf(state_.driver, EFI_DEVICE_PATH_PROTOCOL_GUID));
  const std::optional<std::u16string> text = path != nullptr ? DevicePathText(path) : std::nullopt;
  // If the driver's path cannot be read as text, the two cannot be shown to be equal, and the
  // target is searched for among the registered lists.
  return !text || *text != Text(ref.refDevicePath);
}

// The list whose driver handle has the reference's device path first, then any list that
// carries the formset.
EFI_STATUS BrowserCore::FindTarget(const IfrStatement& ref, FoundFormSet* found) {
  const std::u16string pathText = ref.refDevicePath != 0 ? Text(ref.refDevicePath) : std::u16string{};
  std::vector<EFI_HII_HANDLE> candidates;
  std::vector<EFI_HII_HANDLE> others;
  for (EFI_HII_HANDLE handle : hii_.Database().Handles()) {
    const HiiPackageList* registered = hii_.Database().Find(handle);
    const auto* path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
        machine_.Protocols().InterfaceOf(registered->driver, EFI_DEVICE_PATH_PROTOCOL_GUID));
    const std::optional<std::u16string> text = path != nullptr ? DevicePathText(path) : std::nullopt;
    (!pathText.empty() && text && *text == pathText ? candidates : others).push_back(handle);
  }
  // The other lists stay as a fallback. For handles A, B, C where only B has the path, the order
  // searched is B, A, C.
  candidates.insert(candidates.end(), others.begin(), others.end());
  std::string unreadable;
  // Stays empty when the walk meets no formset with the GUID, which keeps that case apart from a
  // formset that lacks the form.
  std::optional<EFI_STATUS> status;
  WalkFormSets(
      hii_.Database(), candidates,
      {.formSet =
           [&](FormSetAt& at) {
             const IfrFormSet& set = at.Set();
             if (!SameGuid(set.guid, ref.refFormSet)) return false;
             // The first formset with the GUID decides. If it lacks the form, the walk ends with
             // an error and later lists are not tried.
             if (ref.refForm != 0 && std::none_of(set.forms.begin(), set.forms.end(),
                                                  [&](const IfrForm& form) { return form.id == ref.refForm; })) {
               status =
                   Fail(EFI_NOT_FOUND, Format("the reference leads to form %u, which formset %s lacks",
                                              static_cast<unsigned>(ref.refForm), GuidText(ref.refFormSet).c_str()));
               return true;
             }
             *found = at.Take();
             status = EFI_SUCCESS;
             return true;
           },
       .unreadable = CollectUnreadable(&unreadable)});
  if (status) return *status;
  return Fail(EFI_NOT_FOUND, "no registered package list carries formset " + GuidText(ref.refFormSet) + unreadable);
}

// The formset shown is kept, its form closed, and the named one opened; when it cannot be
// opened the user stays where the reference was.
EFI_STATUS BrowserCore::FollowIntoFormSet(const IfrStatement& ref) {
  FoundFormSet found;
  // The target is found before anything is closed, so a failure here leaves the shown formset
  // untouched.
  EFI_STATUS status = FindTarget(ref, &found);
  if (EFI_ERROR(status)) return status;
  FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  Frame frame{std::move(state_), {}};
  // The values have to be copied before CloseStores() drops them. They include edits not yet
  // submitted; a store without open values falls back to its committed bytes.
  for (const Store& store : frame.state.stores) {
    const Bytes* values = Values(store.ifr);
    frame.values.push_back(values != nullptr ? *values : store.committed);
  }
  outer_.push_back(std::move(frame));
  hii_.Browser().CloseStores();
  // state_ was moved from, so it is set to a fresh value before Open() fills it.
  state_ = FormSetState{};
  status = Open(std::move(found), ref.refForm);
  if (EFI_ERROR(status)) {
    // Kept aside because ReturnToOuter() enters a form again, and a failure on that way could
    // replace the message.
    const std::string why = lastError_;
    ReturnToOuter();
    return Fail(status, why);
  }
  if (ref.refQuestion != 0) SelectId(ref.refQuestion);
  return EFI_SUCCESS;
}

// Leaves the formset shown (FORM_CLOSE, values dropped) for the one below it, whose form is
// entered again with the values it had.
void BrowserCore::ReturnToOuter() {
  FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  hii_.Browser().CloseStores();
  // outer_ must not be empty: Back() and LeaveFormSet() test it, and FollowIntoFormSet() has just
  // pushed a frame.
  Frame frame = std::move(outer_.back());
  outer_.pop_back();
  // Saved here because EnterForm() below clears the selection.
  const EFI_QUESTION_ID selected = frame.state.selected;
  const std::size_t selectedStatement = frame.state.selectedStatement;
  state_ = std::move(frame.state);
  // frame.values has one entry per store in the same order. The stores open with these and not
  // with the committed bytes, so unsaved edits still count as changed.
  for (std::size_t i = 0; i < state_.stores.size(); ++i) {
    hii_.Browser().OpenStore(state_.stores[i].ifr.guid, state_.stores[i].ifr.name, frame.values[i]);
  }
  // Has to be set before the form is entered, since CurrentForm() gives null while it is false.
  open_ = true;
  const EFI_FORM_ID form = state_.formStack.back();
  state_.formStack.pop_back();
  EnterForm(form);
  // The driver rebuilds its form on FORM_OPEN: the line the user left from stays selected
  // while it is still there.
  state_.selected = selected;
  state_.selectedStatement = selectedStatement;
}

// The requests of the standard. Form-level requests apply to every store of the formset:
// one formset is open at a time and its stores are shared by its forms.
EFI_STATUS BrowserCore::Honour(EFI_BROWSER_ACTION_REQUEST request) {
  // Recorded before the switch, so an unknown request is remembered too.
  lastRequest_ = request;
  EFI_STATUS status = EFI_SUCCESS;
  switch (request) {
    case EFI_BROWSER_ACTION_REQUEST_NONE:
      break;
    case EFI_BROWSER_ACTION_REQUEST_RESET:
      // The platform resets once the browser is left; what was not submitted is lost.
      resetRequested_ = true;
      Exit();
      break;
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
    case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
    // The three requests do the same here: Submit() sends every changed store, not just the one
    // question or form.
    case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY:
      status = Submit();
      break;
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
      // Nothing is submitted on this way out.
      LeaveFormSet();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
      if (request == EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT) {
        status = Submit();
        if (EFI_ERROR(status)) break;  // the form stays, with its values, as after a failed save
      } else {
        Discard();
      }
      // With {1, 2} on the stack the user returns to form 1; with {1} the formset itself is left.
      if (state_.formStack.size() > 1)
        status = Back();
      else
        LeaveFormSet();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
      Discard();
      break;
    case EFI_BROWSER_ACTION_REQUEST_RECONNECT:
      // Only noted here; the formset stays open.
      reconnectRequested_ = true;
      break;
    default:
      return Fail(EFI_UNSUPPORTED, Format("unknown action request %llu", static_cast<unsigned long long>(request)));
  }
  return status;
}

}  // namespace zema
