// The setup browser core: opening and leaving formsets, and the driver callbacks.
#include "emulator/hii/browser_core.h"

#include "emulator/hii/browser_core_parts.h"
#include "emulator/hii/formset_walk.h"

namespace zema {

using namespace browser_parts;

BrowserCore::BrowserCore(Machine& machine, HiiPlatform& hii, std::string language)
    : machine_(machine), hii_(hii), language_(std::move(language)) {}

// Close rather than Exit: tearing the browser down releases the stores but sends the driver no
// FORM_CLOSE.
BrowserCore::~BrowserCore() { Close(); }

// Keeps the reason for LastError() and hands the status back, so a failing path can be a single
// return.
EFI_STATUS BrowserCore::Fail(EFI_STATUS status, std::string text) {
  lastError_ = std::move(text);
  return status;
}

// The formset shown is left before the search, so a GUID that is not found still ends with nothing
// open.
EFI_STATUS BrowserCore::OpenFormSet(const EFI_GUID& guid) {
  Exit();
  std::string unreadable;
  // An empty optional means that no list carries the formset; a formset that was found but failed
  // to open comes back as an engaged error, and its own status is passed on instead of
  // EFI_NOT_FOUND.
  if (const std::optional<EFI_STATUS> status = OpenInLists(hii_.Database().Handles(), guid, &unreadable))
    return *status;
  return Fail(EFI_NOT_FOUND, "no registered package list carries formset " + GuidText(guid) + unreadable);
}

std::optional<EFI_STATUS> BrowserCore::OpenInLists(const std::vector<EFI_HII_HANDLE>& lists, const EFI_GUID& guid,
                                                   std::string* unreadable) {
  std::optional<EFI_STATUS> status;
  WalkFormSets(hii_.Database(), lists,
               {.formSet =
                    [&](FormSetAt& at) {
                      if (!SameGuid(at.Set().guid, guid)) return false;
                      // The walk ends at the first match even when Open fails, so a later list
                      // with the same GUID is not tried as a substitute.
                      status = Open(at.Take());
                      return true;
                    },
                .unreadable = CollectUnreadable(unreadable)});
  return status;
}

EFI_STATUS BrowserCore::OpenFormSetByTitle(std::u16string_view title) {
  Exit();
  std::optional<EFI_STATUS> status;
  StringTables tables;
  WalkFormSets(hii_.Database(), hii_.Database().Handles(),
               {.list = ReadingStrings(&tables), .formSet = [&](FormSetAt& at) {
                  // A title is a string id that means something only within its own package list,
                  // so it is looked up in the tables of the list being walked and compared in the
                  // browser's language.
                  if (TextIn(tables, language_, at.Set().title) != title) return false;
                  status = Open(at.Take());
                  return true;
                }});
  if (status) return *status;
  return Fail(EFI_NOT_FOUND, "no registered formset is titled \"" + Utf8(title) + "\"");
}

EFI_STATUS BrowserCore::OpenFormSet(EFI_HII_HANDLE handle, const EFI_GUID& guid) {
  Exit();
  // Checked apart from the search so that the error text tells an unknown handle from a list that
  // lacks the formset.
  if (hii_.Database().Find(handle) == nullptr) return Fail(EFI_NOT_FOUND, "no registered package list has that handle");
  std::string unreadable;
  if (const std::optional<EFI_STATUS> status = OpenInLists({handle}, guid, &unreadable)) return *status;
  return Fail(EFI_NOT_FOUND, "the package list does not carry formset " + GuidText(guid) + unreadable);
}

std::vector<FormSetEntry> BrowserCore::FormSets() const {
  std::vector<FormSetEntry> out;
  const std::vector<EFI_HII_HANDLE> handles = hii_.Database().Handles();
  // Entries of lists that are no longer registered are dropped first, so the cache does not
  // outgrow the database.
  std::erase_if(entries_, [&](const auto& kept) {
    return std::find(handles.begin(), handles.end(), kept.first) == handles.end();
  });
  for (EFI_HII_HANDLE handle : handles) {
    HiiPackageList* list = hii_.Database().Find(handle);
    if (list == nullptr) continue;
    auto& kept = entries_[handle];
    std::uint64_t& revision = kept.first;
    std::vector<FormSetEntry>& entries = kept.second;
    // A new cache entry starts at revision 0 with no formsets, so a list at revision 0 must not
    // count as cached: it would match and show nothing. Otherwise equal revisions reuse the
    // entries: cached at 3, a list still at 3 is not parsed again, one at 4 is.
    if (list->revision == 0 || list->revision != revision) {
      entries.clear();
      revision = list->revision;
      StringTables tables;
      WalkFormSets(hii_.Database(), {handle},
                   {.list = ReadingStrings(&tables), .formSet = [&](FormSetAt& at) {
                      const IfrFormSet& set = at.Set();
                      entries.push_back(FormSetEntry{handle, set.guid, TextIn(tables, language_, set.title),
                                                     TextIn(tables, language_, set.help), set.classGuids});
                      // False keeps the walk going, as one list may hold several formsets.
                      return false;
                    }});
    }
    out.insert(out.end(), entries.begin(), entries.end());
  }
  return out;
}

// The formset found, its parsed forms package taken; on success it is the one shown.
EFI_STATUS BrowserCore::Open(FoundFormSet found, EFI_FORM_ID form) {
  const HiiPackageList* list = hii_.Database().Find(found.list);
  if (list == nullptr) return Fail(EFI_NOT_FOUND, "the package list of the formset is gone");
  // Built aside and moved into state_ only once the checks have passed; a failure before that
  // leaves state_ as it was.
  FormSetState next;
  Result<StringTables> strings = ReadStringTables(*list);
  if (!strings) return Fail(EFI_COMPROMISED_DATA, "string package unreadable: " + strings.Message());
  next.strings = std::move(*strings);
  const EFI_GUID guid = found.sets[found.index].guid;
  if (found.sets[found.index].forms.empty()) return Fail(EFI_NOT_FOUND, "formset " + GuidText(guid) + " has no form");
  void* access = machine_.Protocols().InterfaceOf(list->driver, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID);
  if (access == nullptr) {
    return Fail(EFI_NOT_FOUND, "the driver handle of formset " + GuidText(guid) + " has no configuration access");
  }
  next.handle = found.list;
  next.driver = list->driver;
  next.access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(access);
  next.formSets = std::move(found.sets);
  next.formSet = found.index;
  next.formsPackage = std::move(found.package);
  // Must come before the stores are read: ConfigHeader takes the device path from state_.driver,
  // and set below refers into state_.formSets.
  state_ = std::move(next);
  const IfrFormSet& set = state_.Set();
  for (const IfrVarStore& store : set.stores) {
    // Asks for the whole store in one block; a store of 32 bytes gives "&OFFSET=0&WIDTH=20", the
    // width being hexadecimal.
    const std::u16string request =
        ConfigHeader(store) + u"&OFFSET=0&WIDTH=" + Widen(Format("%x", static_cast<unsigned>(store.size)));
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    const EFI_STATUS status = CallInto(
        "ConfigAccess.ExtractConfig",
        [&](TraceArgs& a) {
          a.In("Request", TraceKind::Text16, request.c_str()).Out("Results", TraceKind::Text16, &results);
        },
        state_.access->ExtractConfig, state_.access, request.c_str(), &progress, &results);
    Bytes block(store.size, 0);
    // Stays EFI_SUCCESS when there is nothing to convert, which is why the check below also looks
    // at status and results.
    EFI_STATUS parsed = EFI_SUCCESS;
    if (!EFI_ERROR(status) && results != nullptr) {
      UINTN size = block.size();
      EFI_STRING at = nullptr;
      parsed = hii_.Routing().ConfigToBlock(results, block.data(), &size, &at);
    }
    // The driver's answer is pool memory that the caller owns; freeing it before the check covers
    // the failing path too. Below, the pointer is only compared with null.
    if (results != nullptr) machine_.BootServices()->FreePool(results);
    if (EFI_ERROR(status) || EFI_ERROR(parsed) || results == nullptr) {
      // Stores opened in earlier rounds are closed again, so a formset is never left half read.
      hii_.Browser().CloseStores();
      state_.stores.clear();
      return Fail(
          EFI_ERROR(status) ? status : EFI_DEVICE_ERROR,
          Format("ExtractConfig of store \"%s\": %s, results %s", Utf8(store.name).c_str(), StatusName(status).c_str(),
                 results == nullptr  ? "none"
                 : EFI_ERROR(parsed) ? "unreadable"
                                     : "read"));
    }
    // The same block becomes both the browser's uncommitted values and the committed copy, so the
    // two start out equal.
    hii_.Browser().OpenStore(store.guid, store.name, block);
    state_.stores.push_back(Store{store, block});
  }
  // Set only after every store was read, and before the form is entered, since ReloadForms does
  // nothing while this is false.
  open_ = true;
  resetRequested_ = reconnectRequested_ = false;
  lastRequest_ = EFI_BROWSER_ACTION_REQUEST_NONE;
  return EnterForm(form != 0 ? form : set.forms.front().id);
}

std::u16string BrowserCore::ConfigHeader(const IfrVarStore& store) const {
  std::u16string out = u"GUID=" + HexBytes(reinterpret_cast<const std::uint8_t*>(&store.guid), sizeof store.guid);
  out += u"&NAME=";
  // Each character becomes four hex digits: "Se" is written as 00530065.
  for (char16_t c : store.name) out += Widen(Format("%04x", static_cast<unsigned>(c)));
  out += u"&PATH=";
  const auto* path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
      machine_.Protocols().InterfaceOf(state_.driver, EFI_DEVICE_PATH_PROTOCOL_GUID));
  if (path != nullptr) {
    if (const std::optional<std::size_t> length = DevicePathLength(path)) {
      // The length is extended by one node header so that the end node is part of the text.
      // Without a device path, PATH= stays empty.
      out += HexBytes(reinterpret_cast<const std::uint8_t*>(path), *length + sizeof(EFI_DEVICE_PATH_PROTOCOL));
    }
  }
  return out;
}

