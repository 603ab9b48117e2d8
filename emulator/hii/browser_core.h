// The setup browser core: drives a registered formset as a person at a setup screen would,
// through the driver's EFI_HII_CONFIG_ACCESS_PROTOCOL, with a scriptable API for tests.
//
// Opening a formset reads every buffer and EFI-variable store through ExtractConfig and keeps
// the values, uncommitted, in the platform's form browser (so BrowserCallback serves them).
// Entering a form sends FORM_OPEN then RETRIEVE to each of its callback questions, leaving it
// FORM_CLOSE. A change sends CHANGING (an error other than EFI_UNSUPPORTED refuses it) and,
// once stored, CHANGED. Submitting routes each changed store through RouteConfig, then sends
// SUBMITTED to the formset's callback questions. Loading defaults asks each callback question
// for its default (DEFAULT_STANDARD, ...) and otherwise takes the one its IFR declares.
//
// A reference into another formset (one naming a formset GUID, and maybe the device-path text
// of the driver handle whose package list holds it) closes the current form, keeps the formset's
// state, uncommitted values included, and opens the named one as any formset. Back on its first
// form, or its driver's exit request, leaves it and re-enters the form the reference was on
// (FORM_OPEN, RETRIEVE), with the values as they were.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/base/utf.h"
#include "emulator/hii/formset_walk.h"
#include "emulator/hii/hii_platform.h"
#include "emulator/hii/ifr_parser.h"

namespace zema {

// One line of the shown form.
struct ShownLine {
  std::uint8_t opcode = 0;
  EFI_QUESTION_ID questionId = 0;
  std::u16string prompt;
  std::u16string value;  // checkbox "[X]"/"[ ]", number, option text, text two; empty otherwise
  bool grayed = false;
  std::u16string help;
  const IfrStatement* statement = nullptr;  // valid until the formset is left
  bool selectable = false;                  // a question, or a reference without a question id
};

// A formset of a registered package list, as the front page lists it.
struct FormSetEntry {
  EFI_HII_HANDLE list = nullptr;
  EFI_GUID guid{};
  std::u16string title;
  std::u16string help;
  std::vector<EFI_GUID> classGuids;
};

class BrowserCore {
 public:
  BrowserCore(Machine& machine, HiiPlatform& hii, std::string language = "en-US");
  ~BrowserCore();
  BrowserCore(const BrowserCore&) = delete;
  BrowserCore& operator=(const BrowserCore&) = delete;

  // Opens the formset on its first form. EFI_NOT_FOUND when no registered list carries it or
  // its driver handle has no configuration access; EFI_COMPROMISED_DATA for unreadable IFR;
  // the error of ExtractConfig. Why: LastError().
  EFI_STATUS OpenFormSet(const EFI_GUID& guid);
  EFI_STATUS OpenFormSetByTitle(std::u16string_view title);
  // The formset of one package list (several lists may carry the same formset GUID).
  EFI_STATUS OpenFormSet(EFI_HII_HANDLE list, const EFI_GUID& guid);
  // Every formset of the registered lists with a readable forms package, in database order;
  // titles in the browser's language. Lists that cannot be read are left out.
  std::vector<FormSetEntry> FormSets() const;
  bool IsOpen() const { return open_; }
  // 1 on a formset opened directly, one more for each reference followed into another
  // formset; 0 when none is open.
  std::size_t FormSetDepth() const { return open_ ? outer_.size() + 1 : 0; }
  // Forms entered within the formset shown, its first one included.
  std::size_t FormStackDepth() const { return state_.formStack.size(); }

  // Moves to a shown question by its prompt or id; EFI_NOT_FOUND when the form shows none.
  // By prompt and by line (an index into Screen()) a reference without a question id is
  // selected too.
  EFI_STATUS Select(std::u16string_view prompt);
  EFI_STATUS SelectId(EFI_QUESTION_ID id);
  EFI_STATUS SelectLine(std::size_t line);
  static constexpr std::size_t kNoLine = static_cast<std::size_t>(-1);
  std::size_t SelectedLine() const;  // index into Screen(), kNoLine when nothing is selected
  // Sets the selected checkbox, numeric or one-of. EFI_WRITE_PROTECTED when it is grayed out
  // or read-only; EFI_INVALID_PARAMETER outside its range or options; else what CHANGING refuses with.
  EFI_STATUS SetValue(std::uint64_t value);
  // Sets the selected string question: its length must lie within its minimum and maximum
  // size (EFI_INVALID_PARAMETER), the rest of its store field is cleared. A callback question
  // sees the text as a new string of the formset's list.
  EFI_STATUS SetText(std::u16string_view text);
  // Every value question of the formset takes its default for the default store (callback
  // questions are asked first); questions without a default keep their value. The values stay
  // uncommitted, as any change.
  EFI_STATUS LoadDefaults(std::uint16_t defaultId = EFI_HII_DEFAULT_CLASS_STANDARD);
  // Presses the selected action (CHANGING, CHANGED) or ref (its callbacks, then its form, in
  // this formset or another). EFI_NOT_FOUND, nothing left, when the formset or form it names
  // is not registered or the reference names none.
  EFI_STATUS Press();
  // Back to the form that a ref left; on the first form of a formset a reference led into, back
  // to that reference's formset (uncommitted values of the one left are dropped);
  // EFI_NOT_FOUND on the first form of the formset opened first.
  EFI_STATUS Back();
  // Leaves the formset shown: back to the one a reference came from, else as Exit().
  void LeaveFormSet();
  // Routes every changed store (RouteConfig); the values become the committed ones.
  EFI_STATUS Submit();
  // Drops the uncommitted values of every store.
  void Discard();
  // Leaves every open formset: FORM_CLOSE callbacks, uncommitted values dropped.
  void Exit();

