// The setup browser core over the emulated HII platform.
#include "emulator/hii/browser_core.h"

#include <algorithm>
#include <cstring>

#include "emulator/base/guid.h"
#include "emulator/base/status_names.h"
#include "emulator/base/text_format.h"
#include "emulator/base/utf.h"
#include "emulator/core/device_path_services.h"
#include "emulator/core/machine.h"
#include "emulator/core/protocol_db.h"
#include "emulator/core/service_shim.h"
#include "emulator/hii/config_routing.h"

namespace zema {
namespace {

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::u16string HexBytes(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += Format("%02x", bytes[i]);
  return Widen(out);
}

std::optional<std::uint64_t> ValueOf(const void* context, EFI_QUESTION_ID id) {
  return static_cast<const BrowserCore*>(context)->QuestionValue(id);
}

std::uint8_t CallbackType(const IfrStatement& s) {
  switch (s.opcode) {
    case EFI_IFR_CHECKBOX_OP: return EFI_IFR_TYPE_BOOLEAN;
    case EFI_IFR_NUMERIC_OP: case EFI_IFR_ONE_OF_OP: return s.flags & EFI_IFR_NUMERIC_SIZE;
    case EFI_IFR_ACTION_OP: return EFI_IFR_TYPE_ACTION;
    case EFI_IFR_REF_OP: return EFI_IFR_TYPE_REF;
    case EFI_IFR_STRING_OP: return EFI_IFR_TYPE_STRING;
    default: return EFI_IFR_TYPE_UNDEFINED;
  }
}

std::uint64_t WidthMask(std::size_t width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

std::u16string TextIn(const StringTables& tables, const std::string& language, EFI_STRING_ID id) {
  auto table = tables.find(language);
  if (table == tables.end()) table = tables.begin();
  if (table == tables.end()) return {};
  const auto it = table->second.find(id);
  return it == table->second.end() ? std::u16string{} : it->second;
}

bool IsValueQuestion(const IfrStatement& s) {
  return s.opcode == EFI_IFR_CHECKBOX_OP || s.opcode == EFI_IFR_NUMERIC_OP || s.opcode == EFI_IFR_ONE_OF_OP ||
         s.opcode == EFI_IFR_STRING_OP;
}

// Whether a value is one the question accepts: within its width, range and step, or one of its options.
bool Allowed(const IfrStatement& s, std::uint64_t value) {
  if (s.opcode == EFI_IFR_CHECKBOX_OP) return value <= 1;
  if ((value & ~WidthMask(s.width)) != 0) return false;
  if (s.opcode == EFI_IFR_NUMERIC_OP) {
    return value >= s.minimum && value <= s.maximum && (s.step == 0 || (value - s.minimum) % s.step == 0);
  }
  for (const IfrOption& option : s.options) {
    if (option.value == value) return true;
  }
  return false;
}

// What a person can act on: a question, or a reference without a question id.
bool Selectable(const IfrStatement& s) { return s.IsQuestion() || s.opcode == EFI_IFR_REF_OP; }

bool IsZeroGuid(const EFI_GUID& guid) { return SameGuid(guid, EFI_GUID{}); }

// The bytes a string question holds in its store: its maximum size in UCS-2 units.
std::size_t TextBytes(const IfrStatement& s) { return std::size_t{s.maxSize} * sizeof(char16_t); }

// The driver's Callback member for question s, traced as a call into its image.
EFI_STATUS AccessCallback(EFI_HII_CONFIG_ACCESS_PROTOCOL* access, EFI_BROWSER_ACTION action, const IfrStatement& s,
                          EFI_IFR_TYPE_VALUE* value, EFI_BROWSER_ACTION_REQUEST* request) {
  return CallInto(
      "ConfigAccess.Callback",
      [&](TraceArgs& a) {
        a.In("Action", TraceKind::BrowserAction, action).In("QuestionId", TraceKind::Number, s.questionId);
        a.In("Type", TraceKind::Number, CallbackType(s));
        if (value != nullptr) a.In("Value", TraceKind::Hex, value->u64).Out("Value", TraceKind::Hex, &value->u64);
        a.Out("ActionRequest", TraceKind::Number, request);
      },
      access->Callback, access, action, s.questionId, CallbackType(s), value, request);
}

}  // namespace

BrowserCore::BrowserCore(Machine& machine, HiiPlatform& hii, std::string language)
    : machine_(machine), hii_(hii), language_(std::move(language)) {}

BrowserCore::~BrowserCore() { Close(); }

EFI_STATUS BrowserCore::Fail(EFI_STATUS status, std::string text) {
  lastError_ = std::move(text);
  return status;
}

EFI_STATUS BrowserCore::OpenFormSet(const EFI_GUID& guid) {
  Exit();
  std::string unreadable;
  for (EFI_HII_HANDLE handle : hii_.Database().Handles()) {
    if (const std::optional<EFI_STATUS> status = OpenInList(handle, guid, &unreadable)) return *status;
  }
  return Fail(EFI_NOT_FOUND, "no registered package list carries formset " + GuidText(guid) + unreadable);
}

std::optional<EFI_STATUS> BrowserCore::OpenInList(EFI_HII_HANDLE handle, const EFI_GUID& guid,
                                                   std::string* unreadable) {
  HiiPackageList* list = hii_.Database().Find(handle);
  for (const Bytes& package : list->packages) {
    if (PackageType(package) != EFI_HII_PACKAGE_FORMS) continue;
    std::string error;
    if (!ParseFormsPackage(package, &formSets_, &error)) {
      *unreadable += "; a forms package is unreadable: " + error;
      continue;
    }
    for (std::size_t i = 0; i < formSets_.size(); ++i) {
      if (SameGuid(formSets_[i].guid, guid)) {
        formsPackage_ = package;
        return Open(handle, i);
      }
    }
  }
  return std::nullopt;
}

EFI_STATUS BrowserCore::OpenFormSetByTitle(std::u16string_view title) {
  Exit();
  for (EFI_HII_HANDLE handle : hii_.Database().Handles()) {
    HiiPackageList* list = hii_.Database().Find(handle);
    std::string error;
    if (!ReadStringTables(*list, &strings_, &error)) continue;
    for (const Bytes& package : list->packages) {
      if (PackageType(package) != EFI_HII_PACKAGE_FORMS || !ParseFormsPackage(package, &formSets_, &error)) continue;
      for (std::size_t i = 0; i < formSets_.size(); ++i) {
        if (Text(formSets_[i].title) == title) {
          formsPackage_ = package;
          return Open(handle, i);
        }
      }
    }
  }
  return Fail(EFI_NOT_FOUND, "no registered formset is titled \"" + Utf8(title) + "\"");
}

EFI_STATUS BrowserCore::OpenFormSet(EFI_HII_HANDLE handle, const EFI_GUID& guid) {
  Exit();
  if (hii_.Database().Find(handle) == nullptr) return Fail(EFI_NOT_FOUND, "no registered package list has that handle");
  std::string unreadable;
  if (const std::optional<EFI_STATUS> status = OpenInList(handle, guid, &unreadable)) return *status;
  return Fail(EFI_NOT_FOUND, "the package list does not carry formset " + GuidText(guid) + unreadable);
}

std::vector<FormSetEntry> BrowserCore::FormSets() const {
  std::vector<FormSetEntry> out;
  const std::vector<EFI_HII_HANDLE> handles = hii_.Database().Handles();
  std::erase_if(entries_, [&](const auto& kept) { return std::find(handles.begin(), handles.end(), kept.first) == handles.end(); });
  for (EFI_HII_HANDLE handle : handles) {
    HiiPackageList* list = hii_.Database().Find(handle);
    if (list == nullptr) continue;
    auto& [revision, entries] = entries_[handle];
    if (list->revision == 0 || list->revision != revision) {
      entries.clear();
      revision = list->revision;
      StringTables tables;
      std::string error;
      if (!ReadStringTables(*list, &tables, &error)) continue;
      for (const Bytes& package : list->packages) {
        std::vector<IfrFormSet> sets;
        if (PackageType(package) != EFI_HII_PACKAGE_FORMS || !ParseFormsPackage(package, &sets, &error)) continue;
        for (const IfrFormSet& set : sets) {
          entries.push_back(FormSetEntry{handle, set.guid, TextIn(tables, language_, set.title),
                                         TextIn(tables, language_, set.help), set.classGuids});
        }
      }
    }
    out.insert(out.end(), entries.begin(), entries.end());
  }
  return out;
}

EFI_STATUS BrowserCore::Open(EFI_HII_HANDLE handle, std::size_t formSetIndex, EFI_FORM_ID form) {
  HiiPackageList* list = hii_.Database().Find(handle);
  std::string error;
  if (!ReadStringTables(*list, &strings_, &error)) {
    return Fail(EFI_COMPROMISED_DATA, "string package unreadable: " + error);
  }
  const IfrFormSet& set = formSets_[formSetIndex];
  if (set.forms.empty()) return Fail(EFI_NOT_FOUND, "formset " + GuidText(set.guid) + " has no form");
  void* access = machine_.Protocols().InterfaceOf(list->driver, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID);
  if (access == nullptr) {
    return Fail(EFI_NOT_FOUND, "the driver handle of formset " + GuidText(set.guid) + " has no configuration access");
  }
  handle_ = handle;
  driver_ = list->driver;
  access_ = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(access);
  formSet_ = formSetIndex;
  stores_.clear();
  for (const IfrVarStore& store : set.stores) {
    const std::u16string request =
        ConfigHeader(store) + u"&OFFSET=0&WIDTH=" + Widen(Format("%x", static_cast<unsigned>(store.size)));
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    const EFI_STATUS status = CallInto(
        "ConfigAccess.ExtractConfig",
        [&](TraceArgs& a) { a.In("Request", TraceKind::Text16, request.c_str()).Out("Results", TraceKind::Text16, &results); },
        access_->ExtractConfig, access_, request.c_str(), &progress, &results);
    Bytes block(store.size, 0);
    EFI_STATUS parsed = EFI_SUCCESS;
    if (!EFI_ERROR(status) && results != nullptr) {
      UINTN size = block.size();
      EFI_STRING at = nullptr;
      parsed = hii_.Routing().ConfigToBlock(results, block.data(), &size, &at);
    }
    if (results != nullptr) machine_.BootServices()->FreePool(results);
    if (EFI_ERROR(status) || EFI_ERROR(parsed) || results == nullptr) {
      hii_.Browser().CloseStores();
      stores_.clear();
      return Fail(EFI_ERROR(status) ? status : EFI_DEVICE_ERROR,
                  Format("ExtractConfig of store \"%s\": %s, results %s", Utf8(store.name).c_str(),
                         StatusName(status).c_str(),
                         results == nullptr ? "none" : EFI_ERROR(parsed) ? "unreadable" : "read"));
    }
    hii_.Browser().OpenStore(store.guid, store.name, block);
    stores_.push_back(Store{store, block});
  }
  open_ = true;
  resetRequested_ = reconnectRequested_ = false;
  lastRequest_ = EFI_BROWSER_ACTION_REQUEST_NONE;
  return EnterForm(form != 0 ? form : set.forms.front().id);
}

std::u16string BrowserCore::ConfigHeader(const IfrVarStore& store) const {
  std::u16string out = u"GUID=" + HexBytes(reinterpret_cast<const std::uint8_t*>(&store.guid), sizeof store.guid);
  out += u"&NAME=";
  for (char16_t c : store.name) out += Widen(Format("%04x", static_cast<unsigned>(c)));
  out += u"&PATH=";
  const auto* path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
      machine_.Protocols().InterfaceOf(driver_, EFI_DEVICE_PATH_PROTOCOL_GUID));
  if (path != nullptr) {
    if (const std::optional<std::size_t> length = DevicePathLength(path)) {
      out += HexBytes(reinterpret_cast<const std::uint8_t*>(path), *length + sizeof(EFI_DEVICE_PATH_PROTOCOL));
    }
  }
  return out;
}

std::u16string BrowserCore::Text(EFI_STRING_ID id) const {
  // The open list's texts come from the string service, which keeps them read as drivers edit
  // them: a screen drawn again after a change reads only what changed.
  if (open_) {
    if (std::optional<std::u16string> text = hii_.Strings().Lookup(handle_, language_, id)) return std::move(*text);
  }
  return TextIn(strings_, language_, id);
}

std::u16string BrowserCore::String(EFI_STRING_ID id) const {
  return Text(id);
}

const IfrForm* BrowserCore::FindForm(EFI_FORM_ID id) const {
  for (const IfrForm& form : formSets_[formSet_].forms) {
    if (form.id == id) return &form;
  }
  return nullptr;
}

const IfrForm* BrowserCore::CurrentForm() const {
  return !open_ || formStack_.empty() ? nullptr : FindForm(formStack_.back());
}

bool BrowserCore::Suppressed(const IfrStatement& s) const {
  for (std::size_t index : s.conditions) {
    const IfrCondition& c = formSets_[formSet_].conditions[index];
    if (c.opcode == EFI_IFR_SUPPRESS_IF_OP && EvaluateCondition(c, ValueOf, this)) return true;
  }
  return false;
}

bool BrowserCore::Grayed(const IfrStatement& s) const {
  for (std::size_t index : s.conditions) {
    const IfrCondition& c = formSets_[formSet_].conditions[index];
    if (c.opcode == EFI_IFR_GRAY_OUT_IF_OP && EvaluateCondition(c, ValueOf, this)) return true;
  }
  return false;
}

Bytes* BrowserCore::Values(const IfrVarStore& store) const {
  return hii_.Browser().MutableStore(store.guid, store.name);
}

std::optional<std::uint64_t> BrowserCore::QuestionValue(EFI_QUESTION_ID id) const {
  if (!open_) return std::nullopt;
  const IfrFormSet& set = formSets_[formSet_];
  const IfrStatement* s = set.Question(id);
  if (s == nullptr || s->width == 0 || s->width > 8) return std::nullopt;
  const IfrVarStore* store = set.Store(s->varStore);
  const Bytes* values = store != nullptr ? Values(*store) : nullptr;
  if (values == nullptr || s->varOffset > values->size() || s->width > values->size() - s->varOffset) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  std::memcpy(&value, values->data() + s->varOffset, s->width);
  return value;
}

bool BrowserCore::WriteValue(const IfrStatement& s, std::uint64_t value) {
  const IfrVarStore* store = formSets_[formSet_].Store(s.varStore);
  Bytes* values = store != nullptr ? Values(*store) : nullptr;
  if (values == nullptr || s.width > 8 || s.varOffset > values->size() || s.width > values->size() - s.varOffset) {
    return false;
  }
  std::memcpy(values->data() + s.varOffset, &value, s.width);
  return true;
}

bool BrowserCore::WriteText(const IfrStatement& s, std::u16string_view text) {
  const IfrVarStore* store = formSets_[formSet_].Store(s.varStore);
  Bytes* values = store != nullptr ? Values(*store) : nullptr;
  const std::size_t bytes = TextBytes(s);
  if (values == nullptr || text.size() > s.maxSize || s.varOffset > values->size() ||
      bytes > values->size() - s.varOffset) {
    return false;
  }
  std::uint8_t* at = values->data() + s.varOffset;
  std::memset(at, 0, bytes);
  for (std::size_t i = 0; i < text.size(); ++i) {
    at[2 * i] = static_cast<std::uint8_t>(text[i]);
    at[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  return true;
}

std::u16string BrowserCore::QuestionText(EFI_QUESTION_ID id) const {
  if (!open_) return {};
  const IfrStatement* s = formSets_[formSet_].Question(id);
  if (s == nullptr || s->opcode != EFI_IFR_STRING_OP) return {};
  const IfrVarStore* store = formSets_[formSet_].Store(s->varStore);
  const Bytes* values = store != nullptr ? Values(*store) : nullptr;
  std::u16string text;
  if (values == nullptr || s->varOffset > values->size()) return text;
  const std::size_t units = std::min<std::size_t>(s->maxSize, (values->size() - s->varOffset) / 2);
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint8_t* at = values->data() + s->varOffset + 2 * i;
    const char16_t c = static_cast<char16_t>(at[0] | (at[1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

EFI_STATUS BrowserCore::Callback(EFI_BROWSER_ACTION action, const IfrStatement& s, EFI_IFR_TYPE_VALUE* value,
                                  EFI_BROWSER_ACTION_REQUEST* request) {
  *request = EFI_BROWSER_ACTION_REQUEST_NONE;
  const EFI_STATUS status = AccessCallback(access_, action, s, value, request);
  return status == EFI_UNSUPPORTED ? EFI_SUCCESS : status;
}

// FORM_OPEN, RETRIEVE or FORM_CLOSE for each callback question of the current form; what
// RETRIEVE leaves in the value is what is shown. Their action requests are not honoured.
void BrowserCore::FormCallbacks(EFI_BROWSER_ACTION action) {
  const IfrForm* form = CurrentForm();
  if (form == nullptr) return;
  for (const IfrStatement& s : form->statements) {
    if (!s.IsQuestion() || (s.questionFlags & EFI_IFR_FLAG_CALLBACK) == 0) continue;
    EFI_IFR_TYPE_VALUE value{};
    value.u64 = QuestionValue(s.questionId).value_or(0);
    if (s.opcode == EFI_IFR_ACTION_OP) value.string = s.questionConfig;
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    if (Callback(action, s, &value, &request) == EFI_SUCCESS && action == EFI_BROWSER_ACTION_RETRIEVE &&
        s.width != 0 && s.width <= 8) {
      WriteValue(s, value.u64 & WidthMask(s.width));
    }
  }
}

EFI_STATUS BrowserCore::EnterForm(EFI_FORM_ID id) {
  if (FindForm(id) == nullptr) return Fail(EFI_NOT_FOUND, Format("formset has no form %u", static_cast<unsigned>(id)));
  formStack_.push_back(id);
  ClearSelection();
  FormCallbacks(EFI_BROWSER_ACTION_FORM_OPEN);
  FormCallbacks(EFI_BROWSER_ACTION_RETRIEVE);
  ReloadForms();
  return EFI_SUCCESS;
}

void BrowserCore::LeaveForm() {
  FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  formStack_.pop_back();
  ClearSelection();
}

EFI_STATUS BrowserCore::Back() {
  if (!open_) return Fail(EFI_NOT_FOUND, "no form to go back to");
  if (formStack_.size() < 2) {
    if (outer_.empty()) return Fail(EFI_NOT_FOUND, "no form to go back to");
    ReturnToOuter();
    return EFI_SUCCESS;
  }
  LeaveForm();
  const EFI_FORM_ID previous = formStack_.back();
  formStack_.pop_back();
  return EnterForm(previous);
}

void BrowserCore::LeaveFormSet() {
  if (!open_) return;
  if (outer_.empty()) Exit();
  else ReturnToOuter();
}

void BrowserCore::ClearSelection() {
  selected_ = 0;
  selectedStatement_ = kNoLine;
}

// A question is kept by its id (forms are rebuilt under it), a statement without one by its place.
void BrowserCore::SelectStatement(const IfrForm& form, const IfrStatement& s) {
  selected_ = s.questionId;
  selectedStatement_ = s.IsQuestion() ? kNoLine : static_cast<std::size_t>(&s - form.statements.data());
}

const IfrStatement* BrowserCore::Selected() const {
  const IfrForm* form = CurrentForm();
  if (form == nullptr) return nullptr;
  if (selected_ != 0) {
    for (const IfrStatement& s : form->statements) {
      if (s.IsQuestion() && s.questionId == selected_ && Shown(s)) return &s;
    }
    return nullptr;
  }
  if (selectedStatement_ >= form->statements.size()) return nullptr;
  const IfrStatement& s = form->statements[selectedStatement_];
  return !s.IsQuestion() && Selectable(s) && Shown(s) ? &s : nullptr;
}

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
    if (Selectable(s) && Shown(s) && Text(s.prompt) == prompt) {
      SelectStatement(*form, s);
      return EFI_SUCCESS;
    }
  }
  return Fail(EFI_NOT_FOUND, "the form shows no question \"" + Utf8(prompt) + "\"");
}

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
    if (EFI_ERROR(status)) return Fail(status, "CHANGING refused the value: " + StatusName(status));
  }
  if (!WriteValue(question, value)) return Fail(EFI_NOT_FOUND, "the question's store does not hold it");
  if (!callback) return EFI_SUCCESS;
  typed.u64 = value;
  if (Callback(EFI_BROWSER_ACTION_CHANGED, question, &typed, &request) == EFI_SUCCESS) {
    WriteValue(question, typed.u64 & WidthMask(question.width));
  }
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
  if (text.size() < s->minSize || text.size() > s->maxSize || text.find(u'\0') != std::u16string_view::npos) {
    return Fail(EFI_INVALID_PARAMETER, Format("a text of %zu characters is not allowed (%u to %u)", text.size(),
                                              static_cast<unsigned>(s->minSize), static_cast<unsigned>(s->maxSize)));
  }
  const IfrStatement question = *s;
  const bool callback = (question.questionFlags & EFI_IFR_FLAG_CALLBACK) != 0;
  EFI_IFR_TYPE_VALUE typed{};
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (callback) {
    // The driver reads the text through the string it is handed.
    const std::u16string copy(text);
    EFI_STATUS status = hii_.Strings().NewString(handle_, &typed.string, language_.c_str(), nullptr, copy.c_str());
    if (EFI_ERROR(status)) return Fail(status, "the text could not be stored as a string: " + StatusName(status));
    status = Callback(EFI_BROWSER_ACTION_CHANGING, question, &typed, &request);
    if (EFI_ERROR(status)) return Fail(status, "CHANGING refused the text: " + StatusName(status));
  }
  if (!WriteText(question, text)) return Fail(EFI_NOT_FOUND, "the question's store does not hold it");
  if (!callback) return EFI_SUCCESS;
  Callback(EFI_BROWSER_ACTION_CHANGED, question, &typed, &request);
  const EFI_STATUS status = Honour(request);
  ReloadForms();
  return status;
}

EFI_STATUS BrowserCore::LoadDefaults(std::uint16_t defaultId) {
  if (!open_) return Fail(EFI_NOT_READY, "no formset is open");
  // The standard numbers the default actions after the default stores they load.
  const bool asks = defaultId < 0x1000;
  const EFI_BROWSER_ACTION action = EFI_BROWSER_ACTION_DEFAULT_STANDARD + defaultId;
  const std::vector<IfrForm> forms = formSets_[formSet_].forms;  // a callback may not reshape them under us
  for (const IfrForm& form : forms) {
    for (const IfrStatement& s : form.statements) {
      if (!s.IsQuestion() || !IsValueQuestion(s)) continue;
      std::optional<std::uint64_t> value;
      if (asks && (s.questionFlags & EFI_IFR_FLAG_CALLBACK) != 0) {
        EFI_IFR_TYPE_VALUE typed{};
        typed.u64 = QuestionValue(s.questionId).value_or(0);
        EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
        // Only an answer of success gives a value; any other leaves the IFR default.
        if (AccessCallback(access_, action, s, &typed, &request) == EFI_SUCCESS) {
          value = s.opcode == EFI_IFR_STRING_OP ? typed.string : typed.u64 & WidthMask(s.width);
        }
      }
      if (!value) value = IfrDefaultValue(s, defaultId);
      if (!value) continue;
      if (s.opcode == EFI_IFR_STRING_OP) {
        const std::u16string text = String(static_cast<EFI_STRING_ID>(*value));
        if (text.size() >= s.minSize) WriteText(s, text);
      } else if (Allowed(s, *value)) {
        WriteValue(s, *value);
      }
    }
  }
  ReloadForms();
  return EFI_SUCCESS;
}

EFI_STATUS BrowserCore::Press() {
  const IfrStatement* s = Selected();
  if (s == nullptr) return Fail(EFI_NOT_FOUND, "no question is selected");
  if (s->opcode != EFI_IFR_ACTION_OP && s->opcode != EFI_IFR_REF_OP) {
    return Fail(EFI_UNSUPPORTED, "the selected question is not a button or a reference");
  }
  if (Grayed(*s)) return Fail(EFI_WRITE_PROTECTED, "the selected question is grayed out");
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
    EFI_STATUS status = Callback(EFI_BROWSER_ACTION_CHANGING, question, &value, &request);
    if (EFI_ERROR(status)) return Fail(status, "CHANGING refused the press: " + StatusName(status));
    status = Callback(EFI_BROWSER_ACTION_CHANGED, question, &value, &request);
    if (EFI_ERROR(status)) return Fail(status, "CHANGED failed: " + StatusName(status));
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
    if (!EFI_ERROR(status) && question.refQuestion != 0) SelectId(question.refQuestion);
    return status;
  }
  return EFI_SUCCESS;
}

// A reference leads into another formset when it names one other than the formset shown, or
// this formset's GUID in the package list of another driver handle.
bool BrowserCore::LeadsElsewhere(const IfrStatement& ref) const {
  if (!ref.refNamesFormSet || IsZeroGuid(ref.refFormSet)) return false;
  if (!SameGuid(ref.refFormSet, formSets_[formSet_].guid)) return true;
  if (ref.refDevicePath == 0) return false;
  const auto* path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
      machine_.Protocols().InterfaceOf(driver_, EFI_DEVICE_PATH_PROTOCOL_GUID));
  const std::optional<std::u16string> text = path != nullptr ? DevicePathText(path) : std::nullopt;
  return !text || *text != Text(ref.refDevicePath);
}

// The list whose driver handle has the reference's device path first, then any list that
// carries the formset.
EFI_STATUS BrowserCore::FindTarget(const IfrStatement& ref, EFI_HII_HANDLE* list, std::vector<IfrFormSet>* sets,
                                    std::size_t* index, Bytes* package) {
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
  candidates.insert(candidates.end(), others.begin(), others.end());
  std::string unreadable;
  for (EFI_HII_HANDLE handle : candidates) {
    for (const Bytes& forms : hii_.Database().Find(handle)->packages) {
      if (PackageType(forms) != EFI_HII_PACKAGE_FORMS) continue;
      std::string error;
      std::vector<IfrFormSet> parsed;
      if (!ParseFormsPackage(forms, &parsed, &error)) {
        unreadable += "; a forms package is unreadable: " + error;
        continue;
      }
      for (std::size_t i = 0; i < parsed.size(); ++i) {
        if (!SameGuid(parsed[i].guid, ref.refFormSet)) continue;
        if (ref.refForm != 0 && std::none_of(parsed[i].forms.begin(), parsed[i].forms.end(),
                                             [&](const IfrForm& form) { return form.id == ref.refForm; })) {
          return Fail(EFI_NOT_FOUND, Format("the reference leads to form %u, which formset %s lacks",
                                            static_cast<unsigned>(ref.refForm), GuidText(ref.refFormSet).c_str()));
        }
        *list = handle;
        *sets = std::move(parsed);
        *index = i;
        *package = forms;
        return EFI_SUCCESS;
      }
    }
  }
  return Fail(EFI_NOT_FOUND, "no registered package list carries formset " + GuidText(ref.refFormSet) + unreadable);
}

// The formset shown is kept, its form closed, and the named one opened; when it cannot be
// opened the user stays where the reference was.
EFI_STATUS BrowserCore::FollowIntoFormSet(const IfrStatement& ref) {
  EFI_HII_HANDLE list = nullptr;
  std::vector<IfrFormSet> sets;
  std::size_t index = 0;
  Bytes package;
  EFI_STATUS status = FindTarget(ref, &list, &sets, &index, &package);
  if (EFI_ERROR(status)) return status;
  FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  Frame frame{handle_, driver_, access_, std::move(formSets_), formSet_, std::move(formsPackage_), std::move(stores_),
              {},      formStack_, selected_, selectedStatement_};
  for (const Store& store : frame.stores) {
    const Bytes* values = Values(store.ifr);
    frame.values.push_back(values != nullptr ? *values : store.committed);
  }
  outer_.push_back(std::move(frame));
  hii_.Browser().CloseStores();
  formSets_ = std::move(sets);
  formsPackage_ = std::move(package);
  stores_.clear();
  formStack_.clear();
  status = Open(list, index, ref.refForm);
  if (EFI_ERROR(status)) {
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
  Frame frame = std::move(outer_.back());
  outer_.pop_back();
  handle_ = frame.handle;
  driver_ = frame.driver;
  access_ = frame.access;
  formSets_ = std::move(frame.formSets);
  formSet_ = frame.formSet;
  formsPackage_ = std::move(frame.formsPackage);
  stores_ = std::move(frame.stores);
  for (std::size_t i = 0; i < stores_.size(); ++i) {
    hii_.Browser().OpenStore(stores_[i].ifr.guid, stores_[i].ifr.name, frame.values[i]);
  }
  formStack_ = std::move(frame.formStack);
  open_ = true;
  const EFI_FORM_ID form = formStack_.back();
  formStack_.pop_back();
  EnterForm(form);
  // The driver rebuilds its form on FORM_OPEN: the line the user left from stays selected
  // while it is still there.
  selected_ = frame.selected;
  selectedStatement_ = frame.selectedStatement;
}

// The requests of the standard. Form-level requests apply to every store of the formset:
// one formset is open at a time and its stores are shared by its forms.
EFI_STATUS BrowserCore::Honour(EFI_BROWSER_ACTION_REQUEST request) {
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
    case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY:
      status = Submit();
      break;
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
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
      if (formStack_.size() > 1) status = Back();
      else LeaveFormSet();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
      Discard();
      break;
    case EFI_BROWSER_ACTION_REQUEST_RECONNECT:
      reconnectRequested_ = true;
      break;
    default:
      return Fail(EFI_UNSUPPORTED, Format("unknown action request %llu", static_cast<unsigned long long>(request)));
  }
  return status;
}

EFI_STATUS BrowserCore::Submit() {
  if (!open_) return Fail(EFI_NOT_READY, "no formset is open");
  bool routed = false;
  for (Store& store : stores_) {
    const Bytes* values = Values(store.ifr);
    if (values == nullptr || *values == store.committed) continue;
    const std::u16string config = ConfigHeader(store.ifr) + u"&OFFSET=0&WIDTH=" +
                                  Widen(Format("%zx", values->size())) + u"&VALUE=" +
                                  ValueDigits(values->data(), values->size());
    EFI_STRING progress = nullptr;
    const EFI_STATUS status = CallInto(
        "ConfigAccess.RouteConfig", [&](TraceArgs& a) { a.In("Configuration", TraceKind::Text16, config.c_str()); },
        access_->RouteConfig, access_, config.c_str(), &progress);
    if (EFI_ERROR(status)) {
      return Fail(status, Format("RouteConfig of store \"%s\": %s", Utf8(store.ifr.name).c_str(),
                                 StatusName(status).c_str()));
    }
    store.committed = *values;
    routed = true;
  }
  if (routed) SendSubmitted();
  return EFI_SUCCESS;
}

// After a save each callback question hears of it; the data is stored already, so what the
// drivers answer changes nothing.
void BrowserCore::SendSubmitted() {
  const std::vector<IfrForm> forms = formSets_[formSet_].forms;
  for (const IfrForm& form : forms) {
    for (const IfrStatement& s : form.statements) {
      if (!open_) return;
      if (!s.IsQuestion() || (s.questionFlags & EFI_IFR_FLAG_CALLBACK) == 0) continue;
      EFI_IFR_TYPE_VALUE value{};
      value.u64 = QuestionValue(s.questionId).value_or(0);
      EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
      Callback(EFI_BROWSER_ACTION_SUBMITTED, s, &value, &request);
    }
  }
}

bool BrowserCore::Changed() const {
  for (const Store& store : stores_) {
    const Bytes* values = Values(store.ifr);
    if (values != nullptr && *values != store.committed) return true;
  }
  return false;
}

std::u16string BrowserCore::FormSetTitle() const {
  if (!open_) return {};
  return Text(formSets_[formSet_].title);
}

void BrowserCore::Discard() {
  for (const Store& store : stores_) hii_.Browser().OpenStore(store.ifr.guid, store.ifr.name, store.committed);
}

void BrowserCore::Exit() {
  if (!open_) return;
  FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  Close();
}

void BrowserCore::Close() {
  if (open_) hii_.Browser().CloseStores();
  open_ = false;
  stores_.clear();
  formStack_.clear();
  ClearSelection();
  access_ = nullptr;
  outer_.clear();  // the formsets below heard FORM_CLOSE when they were left
}

// A driver may replace sections of its forms during a callback (UpdatePackageList): the form
// shown is read again when the forms package changed, and kept as it was when the new one
// cannot be read or lost the formset.
void BrowserCore::ReloadForms() {
  if (!open_) return;
  HiiPackageList* list = hii_.Database().Find(handle_);
  if (list == nullptr) return;
  const EFI_GUID guid = formSets_[formSet_].guid;
  for (const Bytes& package : list->packages) {
    if (PackageType(package) != EFI_HII_PACKAGE_FORMS || package == formsPackage_) continue;
    std::vector<IfrFormSet> sets;
    std::string error;
    if (!ParseFormsPackage(package, &sets, &error)) continue;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      if (!SameGuid(sets[i].guid, guid)) continue;
      formSets_ = std::move(sets);
      formSet_ = i;
      formsPackage_ = package;
      if (CurrentForm() == nullptr) formStack_.clear();  // its form is gone: nothing is shown
      return;
    }
  }
}