EFI_STATUS BrowserCore::Callback(EFI_BROWSER_ACTION action, const IfrStatement& s, EFI_IFR_TYPE_VALUE* value,
                                 EFI_BROWSER_ACTION_REQUEST* request) {
  *request = EFI_BROWSER_ACTION_REQUEST_NONE;
  const EFI_STATUS status = AccessCallback(state_.access, action, s, value, request);
  return status == EFI_UNSUPPORTED ? EFI_SUCCESS : status;
}

// FORM_OPEN, RETRIEVE or FORM_CLOSE for each callback question of the current form; what
// RETRIEVE leaves in the value is what is shown. Their action requests are not honoured.
void BrowserCore::FormCallbacks(EFI_BROWSER_ACTION action) {
  const IfrForm* form = CurrentForm();
  if (form == nullptr) return;
  // The loop walks statements inside state_.formSets, so ReloadForms must not run until it is
  // done.
  for (const IfrStatement& s : form->statements) {
    if (!s.IsQuestion() || (s.questionFlags & EFI_IFR_FLAG_CALLBACK) == 0) continue;
    EFI_IFR_TYPE_VALUE value{};
    value.u64 = QuestionValue(s.questionId).value_or(0);
    // An action has its configuration string as its value, which replaces the number put in the
    // union above.
    if (s.opcode == EFI_IFR_ACTION_OP) value.string = s.questionConfig;
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    // Questions without storage, or wider than the 64-bit value, are not written back. An
    // EFI_UNSUPPORTED answer counts as success here, so the value just read is written again
    // unless the driver altered it.
    if (Callback(action, s, &value, &request) == EFI_SUCCESS && action == EFI_BROWSER_ACTION_RETRIEVE && s.width != 0 &&
        s.width <= 8) {
      // Only the question's own bytes are kept: with width 1, 0x1FF is stored as 0xFF.
      WriteValue(s, value.u64 & WidthMask(s.width));
    }
  }
}

