// The batch commands: each a routine of one dispatch table.
#include "machine/batch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>

#include "emulator/base/guid.h"
#include "emulator/base/guid_names.h"
#include "emulator/base/status_names.h"
#include "emulator/base/utf.h"
#include "emulator/core/device_path_services.h"
#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"
#include "emulator/core/variable_store.h"
#include "emulator/debug/trace.h"
#include "emulator/debug/trace_names.h"
#include "emulator/hii/browser_core.h"
#include "emulator/hii/formset_walk.h"
#include "emulator/hii/hii_platform.h"
#include "emulator/hii/ifr_parser.h"
#include "emulator/pei/sleep_resume.h"
#include "machine/browser_screen.h"
#include "machine/commands.h"
#include "machine/dot_graph.h"
#include "machine/fault_plan.h"
#include "machine/platform.h"
#include "machine/screenshot.h"
#include "support/uefi/pcd.h"
#include "support/uefi/uefi.h"

namespace zema {

// The screen is made at the first request and then kept, so the keys of one command act on what an
// earlier one left open. A command that resets it gets a fresh one from the next call, and a
// reference taken before the reset is dead.
BrowserScreen& Session::Screen() {
  if (!screen) screen.emplace(machine.GetMachine(), machine.Hii());
  return *screen;
}

namespace {

// Offset, hex bytes and printable ASCII, 16 bytes a line.
void HexDump(std::ostream& out, const std::uint8_t* data, std::size_t size, const char* indent) {
  // Twenty bytes give two lines, 0000 with sixteen bytes and 0010 with four. The twelve missing
  // places are filled with three blanks each, so the text column stays aligned. Without data
  // nothing is printed.
  for (std::size_t at = 0; at < size; at += 16) {
    const std::size_t count = std::min<std::size_t>(16, size - at);
    std::string hex;
    std::string ascii;
    for (std::size_t i = 0; i < 16; i++) {
      hex += i < count ? Format("%02X ", data[at + i]) : std::string("   ");
      if (i < count) {
        // isprint is defined for the values of an unsigned char and EOF alone, so the bytes must
        // stay std::uint8_t; a plain char could be negative here.
        ascii.push_back(std::isprint(data[at + i]) != 0 ? static_cast<char>(data[at + i]) : '.');
      }
    }
    out << indent << Format("%04zX: ", at) << hex << "*" << ascii << "*\n";
  }
}

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Text of blanks alone ends here. Without this return the substr below would start at npos and
  // throw.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Splits at the first blank: "setvar Lang =01" gives "setvar" and "Lang =01". The text must not
// begin with a blank, or the name comes out empty. Both parts are views into the caller's text and
// live no longer than it does.
std::pair<std::string_view, std::string_view> NameAndArguments(std::string_view text) {
  const std::size_t space = text.find_first_of(" \t");
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), Trim(text.substr(space))};
}