EFI_FORM_ID BrowserCore::FormId() const { return formStack_.empty() ? 0 : formStack_.back(); }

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
      return value ? (*value != 0 ? u"[X]" : u"[ ]") : u"[?]";
    case EFI_IFR_NUMERIC_OP: {
      if (!value) return u"?";
      const std::uint8_t display = s.flags & EFI_IFR_DISPLAY;
      if (display == EFI_IFR_DISPLAY_UINT_HEX) return Widen(Format("0x%llX", static_cast<unsigned long long>(*value)));
      if (display == EFI_IFR_DISPLAY_INT_DEC && s.width < 8 && (*value >> (8 * s.width - 1)) != 0) {
        return Widen(Format("%lld", static_cast<long long>(*value | ~WidthMask(s.width))));
      }
      return Widen(Format("%llu", static_cast<unsigned long long>(*value)));
    }
    case EFI_IFR_ONE_OF_OP:
      for (const IfrOption& option : s.options) {
        if (value && option.value == *value) return Text(option.text);
      }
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
    out += line.statement == selected ? "> " : "  ";
    out += Utf8(line.prompt);
    if (!line.value.empty()) out += "  " + Utf8(line.value);
    if (line.grayed) out += "  (grayed)";
    out += "\n";
  }
  return out;
}

}  // namespace zema