void BrowserCore::Exit() {
  if (!open_) return;
  // Goes before Close, which drops the access pointer, stores and form stack that the callbacks
  // work with.
  FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  Close();
}

// Can be called when nothing is open: only CloseStores depends on open_, the rest just empties
// what is there.
void BrowserCore::Close() {
  if (open_) hii_.Browser().CloseStores();
  open_ = false;
  state_.stores.clear();
  state_.formStack.clear();
  ClearSelection();
  state_.access = nullptr;
  outer_.clear();  // the formsets below heard FORM_CLOSE when they were left
}

// A driver may replace sections of its forms during a callback (UpdatePackageList): the form
// shown is read again when the forms package changed, and kept as it was when the new one
// cannot be read or lost the formset.
void BrowserCore::ReloadForms() {
  if (!open_) return;
  const EFI_GUID guid = state_.Set().guid;
  WalkFormSets(hii_.Database(), {state_.handle},
               {.formSet =
                    [&](FormSetAt& at) {
                      if (!SameGuid(at.Set().guid, guid)) return false;
                      state_.formsPackage = at.Package();
                      // Replaces every parsed form, so pointers to forms or statements taken
                      // before this call must be looked up again. The stores and their values are
                      // not touched.
                      state_.formSets = std::move(at.sets);
                      // The formset may sit at another place in the new package, so its index is
                      // taken anew along with the sets.
                      state_.formSet = at.index;
                      if (CurrentForm() == nullptr) state_.formStack.clear();  // its form is gone: nothing is shown
                      return true;
                    },
                .known = &state_.formsPackage});
}

}  // namespace zema