  // Whether a store holds values not yet submitted.
  bool Changed() const;

  // What is shown.
  EFI_FORM_ID FormId() const;
  std::u16string FormSetTitle() const;
  std::u16string String(EFI_STRING_ID id) const;  // a text of the open formset's list
  EFI_QUESTION_ID SelectedId() const { return Selected() != nullptr ? state_.selected : 0; }
  std::u16string QuestionText(EFI_QUESTION_ID id) const;  // the stored text of a string question
  std::u16string FormTitle() const;
  std::vector<ShownLine> Screen() const;
  std::string ScreenText() const;  // title, then one line per statement
  // The uncommitted value of a question (nullopt when it has no store value).
  std::optional<std::uint64_t> QuestionValue(EFI_QUESTION_ID id) const;

  // Recorded from action requests.
  bool ResetRequested() const { return resetRequested_; }
  bool ReconnectRequested() const { return reconnectRequested_; }
  EFI_BROWSER_ACTION_REQUEST LastRequest() const { return lastRequest_; }
  const std::string& LastError() const { return lastError_; }

 private:
  struct Store {
    IfrVarStore ifr;
    Bytes committed;
  };

  // Everything that says where the user is in one formset; a formset left for another through
  // a reference is kept as one of these, and returning to it is one move.
  struct FormSetState {
    EFI_HII_HANDLE handle = nullptr;
    EFI_HANDLE driver = nullptr;
    EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
    std::vector<IfrFormSet> formSets;  // of the forms package below
    std::size_t formSet = 0;
    Bytes formsPackage;
    std::vector<Store> stores;
    std::vector<EFI_FORM_ID> formStack;       // the current form last
    EFI_QUESTION_ID selected = 0;             // a selected question
    std::size_t selectedStatement = kNoLine;  // ... or a selected statement without id, in its form
    // The list's strings as read when it opened: what Text falls back on when the string
    // service cannot read the list (drivers change texts during callbacks; the service follows).
    StringTables strings;
    const IfrFormSet& Set() const { return formSets[formSet]; }
  };
  // A formset left through a reference, with its uncommitted values (per store).
  struct Frame {
    FormSetState state;
    std::vector<Bytes> values;
  };

  // Opens the formset found on `form` (0: its first form).
  EFI_STATUS Open(FoundFormSet found, EFI_FORM_ID form = 0);
  // Where a reference into another formset leads.
  EFI_STATUS FindTarget(const IfrStatement& ref, FoundFormSet* found);
  bool LeadsElsewhere(const IfrStatement& ref) const;
  EFI_STATUS FollowIntoFormSet(const IfrStatement& ref);
  void ReturnToOuter();
  void SelectStatement(const IfrForm& form, const IfrStatement& s);
  void ClearSelection();
  // Opens the formset in the first of the lists that carries it (nullopt when none does;
  // unreadable forms packages are named in *unreadable).
  std::optional<EFI_STATUS> OpenInLists(const std::vector<EFI_HII_HANDLE>& lists, const EFI_GUID& guid,
                                        std::string* unreadable);
  EFI_STATUS Fail(EFI_STATUS status, std::string text);
  std::u16string Text(EFI_STRING_ID id) const;
  void ReloadForms();  // ... and forms
  const IfrForm* FindForm(EFI_FORM_ID id) const;
  const IfrForm* CurrentForm() const;
  bool Suppressed(const IfrStatement& s) const;
  bool Grayed(const IfrStatement& s) const;
  bool Shown(const IfrStatement& s) const { return !Suppressed(s) && s.opcode != EFI_IFR_GUID_OP; }
  std::u16string ValueText(const IfrStatement& s) const;
  Bytes* Values(const IfrVarStore& store) const;
  bool WriteValue(const IfrStatement& s, std::uint64_t value);
  bool WriteText(const IfrStatement& s, std::u16string_view text);
  void SendSubmitted();
  std::u16string ConfigHeader(const IfrVarStore& store) const;

  // Calls Callback for a question; the value may be changed by the driver. EFI_UNSUPPORTED
  // counts as success; the action request is honoured afterwards by Honour().
  EFI_STATUS Callback(EFI_BROWSER_ACTION action, const IfrStatement& s, EFI_IFR_TYPE_VALUE* value,
                      EFI_BROWSER_ACTION_REQUEST* request);
  void FormCallbacks(EFI_BROWSER_ACTION action);
  EFI_STATUS Honour(EFI_BROWSER_ACTION_REQUEST request);
  EFI_STATUS EnterForm(EFI_FORM_ID id);
  void LeaveForm();
  void Close();
  const IfrStatement* Selected() const;

  Machine& machine_;
  HiiPlatform& hii_;
  std::string language_;
  bool open_ = false;
  FormSetState state_;
  std::vector<Frame> outer_;  // formsets left through references, the last most recent
  // The front page's entries of each list, by the revision they were read at.
  mutable std::map<EFI_HII_HANDLE, std::pair<std::uint64_t, std::vector<FormSetEntry>>> entries_;
  bool resetRequested_ = false;
  bool reconnectRequested_ = false;
  EFI_BROWSER_ACTION_REQUEST lastRequest_ = EFI_BROWSER_ACTION_REQUEST_NONE;
  std::string lastError_;
};

}  // namespace zema