std::string AttributeText(UINT32 attributes) {
  static constexpr std::pair<UINT32, const char*> kNames[] = {
      {EFI_VARIABLE_NON_VOLATILE, "NV"},
      {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
      {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
      {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"},
      {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AW"},
      {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT"},
      {EFI_VARIABLE_APPEND_WRITE, "AP"},
  };
  const std::string text = FlagNames(attributes, kNames, "+");
  // An attribute word that yields no names still fills its column of the output line.
  return text.empty() ? "none" : text;
}

// The walks of a misbehaving service must still end.
constexpr std::size_t kMaxWalk = 1 << 16;

// Every variable through the runtime services, in the store's order: name, GUID, attributes.
template <typename Visit>
Outcome EachVariable(Session& s, Visit visit) {
  EFI_RUNTIME_SERVICES* rt = s.machine.GetMachine().RuntimeServices();
  // Name and GUID are the cursor of the walk: the service reads the previous variable from them
  // and writes the next one over it. The empty name asks for the first variable.
  std::vector<CHAR16> name(64, 0);
  EFI_GUID guid{};
  for (std::size_t walked = 0; walked < kMaxWalk; walked++) {
    // The call overwrites size with the length of the name it found, so the full capacity has to
    // be stated again in each round.
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = rt->GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // resize keeps the old characters, and it must: the second call still needs the previous
      // name to know where to go on. The size is in bytes, hence the division, and one more unit
      // is added as room.
      name.resize(size / sizeof(CHAR16) + 1, 0);
      status = rt->GetNextVariableName(&size, name.data(), &guid);
    }
    if (status == EFI_NOT_FOUND) return std::nullopt;
    if (status != EFI_SUCCESS) return "GetNextVariableName answered " + StatusName(status);
    // A text returned by the visitor ends the walk and becomes its result; std::nullopt moves on
    // to the next variable.
    if (Outcome failed = visit(name.data(), guid)) return failed;
  }
  // Reached after 65536 rounds without EFI_NOT_FOUND, for instance when a service keeps answering
  // with the same name.
  return std::string("the variable walk does not end");
}

Outcome DumpStore(Session& s, std::string_view arguments) {
  std::string error;
  const std::optional<ParsedArguments> parsed = ParseArguments(arguments, {{"-guid", true}}, &error);
  if (!parsed) return error;
  if (parsed->positional.size() > 1) return std::string("dmpstore takes one variable name at most");
  std::optional<EFI_GUID> only;
  if (const auto g = parsed->options.find("-guid"); g != parsed->options.end()) {
    only = ParseGuid(g->second);
    if (!only) return "\"" + g->second + "\" is not a GUID (8-4-4-4-12 hex digits)";
  }
  const std::optional<std::string> wanted =
      parsed->positional.empty() ? std::nullopt : std::optional<std::string>(parsed->positional[0]);
  EFI_RUNTIME_SERVICES* rt = s.machine.GetMachine().RuntimeServices();
  std::size_t count = 0;
  const Outcome walked = EachVariable(s, [&](CHAR16* name, EFI_GUID& guid) -> Outcome {
    // A variable that does not match is passed over without ending the walk. Name and GUID filters
    // can be combined, and then both must match.
    if ((wanted && Utf8(name) != *wanted) || (only && !SameGuid(guid, *only))) return std::nullopt;
    UINT32 attributes = 0;
    UINTN dataSize = 0;
    std::vector<std::uint8_t> data;
    // The first call has no buffer and asks for the size; the second one fetches the data. Any
    // answer other than EFI_BUFFER_TOO_SMALL goes straight to the status check below.
    EFI_STATUS status = rt->GetVariable(name, &guid, &attributes, &dataSize, nullptr);
    if (status == EFI_BUFFER_TOO_SMALL) {
      data.resize(dataSize);
      status = rt->GetVariable(name, &guid, &attributes, &dataSize, data.data());
    }
    if (status != EFI_SUCCESS) return "GetVariable of " + Utf8(name) + " answered " + StatusName(status);
    s.out << Utf8(name) << "  " << GuidText(guid) << "  " << AttributeText(attributes) << "  " << dataSize
          << " bytes\n";
    HexDump(s.out, data.data(), data.size(), "  ");
    count++;
    return std::nullopt;
  });
  if (walked) return walked;
  s.out << count << " variables\n";
  // Finding nothing is a failure just when a name was asked for. An empty store, or a GUID that
  // matches no variable, prints "0 variables" and succeeds, so a script goes on.
  if (count == 0 && wanted) return "no variable " + *wanted + (only ? " of " + GuidText(*only) : std::string());
  return std::nullopt;
}

// setvar NAME [-guid GUID] [-nv] [-bs] [-rt] =HEX: "=" alone deletes. Without attributes a
// variable keeps those it has; a new one is BS.
Outcome SetVar(Session& s, std::string_view arguments) {
  std::string error;
  const std::optional<ParsedArguments> parsed =
      ParseArguments(arguments, {{"-guid", true}, {"-nv", false}, {"-bs", false}, {"-rt", false}}, &error);
  if (!parsed) return error;
  // The two positional words are the name and the data. The leading "=" tells the data from a
  // mistyped option or a second name.
  if (parsed->positional.size() != 2 || parsed->positional[1].front() != '=') {
    return std::string("usage: setvar NAME -guid GUID [-nv] [-bs] [-rt] =HEX");
  }
  EFI_GUID guid = EFI_GLOBAL_VARIABLE;
  if (const auto g = parsed->options.find("-guid"); g != parsed->options.end()) {
    const std::optional<EFI_GUID> given = ParseGuid(g->second);
    if (!given) return "\"" + g->second + "\" is not a GUID (8-4-4-4-12 hex digits)";
    guid = *given;
  }
  // The "=" is cut off and the rest is read as two-digit units, so "=01FF" becomes the bytes 01
  // and FF. For "=" alone no units remain, and SetVariable with a size of 0 deletes the variable.
  const std::optional<std::vector<std::uint64_t>> units =
      ParseHexUnits(std::string_view(parsed->positional[1]).substr(1), 2, &error);
  if (!units) return "the data " + error;
  const std::vector<std::uint8_t> data(units->begin(), units->end());
  static constexpr std::pair<std::string_view, UINT32> kFlags[] = {{"-nv", EFI_VARIABLE_NON_VOLATILE},
                                                                   {"-bs", EFI_VARIABLE_BOOTSERVICE_ACCESS},
                                                                   {"-rt", EFI_VARIABLE_RUNTIME_ACCESS}};
  UINT32 attributes = 0;
  for (const auto& [flag, bit] : kFlags) {
    if (parsed->options.contains(std::string(flag))) attributes |= bit;
  }
  EFI_RUNTIME_SERVICES* rt = s.machine.GetMachine().RuntimeServices();
  std::u16string name(parsed->positional[0].begin(), parsed->positional[0].end());
  // No flag was given, so the variable is asked for its attributes with a size of 0. One that
  // holds data answers EFI_BUFFER_TOO_SMALL and has filled in attributes; any other answer is
  // treated as a new variable. Keeping the old attributes matters, because SetVariable refuses to
  // change those of an existing variable.
  if (attributes == 0) {
    UINTN size = 0;
    if (rt->GetVariable(name.data(), &guid, &attributes, &size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
    }
  }
  const EFI_STATUS status =
      rt->SetVariable(name.data(), &guid, attributes, data.size(), const_cast<std::uint8_t*>(data.data()));
  // The line is printed before the status is judged, so a refused write also shows what was
  // attempted.
  s.out << parsed->positional[0] << "  " << GuidText(guid) << "  " << AttributeText(attributes) << "  " << data.size()
        << " bytes: " << StatusName(status) << "\n";
  if (EFI_ERROR(status)) return "SetVariable answered " + StatusName(status);
  return std::nullopt;
}

// The kind of a form line, for the statements `forms` lists.
const char* StatementKind(std::uint8_t opcode) {
  static constexpr std::pair<std::uint8_t, const char*> kKinds[] = {
      {EFI_IFR_SUBTITLE_OP, "subtitle"},
      {EFI_IFR_TEXT_OP, "text"},
      {EFI_IFR_REF_OP, "ref"},
      {EFI_IFR_ONE_OF_OP, "one-of"},
      {EFI_IFR_CHECKBOX_OP, "checkbox"},
      {EFI_IFR_NUMERIC_OP, "numeric"},
      {EFI_IFR_STRING_OP, "string"},
      {EFI_IFR_ACTION_OP, "action"},
      {EFI_IFR_PASSWORD_OP, "password"},
      {EFI_IFR_ORDERED_LIST_OP, "ordered-list"},
      {EFI_IFR_RESET_BUTTON_OP, "reset-button"},
  };
  for (const auto& [op, kind] : kKinds) {
    if (op == opcode) return kind;
  }
  // Null tells Forms to leave the statement out of its listing.
  return nullptr;
}

}  // namespace

// Looks for the text in en-US, then in en, then in the remaining languages in the order of the
// map. The search goes on when a table exists but lacks the id, so a text present in French alone
// is still found. An id without any text gives an empty string.
std::u16string TextOf(const StringTables& tables, EFI_STRING_ID id) {
  for (const char* language : {"en-US", "en"}) {
    if (const auto table = tables.find(language); table != tables.end()) {
      if (const auto text = table->second.find(id); text != table->second.end()) return text->second;
    }
  }
  for (const auto& [language, table] : tables) {
    if (const auto text = table.find(id); text != table.end()) return text->second;
  }
  return u"";
}

namespace {

// Turns a raw question value into what a user would see: a box for a checkbox, the text of the
// chosen option for a one-of, a decimal number for the rest. A one-of holding 7 without an option
// of that value prints "7 (no such option)", so a stale setting stays visible.
std::string ValueText(const StringTables& tables, const IfrStatement& statement, std::uint64_t value) {
  switch (statement.opcode) {
    case EFI_IFR_CHECKBOX_OP:
      return value != 0 ? "[X]" : "[ ]";
    case EFI_IFR_ONE_OF_OP:
      for (const IfrOption& option : statement.options) {
        if (option.value == value) return Utf8(TextOf(tables, option.text));
      }
      return Format("%llu (no such option)", static_cast<unsigned long long>(value));
    default:
      return Format("%llu", static_cast<unsigned long long>(value));
  }
}

// A registered formset with the texts of its list.
struct ListedFormSet {
  // The handle is kept, not a pointer to the list, because ReadFormSet looks the list up again
  // after the formset has been opened.
  EFI_HII_HANDLE list;
  std::size_t package;  // index in the list
  std::size_t index;    // in the package
  EFI_GUID guid;
  std::u16string title;
};

// The formset as the list holds it now (opening it may have updated its forms and texts).
bool ReadFormSet(HiiPlatform& hii, const ListedFormSet& entry, IfrFormSet* set, StringTables* tables,
                 std::string* error) {
  const HiiPackageList* list = hii.Database().Find(entry.list);
  std::vector<IfrFormSet> sets;
  // The position was noted before the formset was opened, and a driver callback may since have
  // changed the list, so handle and package index are both checked again.
  if (list == nullptr || entry.package >= list->packages.size()) {
    *error = "its package list is gone";
    return false;
  }
  Result<StringTables> strings = ReadStringTables(*list);
  if (!strings) {
    *error = strings.Message();
    return false;
  }
  *tables = std::move(*strings);
  Result<std::vector<IfrFormSet>> read = ParseFormsPackage(list->packages[entry.package]);
  if (!read) {
    *error = read.Message();
    return false;
  }
  sets = std::move(*read);
  // The package is parsed anew and may now hold fewer formsets than when the index was taken.
  if (entry.index >= sets.size()) {
    *error = "the formset is gone from its package";
    return false;
  }
  *set = sets[entry.index];
  return true;
}

// Works in two passes. The first notes where each formset is, while the registered lists are being
// walked; the second opens them one at a time. Opening runs driver callbacks that may change the
// lists, which is why it is kept out of the walk.
Outcome Forms(Session& s, std::string_view arguments) {
  if (!arguments.empty() && arguments != "--passive") {
    return "expected \"forms\" or \"forms --passive\", got \"forms " + std::string(arguments) + "\"";
  }
  const bool passive = !arguments.empty();
  s.out << (passive ? "(passive: the registered package lists as they stand; no driver is called, so no values)\n"
                    : "(active: each formset opened in the browser, its driver's callbacks run, with its values)\n");
  HiiPlatform& hii = s.machine.Hii();
  // Every formset first; each is then opened in the browser core (its values, and the forms
  // its driver builds when it is opened) and read again.
  std::vector<ListedFormSet> listed;
  // Shared by two callbacks below: the list callback fills it, and the formset callback takes the
  // titles from it.
  StringTables tables;
  WalkFormSets(hii.Database(), hii.Database().Handles(),
               {.list =
                    [&](EFI_HII_HANDLE, const HiiPackageList& list) {
                      Result<StringTables> read = ReadStringTables(list);
                      if (read) {
                        tables = std::move(*read);
                        return true;
                      }
                      s.out << "package list " << GuidText(list.guid) << ": strings unreadable: " << read.Message()
                            << "\n";
                      return false;
                    },
                .formSet =
                    [&](FormSetAt& at) {
                      // The title is copied as text now, so the formset can still be named if its
                      // list is unreadable later.
                      listed.push_back({at.list, at.package, at.index, at.Set().guid, TextOf(tables, at.Set().title)});
                      return false;
                    },
                .unreadable =
                    [&](EFI_HII_HANDLE handle, const std::string& error) {
                      s.out << "package list " << GuidText(hii.Database().Find(handle)->guid)
                            << ": forms unreadable: " << error << "\n";
                    }});
  BrowserCore browser(s.machine.GetMachine(), hii);
  for (const ListedFormSet& entry : listed) {
    std::string unavailable = passive ? "passive" : "";
    // A formset that does not open is still listed with its forms and prompts; the reason is kept
    // and only the values are left out. The same variable marks the passive mode, where nothing is
    // opened at all.
    if (!passive && browser.OpenFormSet(entry.list, entry.guid) != EFI_SUCCESS) unavailable = browser.LastError();
    IfrFormSet set;
    // This table hides the one of the first pass on purpose of scope: it is read after the
    // opening, so it has the texts a driver has just added.
    StringTables tables;
    std::string error;
    if (!ReadFormSet(hii, entry, &set, &tables, &error)) {
      s.out << "formset \"" << Utf8(entry.title) << "\"  " << GuidText(entry.guid) << ": unreadable: " << error << "\n";
      // The formset may be open in the browser although its package could not be read, so it is
      // closed on this path too before the next one is opened.
      browser.Exit();
      continue;
    }
    s.out << "formset \"" << Utf8(entry.title) << "\"  " << GuidText(entry.guid) << "\n";
    s.out << "  help \"" << Utf8(TextOf(tables, set.help)) << "\"\n";
    if (!unavailable.empty() && !passive) s.out << "  (values not shown: " << unavailable << ")\n";
    for (const IfrForm& form : set.forms) {
      s.out << "  form " << form.id << " \"" << Utf8(TextOf(tables, form.title)) << "\"\n";
      for (const IfrStatement& statement : form.statements) {
        const char* kind = StatementKind(statement.opcode);
        if (kind == nullptr) continue;
        s.out << "    " << kind << " \"" << Utf8(TextOf(tables, statement.prompt)) << "\"";
        if (statement.IsQuestion() && unavailable.empty()) {
          // A question for which the browser has no value ends its line after the prompt.
          if (const std::optional<std::uint64_t> value = browser.QuestionValue(statement.questionId)) {
            s.out << " = " << ValueText(tables, statement, *value);
          }
        }
        s.out << "\n";
      }
    }
    browser.Exit();
  }
  return std::nullopt;
}

const char* PcdTypeText(EFI_PCD_TYPE type) {
  // Indexed by EFI_PCD_TYPE, whose values run from 0 for UINT8 to 5 for a pointer. The order of
  // the names must follow the enumeration; larger values give "unknown".
  static constexpr const char* kNames[] = {"UINT8", "UINT16", "UINT32", "UINT64", "BOOLEAN", "POINTER"};
  return type < std::size(kNames) ? kNames[type] : "unknown";
}

// A PCD member of the real image, default space (guid null) or keyed, traced as every call into
// an image is: "into pcd_driver  Pcd.Get32Keyed(Guid=..., TokenNumber=40) -> 800".
template <TraceKind Kind, typename Plain, typename Keyed>
auto PcdCall(const char* name, const EFI_GUID* guid, UINTN token, Plain plain, Keyed keyed) {
  // Shared by both forms of the call: the GUID is traced just for a keyed one, ahead of the token
  // number, as in the keyed member's own argument order.
  auto describe = [&](TraceArgs& a) {
    if (guid != nullptr) a.In("Guid", TraceKind::Guid, guid);
    a.In("TokenNumber", TraceKind::Number, token);
  };
  if (guid == nullptr) return CallInto<Kind>(name, describe, plain, token);
  // The keyed member's name is built from the plain one, "Pcd.Get32" becoming "Pcd.Get32Keyed", so
  // callers pass one name with both function pointers.
  const std::string keyedName = std::string(name) + "Keyed";
  return CallInto<Kind>(keyedName.c_str(), describe, keyed, guid, token);
}

// Both pointers are set in a value that FindPcd returns: one protocol gives and sets values, the
// other describes the tokens.
struct PcdServices {
  PCD_SERVICE_PROTOCOL* pcd = nullptr;
  PCD_SERVICE_INFO_PROTOCOL* info = nullptr;
};

// A token of the walk with what GetInfo said of it.
struct PcdToken {
  // Borrowed from the service, which handed the pointer out in the walk; nothing here frees it.
  const EFI_GUID* guid;  // null: the default space
  UINTN token;
  // Kept per token so that one failed GetInfo does not end the walk. The details count only when
  // this is EFI_SUCCESS.
  EFI_STATUS status;
  EFI_PCD_INFO details;
  std::string Name() const {
    return details.PcdName != nullptr ? reinterpret_cast<const char*>(details.PcdName) : std::string();
  }
};

std::optional<PcdServices> FindPcd(Session& s, Outcome* failure) {
  EFI_BOOT_SERVICES* bs = s.machine.GetMachine().BootServices();
  PcdServices services;
  // Listing a token takes both protocols, so the lack of either one is reported as the service not
  // being there.
  if (bs->LocateProtocol(&PCD_SERVICE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&services.pcd)) != EFI_SUCCESS ||
      bs->LocateProtocol(&PCD_SERVICE_INFO_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&services.info)) !=
          EFI_SUCCESS) {
    *failure = std::string("the PCD service is not installed (did pcd_driver.efi start? see `images`)");
    return std::nullopt;
  }
  return services;
}

// Every token of every space: the default one (null) first, then each the service names.
Outcome WalkPcd(const PcdServices& p, std::vector<PcdToken>* tokens) {
  // The null entry stands for the default space, whose tokens are reached with a null GUID. It
  // comes first, and FindToken relies on that order when a number exists in several spaces.
  std::vector<const EFI_GUID*> spaces = {nullptr};
  const EFI_GUID* space = nullptr;
  auto nextSpace = [&] {
    return CallInto(
        "Pcd.GetNextTokenSpace", [&](TraceArgs& a) { a.Out("Guid", TraceKind::Guid, &space); },
        p.pcd->GetNextTokenSpace, &space);
  };
  // The service takes the previous space from the variable and puts the next one there, starting
  // from null. An error or a null answer ends the list, and so does the limit.
  while (spaces.size() < kMaxWalk && nextSpace() == EFI_SUCCESS && space != nullptr) {
    spaces.push_back(space);
  }
  for (const EFI_GUID* guid : spaces) {
    // Zero asks for the first token, and zero coming back marks the end of the space, so it can't
    // be a token number itself.
    UINTN token = 0;
    auto nextToken = [&] {
      return CallInto(
          "Pcd.GetNextToken",
          [&](TraceArgs& a) { a.In("Guid", TraceKind::Guid, guid).InOut("TokenNumber", TraceKind::Number, &token); },
          p.pcd->GetNextToken, guid, &token);
    };
    for (std::size_t walked = 0; nextToken() == EFI_SUCCESS && token != 0; walked++) {
      // The limit is counted afresh for each space. Here 65536 tokens of this space have already
      // been recorded and the service has named yet another.
      if (walked == kMaxWalk) return std::string("the token walk does not end");
      PcdToken entry{guid, token, EFI_SUCCESS, {}};
      auto describe = [&](TraceArgs& a) {
        a.In("Guid", TraceKind::Guid, guid).In("TokenNumber", TraceKind::Number, token);
      };
      entry.status = guid == nullptr ? CallInto("PcdInfo.GetInfo", describe, p.info->GetInfo, token, &entry.details)
                                     : CallInto("PcdInfo.GetInfoKeyed", describe, p.info->GetInfoKeyed, guid, token,
                                                &entry.details);
      tokens->push_back(entry);
    }
  }
  return std::nullopt;
}

// One token's line (and its bytes), written whole once its calls are done: a trace line of those
// calls then stands on its own line, not inside this one.
std::string PcdLine(const PcdServices& p, const PcdToken& t) {
  std::ostringstream line;
  const EFI_GUID* guid = t.guid;
  const UINTN token = t.token;
  PCD_SERVICE_PROTOCOL* pcd = p.pcd;
  line << Format("%-8llu ", static_cast<unsigned long long>(token))
       << (guid == nullptr ? std::string("(default space)") : GuidText(*guid)) << "  ";
  // Without the details there is no type, and so no way to choose the getter. The line says why
  // and ends.
  if (t.status != EFI_SUCCESS) {
    line << "GetInfo answered " << StatusName(t.status) << "\n";
    return line.str();
  }
  line << (t.details.PcdName != nullptr ? t.Name() : std::string("(unnamed)")) << "  " << PcdTypeText(t.details.PcdType)
       << "  size " << t.details.PcdSize << "  value ";
  std::uint64_t value = 0;
  constexpr TraceKind kNumber = TraceKind::Number;
  // The getter must match the type of the token. The results of different widths are widened into
  // one 64-bit value, which is printed in decimal and hex below: 800 appears as "800 (0x320)".
  switch (t.details.PcdType) {
    case EFI_PCD_TYPE_8:
      value = PcdCall<kNumber>("Pcd.Get8", guid, token, pcd->Get8, pcd->Get8Keyed);
      break;
    case EFI_PCD_TYPE_16:
      value = PcdCall<kNumber>("Pcd.Get16", guid, token, pcd->Get16, pcd->Get16Keyed);
      break;
    case EFI_PCD_TYPE_32:
      value = PcdCall<kNumber>("Pcd.Get32", guid, token, pcd->Get32, pcd->Get32Keyed);
      break;
    case EFI_PCD_TYPE_64:
      value = PcdCall<kNumber>("Pcd.Get64", guid, token, pcd->Get64, pcd->Get64Keyed);
      break;
    case EFI_PCD_TYPE_BOOL:
      value = PcdCall<TraceKind::Flag>("Pcd.GetBool", guid, token, pcd->GetBool, pcd->GetBoolKeyed);
      break;
    default:
      break;
  }
  // A pointer token holds a block of bytes, so it needs two calls, one for the address and one for
  // the size. A null address prints "(none)" and skips the dump.
  if (t.details.PcdType == EFI_PCD_TYPE_PTR) {
    const auto* bytes = static_cast<const std::uint8_t*>(
        PcdCall<TraceKind::Pointer>("Pcd.GetPtr", guid, token, pcd->GetPtr, pcd->GetPtrKeyed));
    const UINTN size = PcdCall<kNumber>("Pcd.GetSize", guid, token, pcd->GetSize, pcd->GetSizeKeyed);
    line << (bytes == nullptr ? "(none)\n" : "\n");
    if (bytes != nullptr) HexDump(line, bytes, size, "  ");
  } else {
    line << value << Format(" (0x%llX)", static_cast<unsigned long long>(value)) << "\n";
  }
  return line.str();
}

// Reads the whole text as an unsigned number or gives nothing. Base 0 accepts the C prefixes, so
// "40" and "0x28" are the same token, while "010" is octal 8.
std::optional<std::uint64_t> ReadNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtoull needs a terminating zero, which a view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an old value must
  // be wiped first.
  errno = 0;
  const unsigned long long value = std::strtoull(copy.c_str(), &end, 0);
  // Leftover characters, as in "40x", and overflow are refused. The minus sign needs its own check
  // because strtoull would accept "-1" and wrap it to the largest value.
  if (errno != 0 || end != copy.c_str() + copy.size() || copy.front() == '-') return std::nullopt;
  return value;
}

// A token by number (of the default space first) or by name, whole or after its space's prefix.
const PcdToken* FindToken(const std::vector<PcdToken>& tokens, std::string_view text) {
  const std::optional<std::uint64_t> number = ReadNumber(text);
  // Numbers are tried over the whole list before names. The list begins with the default space, so
  // a number used in two spaces finds the default one's token. The pointer returned points into
  // the caller's vector and holds while that is unchanged.
  for (const PcdToken& t : tokens) {
    if (number && t.token == *number) return &t;
  }
  for (const PcdToken& t : tokens) {
    const std::string name = t.Name();
    // The part after the last dot counts as the short name: for a token called "Space.Width" both
    // "Space.Width" and "Width" match. If two spaces share a short name, the first in walk order
    // wins.
    const std::size_t dot = name.rfind('.');
    if (!name.empty() && (name == text || (dot != std::string::npos && name.substr(dot + 1) == text))) return &t;
  }
  return nullptr;
}

// The value set through the service's member of the token's type (keyed for a named space).
EFI_STATUS SetToken(const PcdServices& p, const PcdToken& t, std::string_view text, std::string* error) {
  PCD_SERVICE_PROTOCOL* pcd = p.pcd;
  const EFI_GUID* guid = t.guid;
  auto describe = [&](TraceArgs& a) {
    if (guid != nullptr) a.In("Guid", TraceKind::Guid, guid);
    a.In("TokenNumber", TraceKind::Number, t.token);
  };
  // Picks the plain or the keyed member as PcdCall does for reading. The callers cast the value to
  // the width of the token, so that it goes into the call with the type of that setter.
  auto set = [&](const char* name, auto plain, auto keyed, auto value) {
    return guid == nullptr ? CallInto(name, describe, plain, t.token, value)
                           : CallInto((std::string(name) + "Keyed").c_str(), describe, keyed, guid, t.token, value);
  };
  if (t.details.PcdType == EFI_PCD_TYPE_PTR) {
    std::string hex(text);
    // The bytes may be written with or without a 0x in front: "0x0102" and "0102" both give 01 02.
    if (hex.starts_with("0x") || hex.starts_with("0X")) hex = hex.substr(2);
    const std::optional<std::vector<std::uint64_t>> units = ParseHexUnits(hex, 2, error);
    if (!units) return EFI_INVALID_PARAMETER;
    std::vector<std::uint8_t> bytes(units->begin(), units->end());
    // The setter takes the size by address, as it may write one back, so it needs a variable of
    // its own.
    UINTN size = bytes.size();
    return guid == nullptr
               ? CallInto("Pcd.SetPtr", describe, pcd->SetPtr, t.token, &size, bytes.data())
               : CallInto("Pcd.SetPtrKeyed", describe, pcd->SetPtrKeyed, guid, t.token, &size, bytes.data());
  }
  std::optional<std::uint64_t> value = ReadNumber(text);
  // A BOOLEAN takes the words as well as 1 and 0. Another number such as 2 is cleared here, which
  // turns it into the error below.
  if (t.details.PcdType == EFI_PCD_TYPE_BOOL) {
    if (text == "TRUE" || text == "true") value = 1;
    if (text == "FALSE" || text == "false") value = 0;
    if (value && *value > 1) value.reset();
  }
  // The largest value per type, in the order of EFI_PCD_TYPE: three limits by width, the full 64
  // bits, then 1 for BOOLEAN. A UINT8 given 256 is refused here, where the cast further down would
  // have made it 0.
  static constexpr std::uint64_t kLimits[] = {0xFF, 0xFFFF, 0xFFFFFFFF, UINT64_MAX, 1};
  if (!value || (t.details.PcdType < std::size(kLimits) && *value > kLimits[t.details.PcdType])) {
    *error = "\"" + std::string(text) + "\" is not a value of a " + PcdTypeText(t.details.PcdType) + " token";
    return EFI_INVALID_PARAMETER;
  }
  switch (t.details.PcdType) {
    case EFI_PCD_TYPE_8:
      return set("Pcd.Set8", pcd->Set8, pcd->Set8Keyed, static_cast<UINT8>(*value));
    case EFI_PCD_TYPE_16:
      return set("Pcd.Set16", pcd->Set16, pcd->Set16Keyed, static_cast<UINT16>(*value));
    case EFI_PCD_TYPE_32:
      return set("Pcd.Set32", pcd->Set32, pcd->Set32Keyed, static_cast<UINT32>(*value));
    case EFI_PCD_TYPE_64:
      return set("Pcd.Set64", pcd->Set64, pcd->Set64Keyed, static_cast<UINT64>(*value));
    case EFI_PCD_TYPE_BOOL:
      return set("Pcd.SetBool", pcd->SetBool, pcd->SetBoolKeyed, static_cast<BOOLEAN>(*value));
    default:
      *error = "the token's type is unknown";
      return EFI_UNSUPPORTED;
  }
}

// pcd [TOKEN] | pcd set TOKEN VALUE
Outcome Pcd(Session& s, std::string_view arguments) {
  const std::vector<std::string> words = Words(arguments);
  const bool setting = !words.empty() && words[0] == "set";
  // "set" needs exactly a token and a value after it; without "set" there may be one word or none.
  // The count is checked before the service is touched.
  if ((setting && words.size() != 3) || (!setting && words.size() > 1)) {
    return std::string("usage: pcd [TOKEN] or pcd set TOKEN VALUE");
  }
  Outcome failure;
  const std::optional<PcdServices> services = FindPcd(s, &failure);
  if (!services) return failure;
  std::vector<PcdToken> tokens;
  // The full walk is made even for a single token, since finding one by name needs the names of
  // them all.
  if (Outcome walked = WalkPcd(*services, &tokens)) return walked;
  if (words.empty()) {
    for (const PcdToken& t : tokens) s.out << PcdLine(*services, t);
    s.out << tokens.size() << " tokens\n";
    return std::nullopt;
  }
  const std::string& wanted = words[setting ? 1 : 0];
  const PcdToken* token = FindToken(tokens, wanted);
  if (token == nullptr) return "no PCD token " + wanted + " (pcd lists them)";
  // The type comes from GetInfo, so a token without details can be neither read nor set.
  if (token->status != EFI_SUCCESS) return "GetInfo of token " + wanted + " answered " + StatusName(token->status);
  if (setting) {
    std::string error;
    const EFI_STATUS status = SetToken(*services, *token, words[2], &error);
    if (!error.empty()) return error;
    if (status != EFI_SUCCESS) return "the service refused the value: " + StatusName(status);
  }
  // After a set this reads the token again through the service, so the line shows what is stored
  // now and not what was typed.
  s.out << PcdLine(*services, *token);
  return std::nullopt;
}

// Declared ahead because Setup reboots through it.
Outcome Reset(Session& s, std::string_view);

// With keys (or without a terminal): the keys pressed on the script's screen, which is printed.
// At a prompt, without keys: the browser in the terminal until its front page is left; a reboot
// a form asked for is done on the way back.
Outcome Setup(Session& s, std::string_view keys) {
  TracePhase phase("setup");
  // The terminal browser is used when no keys are given and the session has one. RunBatch supplies
  // none, so there a bare "setup" falls through, presses nothing and prints the screen.
  if (keys.empty() && s.browse) {
    bool reboot = false;
    {
      BrowserScreen screen(s.machine.GetMachine(), s.machine.Hii());
      s.browse(screen);
      // The wish is copied out because the screen is gone at the end of this block. It has to be:
      // the reboot below replaces the machine whose formsets it refers to.
      reboot = screen.ResetRequested();
    }
    s.screen.reset();  // what the browser changed is read afresh by the next screen
    if (reboot) {
      s.out << "(the form asked for a reboot)\n";
      return Reset(s, "");
    }
    return std::nullopt;
  }
  BrowserScreen& screen = s.Screen();
  std::istringstream words{std::string(keys)};
  for (std::string key; words >> key;) {
    // The first key that is refused ends the command. The keys before it have taken effect and
    // stay so on the kept screen.
    if (screen.Press(key) != EFI_SUCCESS) return "key \"" + key + "\": " + screen.LastError();
  }
  s.out << screen.Text();
  // In this mode the reboot is left to the script, which gets a hint and has to run reset itself.
  if (screen.ResetRequested()) s.out << "(the form asks for a reboot: run reset)\n";
  return std::nullopt;
}

Outcome SleepResume(Session& s, std::string_view) {
  const std::filesystem::path& firmware = s.machine.Options().firmware;
  std::string pcdError;  // a missing database is among the boot's problems already
  ResumeOptions options = s.machine.ResumeSetup(&pcdError);
  // The planned resume faults go into the options, so this has to come before the run.
  s.machine.Faults().ApplyS3(options);
  const SleepResumeReport report = RunSleepResume(firmware, options);
  // The report is printed before the status is judged, so a resume that stopped half-way still
  // shows how far it came.
  s.out << SleepResumeText(report);
  if (report.status != EFI_SUCCESS) {
    return "the resume did not reach the waking vector: " + StatusName(report.status) +
           (report.error.empty() ? std::string() : " (" + report.error + ")");
  }
  return std::nullopt;
}

Outcome Reset(Session& s, std::string_view) {
  s.screen.reset();  // it holds the old machine's formsets
  bool booted = false;
  try {
    booted = s.machine.Reset();
  } catch (const VariableFileError& error) {
    // An unreadable variable file makes the command fail with its reason instead of ending the
    // program through the exception.
    return std::string(error.what()) + "; the file is left as it is (--reset-nv starts clean)";
  }
  if (!booted) {
    // The summary is printed for a failed boot as well; the problems are then joined to the
    // reason, each after a semicolon.
    s.machine.PrintSummary(s.out);
    std::string problems;
    for (const std::string& problem : s.machine.Problems()) problems += "; " + problem;
    return "the reboot did not complete" + problems;
  }
  s.machine.PrintSummary(s.out);
  return std::nullopt;
}

// `trace on [FILTER]` traces into the script's output from here on; `trace off` stops it.
Outcome TraceCommand(Session& s, std::string_view arguments) {
  const auto [mode, filter] = NameAndArguments(arguments);
  if (mode == "on") {
    const std::vector<std::string> images = PlatformImageNames();
    // The filter is checked against the image names first. One unknown item refuses the whole
    // command, and the tracing stays as it was.
    if (const std::vector<std::string> unknown = UnknownTraceItems(filter, images); !unknown.empty()) {
      return UnknownTraceFilterText(unknown, images);
    }
    Trace::Enable(filter, &s.out);
    return std::nullopt;
  }
  // Extra words after "off" do not stop the trace; they lead to the usage message below.
  if (mode == "off" && filter.empty()) {
    Trace::Disable();
    return std::nullopt;
  }
  return "expected \"trace on [FILTER]\" or \"trace off\", got \"trace " + std::string(arguments) + "\"";
}

// `fault KIND ARGUMENT` plans a fault, `fault clear` drops them all, `fault` lists them.
Outcome Fault(Session& s, std::string_view arguments) {
  const auto [kind, given] = NameAndArguments(arguments);
  const std::string_view argument = given;  // a lambda cannot take a structured binding
  FaultPlan& plan = s.machine.Faults();
  std::string refused;
  bool restartCount = false;
  // Reads the argument by the same rules as ReadNumber, hex and octal included. When it returns
  // false the chain of conditions moves on and ends in the usage message, so "fault alloc x" plans
  // nothing.
  auto number = [&](std::size_t* value) {
    const std::string text(argument);
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') return false;
    *value = static_cast<std::size_t>(parsed);
    return true;
  };
  std::size_t value = 0;
  if (kind.empty()) {
    s.out << plan.Text();
    return std::nullopt;
  } else if (kind == "clear" && argument.empty()) {
    plan.Clear();
    restartCount = true;
  } else if (kind == "alloc" && number(&value)) {
    refused = plan.FailAllocation(value);
    // The allocation count starts over, so that N is counted from this command on: "fault alloc 3"
    // means the third allocation from now. Clearing restarts it too; the other kinds leave a count
    // in progress alone.
    restartCount = true;
  } else if (kind == "size" && number(&value)) {
    refused = plan.FailAllocationSize(value);
  } else if (kind == "service" && !argument.empty()) {
    const auto [service, status] = NameAndArguments(argument);
    // The text after the service's name is an optional status. Without one the plan is given
    // std::nullopt.
    refused = plan.FailService(service, status.empty() ? std::nullopt : std::optional(status));
  } else if (kind == "s3" && !argument.empty()) {
    refused = plan.FailS3(argument);
  } else if (kind == "repair" && !argument.empty()) {
    std::string driver(argument);
    // The argument is the whole rest of the line, so a driver name with blanks works with or
    // without quotes. One surrounding pair is removed; the size check keeps a lone quote from
    // counting as both ends.
    if (driver.size() >= 2 && driver.front() == '"' && driver.back() == '"')
      driver = driver.substr(1, driver.size() - 2);
    refused = plan.FailRepair(driver, s.machine.HealthDriverNames());
  } else {
    return "expected fault [alloc N | size BYTES | service NAME [STATUS] | s3 STEP | repair DRIVER | clear], got \"fault " +
           std::string(arguments) + "\"";
  }
  // A refusal from the plan is returned before the machine is armed, so an invalid request does
  // not restart the count.
  if (!refused.empty()) return refused;
  s.machine.ArmFaults(restartCount);
  s.out << plan.Text();
  return std::nullopt;
}

// Declared ahead because the command table names it, while its body looks commands up in that
// table.
Outcome Help(Session& s, std::string_view arguments);

Outcome Exit(Session& s, std::string_view) {
  // This just sets a mark. The loop that runs the commands asks Done() after the command and stops
  // there, with success.
  s.done = true;
  return std::nullopt;
}

// Whether a fault in an image during the command lands back at the command: not for those that
// replace the machine (reset) or run one of their own (s3).
enum class Guard { Contained, Own };

// What the prompt completes in a command's arguments, besides its fixed words.
enum class Complete { Nothing, Handles, Variables, Commands, Files };

// One entry drives the check of a line, its run, the help text and the completion. An entry with
// empty arguments has any argument refused by Refusal before it runs, so a command that begins to
// take some must describe them here.
struct Command {
  std::string_view name;
  std::string_view arguments;  // empty: takes none
  std::string_view help;
  // A plain function pointer, so an entry may also be a lambda, provided that it captures nothing.
  Outcome (*run)(Session&, std::string_view arguments);
  Guard guard = Guard::Contained;
  Complete complete = Complete::Nothing;
  std::string_view words = {};  // options and keywords the prompt completes, blank-separated
};

// The one table of the batch scripts and the prompt: a command is one entry.
const Command kCommands[] = {
    {"images", "",
     "loaded images in dispatch order with the status of their entry (from a volume: why then), each "
     "image's handle, load address, size and debug copy",
     Images},
    {"dh", "[-p PROTOCOL] [-v] [HANDLE] | --dot FILE",
     "handles with their protocols by name (-p: only those with "
     "PROTOCOL; -v: interfaces and open records; --dot: the handles and open records as a Graphviz graph)",
     Handles, Guard::Contained, Complete::Handles, "-p -v --dot"},
    {"drivers", "", "driver-binding handles: version, controllers managed (#D), children made (#C), name, image",
     Drivers},
    {"devices", "", "controllers: parents (#P), drivers (#D), children (#C), name and device path", Devices},
    {"devtree", "[--dot FILE]",
     "the controllers as a tree of parents and the children their drivers made (--dot: "
     "with their drivers, as a Graphviz graph)",
     DeviceTree, Guard::Contained, Complete::Nothing, "--dot"},
    {"connect", "[HANDLE]", "connects the drivers to a controller, recursively (none: every handle)", Connect,
     Guard::Contained, Complete::Handles},
    {"disconnect", "HANDLE", "stops every driver managing the controller", Disconnect, Guard::Contained,
     Complete::Handles},
    {"openinfo", "HANDLE", "each protocol of the handle with who opened it, for what and how", OpenInfo,
     Guard::Contained, Complete::Handles},
    {"dmpstore", "[NAME] [-guid GUID]", "variables: name, GUID, attributes, size, hex and ASCII", DumpStore,
     Guard::Contained, Complete::Variables, "-guid"},
    {"setvar", "NAME [-guid GUID] [-nv] [-bs] [-rt] =HEX",
     "sets a variable (GUID: the global one when left out; "
     "\"=\" alone deletes it)",
     SetVar, Guard::Contained, Complete::Variables, "-guid -nv -bs -rt"},
    {"memmap", "", "the emulated physical memory by kind, and what a sleep keeps of it", MemoryMap},
    {"load", "FILE", "loads an image file and starts it", Load, Guard::Contained, Complete::Files},
    {"unload", "HANDLE", "unloads a started image (through its Unload)", Unload, Guard::Contained, Complete::Handles},
    {"mode", "", "the graphics output's modes and the current one", Mode},
    {"health", "", "every driver's health, by controller and child, with its messages", Health},
    {"forms", "[--passive]",
     "each formset: title, GUID, forms, questions with prompts and current values (opening each runs its driver's "
     "callbacks; --passive reads the registered lists only)",
     Forms, Guard::Contained, Complete::Nothing, "--passive"},
    {"pcd", "[TOKEN] | set TOKEN VALUE",
     "every PCD token (or one, by number or name): number, space, name, type, "
     "size, value; set changes one",
     Pcd, Guard::Contained, Complete::Nothing, "set"},
    {"setup", "[KEYS]",
     "the setup browser: at the prompt without keys in the terminal, and back; with named keys "
     "(Up Down Enter Esc F10 ...) pressed, the screen printed",
     Setup},
    {"screenshot", "FILE.png", "the setup browser as the machine's screen shows it, saved as PNG in this boot's mode",
     [](Session& s, std::string_view file) {
       // Uses the session's screen, so the picture shows the state after the keys of earlier setup
       // commands. The whole argument is the file name, blanks included.
       return file.empty() ? Outcome("name the PNG file") : SaveScreenshot(s.machine.GetMachine(), s.Screen(), file);
     }},
    {"s3", "", "sleep and resume through s3_resume_module: status-code trace and hand-off", SleepResume, Guard::Own},
    {"trace", "on [FILTER]|off", "call trace of the images' service calls (FILTER: images, services)", TraceCommand,
     Guard::Contained, Complete::Nothing, "on off"},
    {"reset", "", "emulated reboot: keeps the non-volatile variables, starts the images again", Reset, Guard::Own},
    {"fault", "[alloc N|size BYTES|service NAME [STATUS]|s3 STEP|repair DRIVER|clear]",
     "plans a fault, kept across reboots and noted in the trace when it fires: the Nth allocation from now, every "
     "one of a size, a service the images call, a step of the resume, a health driver's repair; no argument lists "
     "them",
     Fault},
    {"help", "[COMMAND]", "this list, or one command's use", Help, Guard::Contained, Complete::Commands},
    {"exit", "", "leaves the prompt (in a script: ends it here)", Exit},
};

// The match is exact and depends on case. Null means that there is no such command, which callers
// must check.
const Command* FindCommand(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string Usage(const Command& command) {
  return std::string(command.name) + (command.arguments.empty() ? "" : " " + std::string(command.arguments));
}

Outcome Help(Session& s, std::string_view arguments) {
  if (arguments.empty()) {
    s.out << BatchHelp();
    return std::nullopt;
  }
  const Command* command = FindCommand(arguments);
  if (command == nullptr) return "no command \"" + std::string(arguments) + "\" (help lists them)";
  s.out << "usage: " << Usage(*command) << "\n  " << command->help << "\n";
  return std::nullopt;
}

}  // namespace
std::vector<ScriptCommand> SplitScript(std::string_view script) {
  std::vector<ScriptCommand> commands;
  std::size_t lineNumber = 0;
  while (!script.empty()) {
    lineNumber++;
    const std::size_t end = script.find('\n');
    std::string_view line = script.substr(0, end);
    // The rest of the script is taken before the line is cut, and a last line without a line end
    // leaves it empty, which ends the loop.
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    // The comment goes first, so a semicolon inside it starts no command. There is no quoting: a
    // "#" within an argument cuts the line as well.
    line = line.substr(0, line.find('#'));
    while (!line.empty()) {
      const std::size_t semicolon = line.find(';');
      const std::string_view text = Trim(line.substr(0, semicolon));
      // Empty pieces, as in "dh;;pcd" or after a closing semicolon, are dropped.
      if (!text.empty()) commands.push_back({std::string(text), lineNumber});
      line = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
    }
  }
  return commands;
}

std::string BatchHelp() {
  std::size_t width = 0;
  // The longest usage sets the column, so the help texts line up whatever is added to the table.
  for (const Command& command : kCommands) width = std::max(width, Usage(command).size());
  std::ostringstream out;
  for (const Command& command : kCommands) {
    out << "  " << std::left << std::setw(static_cast<int>(width + 2)) << Usage(command) << command.help << "\n";
  }
  return out.str();
}

namespace {

// A command the table does not know, or arguments to one that takes none: the reason.
std::optional<std::string> Refusal(std::string_view text) {
  // Checks what can be known without running: the name, and whether arguments are allowed at all.
  // Whether the arguments make sense is found out by the command itself.
  const auto [name, arguments] = NameAndArguments(text);
  const Command* known = FindCommand(name);
  if (known == nullptr) return "unknown command \"" + std::string(name) + "\"";
  if (known->arguments.empty() && !arguments.empty()) {
    return std::string(name) + " takes no arguments (got \"" + std::string(arguments) + "\")";
  }
  return std::nullopt;
}

}  // namespace

// Goes through the whole script before its first command runs, so a mistyped name in the last line
// does not leave the machine half-way. The answer is 2 for a refused script and 0 for an accepted
// one.
int CheckScript(const std::vector<ScriptCommand>& commands, std::ostream& err) {
  for (const ScriptCommand& command : commands) {
    if (const std::optional<std::string> refused = Refusal(command.text)) {
      err << "zema: line " << command.line << ": " << *refused << "; nothing was run";
      // This relies on the wording in Refusal: an unknown name gets the list of commands, a
      // superfluous argument does not. Changing that text changes this choice.
      if (refused->starts_with("unknown")) {
        err << ". Commands:\n" << BatchHelp();
      } else {
        err << "\n";
      }
      return 2;
    }
  }
  return 0;
}

// Holds the session that all commands of one runner share: the machine, the output, the kept
// screen and the done mark.
struct CommandRunner::State {
  Session session;
};

CommandRunner::CommandRunner(BootedPlatform& machine, std::ostream& out, std::function<int(BrowserScreen&)> browse)
    : state_(new State{Session{machine, out, std::nullopt, std::move(browse)}}) {}

CommandRunner::~CommandRunner() = default;

bool CommandRunner::Done() const { return state_->session.done; }

std::optional<std::string> CommandRunner::Run(std::string_view text, std::ostream& err) {
  Session& session = state_->session;
  BootedPlatform& machine = session.machine;
  // Checked here as well, since a caller may run a single line that has not been through
  // CheckScript. It also makes the lookup below certain to succeed.
  if (std::optional<std::string> refused = Refusal(text)) return refused;
  const auto [name, arguments] = NameAndArguments(text);
  // These three values are taken before the command runs. Afterwards they tell whether it rebooted
  // the machine, which leftovers are new and whether a write to the variable file failed
  // meanwhile.
  const unsigned boots = machine.BootCount();
  const std::size_t leftovers = machine.GetMachine().Images().UnloadLeftovers().size();
  const std::uint64_t failedWrites = machine.GetMachine().Variables().FileWriteFailures();
  const Command& run = *FindCommand(name);
  const std::string_view given = arguments;
  Outcome failure;
  // A command with Guard::Own is called directly and counts as returned. The others run inside
  // RunContained, which says how the run ended, since an image may have cut it short.
  const GuardEnd end = run.guard == Guard::Own
                           ? (failure = run.run(session, given), GuardEnd::Returned)
                           : machine.GetMachine().RunContained([&] { failure = run.run(session, given); });
  // An image the command unloaded left something of itself installed: said, and taken away.
  const auto& left = machine.GetMachine().Images().UnloadLeftovers();
  // After a reboot the old position no longer fits the new machine's list, so the leftovers are
  // reported only if the boot count is unchanged. Reporting starts at the old size, which skips
  // those of earlier commands.
  if (machine.BootCount() == boots) {
    for (std::size_t i = leftovers; i < left.size(); ++i) err << "zema: " << left[i] << "\n";
  }
  if (end == GuardEnd::Reset) {
    // An image reset the system: the machine boots again, as a real one would.
    session.out << "(an image reset the system: booting again)\n";
    // The outcome of the boot takes the place of the command's own, which did not get to finish.
    failure = Reset(session, "");
  } else if (end == GuardEnd::Faulted) {
    // The command's frames were left behind: the setup screen may hold a half-made state.
    session.screen.reset();
    failure = "an image faulted: " + machine.GetMachine().LastImageFault();
  }
  // A change the variable file did not take is lost at the next boot: the command did not do
  // what it was asked. A reset makes a new store, whose count starts from nothing.
  const VariableStore& variables = machine.GetMachine().Variables();
  // The failure count is compared with the one before the command, or with 0 after a reboot. If it
  // stood at 2 and is now 3, an otherwise successful command fails. A reason already set is kept.
  if (!failure && variables.FileWriteFailures() != (machine.BootCount() == boots ? failedWrites : 0)) {
    failure = "a change was not kept: the variable file could not be written (" + variables.LastFileError() + ")";
  }
  return failure;
}

// Takes the line up to the word being typed and the part of that word already there. With nothing
// before the word it offers command names; otherwise the command's fixed words, then whatever its
// table entry asks for.
std::vector<std::string> CommandRunner::Completions(std::string_view before, std::string_view word) {
  std::vector<std::string> found;
  const auto offer = [&](std::string_view candidate) {
    // A candidate must begin with the typed part and is taken once, so a variable name found under
    // two GUIDs appears a single time.
    if (candidate.starts_with(word) && std::find(found.begin(), found.end(), candidate) == found.end()) {
      found.emplace_back(candidate);
    }
  };
  const std::string_view line = Trim(before);
  if (line.empty()) {
    for (const Command& command : kCommands) offer(command.name);
    return found;
  }
  const Command* command = FindCommand(NameAndArguments(line).first);
  if (command == nullptr) return found;
  for (const std::string& fixed : Words(command->words)) offer(fixed);
  Session& session = state_->session;
  Machine& machine = session.machine.GetMachine();
  switch (command->complete) {
    case Complete::Handles:
      for (EFI_HANDLE handle : machine.Protocols().Handles()) {
        // Handles are offered by their numbers, as text, so that typing "1" keeps 1, 10 and 12.
        offer(std::to_string(HandleNumber(handle).value_or(0)));
      }
      break;
    case Complete::Variables:
      // The walk runs in the store itself, not in an image: no guard is needed.
      EachVariable(session, [&](CHAR16* name, EFI_GUID&) -> Outcome {
        offer(Utf8(name));
        return std::nullopt;
      });
      break;
    case Complete::Commands:
      for (const Command& other : kCommands) offer(other.name);
      break;
    // File names are not looked up here; CompletesFiles tells the caller when they are wanted.
    case Complete::Files:
    case Complete::Nothing:
      break;
  }
  return found;
}

bool CommandRunner::CompletesFiles(std::string_view before) {
  const Command* command = FindCommand(NameAndArguments(Trim(before)).first);
  // A blank line has an empty name, which matches no command and gives false.
  return command != nullptr && command->complete == Complete::Files;
}

// Returns 0 when the script ran to its end or to an exit, 1 when a command failed, and 2 when the
// check refused the script before anything ran. The first failure stops the commands after it.
int RunBatch(BootedPlatform& machine, std::string_view script, std::ostream& out, std::ostream& err) {
  const std::vector<ScriptCommand> commands = SplitScript(script);
  if (const int refused = CheckScript(commands, err); refused != 0) return refused;
  CommandRunner runner(machine, out);
  for (const ScriptCommand& command : commands) {
    out << "> " << command.text << "\n";
    if (const std::optional<std::string> failure = runner.Run(command.text, err)) {
      // Output and errors may go to the same place, so the output is flushed first and the message
      // appears after the text of the command it is about.
      out.flush();
      err << "zema: command \"" << command.text << "\" (line " << command.line << ") failed: " << *failure << "\n";
      return 1;
    }
    if (runner.Done()) break;
  }
  return 0;
}

}  // namespace zema
