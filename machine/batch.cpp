// The batch commands: each a routine of one dispatch table.
#include "machine/batch.h"

#include <algorithm>
#include <cctype>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>

#include "emulator/device_path_services.h"
#include "emulator/formset_walk.h"
#include "emulator/guid.h"
#include "emulator/guid_names.h"
#include "emulator/hii_platform.h"
#include "emulator/ifr_parser.h"
#include "emulator/machine.h"
#include "emulator/service_shim.h"
#include "emulator/setup_browser.h"
#include "emulator/sleep_resume.h"
#include "emulator/status_names.h"
#include "emulator/trace.h"
#include "emulator/trace_names.h"
#include "machine/platform.h"
#include "machine/setup_screen.h"
#include "support/uefi/pcd.h"
#include "support/uefi/uefi.h"

namespace zema {
namespace {

// Offset, hex bytes and printable ASCII, 16 bytes a line.
void HexDump(std::ostream& out, const std::uint8_t* data, std::size_t size, const char* indent) {
  for (std::size_t at = 0; at < size; at += 16) {
    const std::size_t count = std::min<std::size_t>(16, size - at);
    std::string hex;
    std::string ascii;
    for (std::size_t i = 0; i < 16; i++) {
      hex += i < count ? Format("%02X ", data[at + i]) : std::string("   ");
      if (i < count) {
        ascii.push_back(std::isprint(data[at + i]) != 0 ? static_cast<char>(data[at + i]) : '.');
      }
    }
    out << indent << Format("%04zX: ", at) << hex << "*" << ascii << "*\n";
  }
}

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::pair<std::string_view, std::string_view> NameAndArguments(std::string_view text) {
  const std::size_t space = text.find_first_of(" \t");
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), Trim(text.substr(space))};
}

struct Session {
  BootedMachine& machine;
  std::ostream& out;
  // One screen across the script's setup commands; a reboot starts a new one.
  std::optional<SetupScreen> screen;
};

// A command's failure: the reason, or nothing when it succeeded.
using Outcome = std::optional<std::string>;
using CommandRun = Outcome (*)(Session&, std::string_view arguments);

Outcome Images(Session& s, std::string_view) {
  for (const BootedImage& image : s.machine.Images()) {
    s.out << std::left << std::setw(30) << image.file << image.Result();
    // An image whose entry returned may fault later, in a protocol member or a callback.
    const std::string* fault = image.handle != nullptr ? s.machine.GetMachine().Images().Fault(image.handle) : nullptr;
    if (fault != nullptr && image.status) s.out << "; faulted later: " << fault->substr(0, fault->find('\n'));
    s.out << "\n";
    // Booted from a volume: the order is the dispatcher's, and this is why it ran then.
    if (!image.why.empty()) s.out << "  dispatched: " << image.why << "\n";
  }
  return std::nullopt;
}

Outcome Handles(Session& s, std::string_view) {
  Machine& machine = s.machine.GetMachine();
  EFI_BOOT_SERVICES* bs = machine.BootServices();
  std::size_t number = 0;
  for (EFI_HANDLE handle : machine.Protocols().Handles()) {
    number++;
    EFI_GUID** guids = nullptr;
    UINTN count = 0;
    if (bs->ProtocolsPerHandle(handle, &guids, &count) != EFI_SUCCESS) {
      continue;
    }
    const std::optional<std::string> name = s.machine.HandleName(handle);
    s.out << "handle " << number << (name ? " (" + *name + ")" : std::string()) << "\n";
    for (UINTN i = 0; i < count; i++) {
      s.out << "  " << ProtocolText(*guids[i]);
      if (SameGuid(*guids[i], EFI_DEVICE_PATH_PROTOCOL_GUID)) {
        const auto* path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
            machine.Protocols().InterfaceOf(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
        const std::optional<std::u16string> text = DevicePathText(path);
        s.out << "  " << (text ? Utf8(*text) : std::string("(malformed path)"));
      }
      s.out << "\n";
    }
    bs->FreePool(guids);
  }
  return std::nullopt;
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
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if ((attributes & bit) != 0) {
      text += (text.empty() ? "" : "+") + std::string(name);
    }
  }
  return text.empty() ? "none" : text;
}

Outcome DumpStore(Session& s, std::string_view) {
  EFI_RUNTIME_SERVICES* rt = s.machine.GetMachine().RuntimeServices();
  std::vector<CHAR16> name(64, 0);
  EFI_GUID guid{};
  std::size_t count = 0;
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = rt->GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      name.resize(size / sizeof(CHAR16) + 1, 0);
      status = rt->GetNextVariableName(&size, name.data(), &guid);
    }
    if (status == EFI_NOT_FOUND) {
      break;
    }
    if (status != EFI_SUCCESS) {
      return "GetNextVariableName answered " + StatusName(status);
    }
    UINT32 attributes = 0;
    UINTN dataSize = 0;
    std::vector<std::uint8_t> data;
    status = rt->GetVariable(name.data(), &guid, &attributes, &dataSize, nullptr);
    if (status == EFI_BUFFER_TOO_SMALL) {
      data.resize(dataSize);
      status = rt->GetVariable(name.data(), &guid, &attributes, &dataSize, data.data());
    }
    if (status != EFI_SUCCESS) {
      return "GetVariable of " + Utf8(name.data()) + " answered " + StatusName(status);
    }
    s.out << Utf8(name.data()) << "  " << GuidText(guid) << "  " << AttributeText(attributes) << "  " << dataSize
          << " bytes\n";
    HexDump(s.out, data.data(), data.size(), "  ");
    count++;
  }
  s.out << count << " variables\n";
  return std::nullopt;
}

// The kind of a form line, for the statements `forms` lists.
const char* StatementKind(std::uint8_t opcode) {
  static constexpr std::pair<std::uint8_t, const char*> kKinds[] = {
      {EFI_IFR_SUBTITLE_OP, "subtitle"}, {EFI_IFR_TEXT_OP, "text"},         {EFI_IFR_REF_OP, "ref"},
      {EFI_IFR_ONE_OF_OP, "one-of"},     {EFI_IFR_CHECKBOX_OP, "checkbox"}, {EFI_IFR_NUMERIC_OP, "numeric"},
      {EFI_IFR_STRING_OP, "string"},     {EFI_IFR_ACTION_OP, "action"},     {EFI_IFR_PASSWORD_OP, "password"},
      {EFI_IFR_ORDERED_LIST_OP, "ordered-list"}, {EFI_IFR_RESET_BUTTON_OP, "reset-button"},
  };
  for (const auto& [op, kind] : kKinds) {
    if (op == opcode) return kind;
  }
  return nullptr;
}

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
  if (list == nullptr || entry.package >= list->packages.size()) {
    *error = "its package list is gone";
    return false;
  }
  if (!ReadStringTables(*list, tables, error) || !ParseFormsPackage(list->packages[entry.package], &sets, error)) {
    return false;
  }
  if (entry.index >= sets.size()) {
    *error = "the formset is gone from its package";
    return false;
  }
  *set = sets[entry.index];
  return true;
}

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
  StringTables tables;
  WalkFormSets(hii.Database(), hii.Database().Handles(),
               {.list =
                    [&](EFI_HII_HANDLE, const HiiPackageList& list) {
                      std::string error;
                      if (ReadStringTables(list, &tables, &error)) return true;
                      s.out << "package list " << GuidText(list.guid) << ": strings unreadable: " << error << "\n";
                      return false;
                    },
                .formSet =
                    [&](FormSetAt& at) {
                      listed.push_back({at.list, at.package, at.index, at.Set().guid, TextOf(tables, at.Set().title)});
                      return false;
                    },
                .unreadable =
                    [&](EFI_HII_HANDLE handle, const std::string& error) {
                      s.out << "package list " << GuidText(hii.Database().Find(handle)->guid)
                            << ": forms unreadable: " << error << "\n";
                    }});
  SetupBrowser browser(s.machine.GetMachine(), hii);
  for (const ListedFormSet& entry : listed) {
    std::string unavailable = passive ? "passive" : "";
    if (!passive && browser.OpenFormSet(entry.list, entry.guid) != EFI_SUCCESS) unavailable = browser.LastError();
    IfrFormSet set;
    StringTables tables;
    std::string error;
    if (!ReadFormSet(hii, entry, &set, &tables, &error)) {
      s.out << "formset \"" << Utf8(entry.title) << "\"  " << GuidText(entry.guid) << ": unreadable: " << error
            << "\n";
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
  static constexpr const char* kNames[] = {"UINT8", "UINT16", "UINT32", "UINT64", "BOOLEAN", "POINTER"};
  return type < std::size(kNames) ? kNames[type] : "unknown";
}

// The walks of a misbehaving service must still end.
constexpr std::size_t kMaxWalk = 1 << 16;

// A PCD member of the real image, default space (guid null) or keyed, traced as every call into
// an image is: "into pcd_driver  Pcd.Get32Keyed(Guid=..., TokenNumber=40) -> 800".
template <TraceKind Kind, typename Plain, typename Keyed>
auto PcdCall(const char* name, const EFI_GUID* guid, UINTN token, Plain plain, Keyed keyed) {
  auto describe = [&](TraceArgs& a) {
    if (guid != nullptr) a.In("Guid", TraceKind::Guid, guid);
    a.In("TokenNumber", TraceKind::Number, token);
  };
  if (guid == nullptr) return CallInto<Kind>(name, describe, plain, token);
  const std::string keyedName = std::string(name) + "Keyed";
  return CallInto<Kind>(keyedName.c_str(), describe, keyed, guid, token);
}

Outcome Pcd(Session& s, std::string_view) {
  EFI_BOOT_SERVICES* bs = s.machine.GetMachine().BootServices();
  PCD_SERVICE_PROTOCOL* pcd = nullptr;
  PCD_SERVICE_INFO_PROTOCOL* info = nullptr;
  if (bs->LocateProtocol(&PCD_SERVICE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&pcd)) != EFI_SUCCESS ||
      bs->LocateProtocol(&PCD_SERVICE_INFO_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&info)) != EFI_SUCCESS) {
    return std::string("the PCD service is not installed (did pcd_driver.efi start? see `images`)");
  }
  // The token spaces: the default one (null) first, then each the service names.
  std::vector<const EFI_GUID*> spaces = {nullptr};
  const EFI_GUID* space = nullptr;
  auto nextSpace = [&] {
    return CallInto(
        "Pcd.GetNextTokenSpace", [&](TraceArgs& a) { a.Out("Guid", TraceKind::Guid, &space); }, pcd->GetNextTokenSpace,
        &space);
  };
  while (spaces.size() < kMaxWalk && nextSpace() == EFI_SUCCESS && space != nullptr) {
    spaces.push_back(space);
  }
  std::size_t count = 0;
  for (const EFI_GUID* guid : spaces) {
    UINTN token = 0;
    auto nextToken = [&] {
      return CallInto(
          "Pcd.GetNextToken",
          [&](TraceArgs& a) { a.In("Guid", TraceKind::Guid, guid).InOut("TokenNumber", TraceKind::Number, &token); },
          pcd->GetNextToken, guid, &token);
    };
    for (std::size_t walked = 0; nextToken() == EFI_SUCCESS && token != 0; walked++) {
      if (walked == kMaxWalk) return std::string("the token walk does not end");
      // The line is written whole once its calls are done: a trace line of those calls then
      // stands on its own line, not inside this one.
      std::ostringstream line;
      EFI_PCD_INFO details{};
      auto describe = [&](TraceArgs& a) {
        a.In("Guid", TraceKind::Guid, guid).In("TokenNumber", TraceKind::Number, token);
      };
      const EFI_STATUS status = guid == nullptr
                                    ? CallInto("PcdInfo.GetInfo", describe, info->GetInfo, token, &details)
                                    : CallInto("PcdInfo.GetInfoKeyed", describe, info->GetInfoKeyed, guid, token, &details);
      line << Format("%-8llu ", static_cast<unsigned long long>(token))
            << (guid == nullptr ? std::string("(default space)") : GuidText(*guid)) << "  ";
      if (status != EFI_SUCCESS) {
        line << "GetInfo answered " << StatusName(status) << "\n";
        s.out << line.str();
        count++;
        continue;
      }
      line << (details.PcdName != nullptr ? reinterpret_cast<const char*>(details.PcdName) : "(unnamed)") << "  "
            << PcdTypeText(details.PcdType) << "  size " << details.PcdSize << "  value ";
      std::uint64_t value = 0;
      constexpr TraceKind kNumber = TraceKind::Number;
      switch (details.PcdType) {
        case EFI_PCD_TYPE_8: value = PcdCall<kNumber>("Pcd.Get8", guid, token, pcd->Get8, pcd->Get8Keyed); break;
        case EFI_PCD_TYPE_16: value = PcdCall<kNumber>("Pcd.Get16", guid, token, pcd->Get16, pcd->Get16Keyed); break;
        case EFI_PCD_TYPE_32: value = PcdCall<kNumber>("Pcd.Get32", guid, token, pcd->Get32, pcd->Get32Keyed); break;
        case EFI_PCD_TYPE_64: value = PcdCall<kNumber>("Pcd.Get64", guid, token, pcd->Get64, pcd->Get64Keyed); break;
        case EFI_PCD_TYPE_BOOL:
          value = PcdCall<TraceKind::Flag>("Pcd.GetBool", guid, token, pcd->GetBool, pcd->GetBoolKeyed);
          break;
        default: break;
      }
      if (details.PcdType == EFI_PCD_TYPE_PTR) {
        const auto* bytes = static_cast<const std::uint8_t*>(
            PcdCall<TraceKind::Pointer>("Pcd.GetPtr", guid, token, pcd->GetPtr, pcd->GetPtrKeyed));
        const UINTN size = PcdCall<kNumber>("Pcd.GetSize", guid, token, pcd->GetSize, pcd->GetSizeKeyed);
        line << (bytes == nullptr ? "(none)\n" : "\n");
        if (bytes != nullptr) HexDump(line, bytes, size, "  ");
      } else {
        line << value << Format(" (0x%llX)", static_cast<unsigned long long>(value)) << "\n";
      }
      s.out << line.str();
      count++;
    }
  }
  s.out << count << " tokens\n";
  return std::nullopt;
}

Outcome Setup(Session& s, std::string_view keys) {
  if (!s.screen) s.screen.emplace(s.machine.GetMachine(), s.machine.Hii());
  std::istringstream words{std::string(keys)};
  for (std::string key; words >> key;) {
    if (s.screen->Press(key) != EFI_SUCCESS) return "key \"" + key + "\": " + s.screen->LastError();
  }
  s.out << s.screen->Text();
  if (s.screen->ResetRequested()) s.out << "(the form asks for a reboot: run reset)\n";
  return std::nullopt;
}

Outcome SleepResume(Session& s, std::string_view) {
  const std::filesystem::path& firmware = s.machine.Options().firmware;
  std::string pcdError;  // a missing database is among the boot's problems already
  ResumeOptions options = PlatformResumeOptions(firmware, &pcdError);
  options.watchdogSeconds = s.machine.Options().watchdogSeconds;
  const SleepResumeReport report = RunSleepResume(firmware, options);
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
    return std::string(error.what()) + "; the file is left as it is (--reset-nv starts clean)";
  }
  if (!booted) {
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
    if (const std::vector<std::string> unknown = UnknownTraceItems(filter, images); !unknown.empty()) {
      return UnknownTraceFilterText(unknown, images);
    }
    Trace::Enable(filter, &s.out);
    return std::nullopt;
  }
  if (mode == "off" && filter.empty()) {
    Trace::Disable();
    return std::nullopt;
  }
  return "expected \"trace on [FILTER]\" or \"trace off\", got \"trace " + std::string(arguments) + "\"";
}

Outcome Help(Session& s, std::string_view) {
  s.out << BatchHelp();
  return std::nullopt;
}

// Whether a fault in an image during the command lands back at the command: not for those that
// replace the machine (reset) or run one of their own (s3).
enum class Guard { Contained, Own };

struct Command {
  std::string_view name;
  std::string_view arguments;  // empty: takes none
  std::string_view help;
  CommandRun run;
  Guard guard = Guard::Contained;
};

const Command kCommands[] = {
    {"images", "", "loaded images in dispatch order with the status of their entry (from a volume: why then)",
     Images},
    {"dh", "", "handles with their protocols by name", Handles},
    {"dmpstore", "", "variables: name, GUID, attributes, size, hex and ASCII", DumpStore},
    {"forms", "[--passive]",
     "each formset: title, GUID, forms, questions with prompts and current values (opening each runs its driver's "
     "callbacks; --passive reads the registered lists only)",
     Forms},
    {"pcd", "", "every PCD token: number, space, name, type, size, value", Pcd},
    {"setup", "KEYS", "drives the setup browser with named keys (Up Down Enter Esc F10 ...), prints the screen", Setup},
    {"s3", "", "sleep and resume through s3_resume_module: status-code trace and hand-off", SleepResume, Guard::Own},
    {"trace", "on [FILTER]|off", "call trace of the images' service calls (FILTER: images, services)", TraceCommand},
    {"reset", "", "emulated reboot: keeps the non-volatile variables, starts the images again", Reset, Guard::Own},
    {"help", "", "this list", Help},
};

const Command* FindCommand(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

std::vector<ScriptCommand> SplitScript(std::string_view script) {
  std::vector<ScriptCommand> commands;
  std::size_t lineNumber = 0;
  while (!script.empty()) {
    lineNumber++;
    const std::size_t end = script.find('\n');
    std::string_view line = script.substr(0, end);
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    line = line.substr(0, line.find('#'));
    while (!line.empty()) {
      const std::size_t semicolon = line.find(';');
      const std::string_view text = Trim(line.substr(0, semicolon));
      if (!text.empty()) commands.push_back({std::string(text), lineNumber});
      line = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
    }
  }
  return commands;
}

std::string BatchHelp() {
  auto usage = [](const Command& command) {
    return std::string(command.name) + (command.arguments.empty() ? "" : " " + std::string(command.arguments));
  };
  std::size_t width = 0;
  for (const Command& command : kCommands) width = std::max(width, usage(command).size());
  std::ostringstream out;
  for (const Command& command : kCommands) {
    out << "  " << std::left << std::setw(static_cast<int>(width + 2)) << usage(command) << command.help << "\n";
  }
  return out.str();
}

int CheckScript(const std::vector<ScriptCommand>& commands, std::ostream& err) {
  for (const ScriptCommand& command : commands) {
    const auto [name, arguments] = NameAndArguments(command.text);
    const Command* known = FindCommand(name);
    if (known == nullptr) {
      err << "zema: line " << command.line << ": unknown command \"" << name << "\"; nothing was run. Commands:\n"
          << BatchHelp();
      return 2;
    }
    if (known->arguments.empty() && !arguments.empty()) {
      err << "zema: line " << command.line << ": " << name << " takes no arguments (got \"" << arguments
          << "\"); nothing was run\n";
      return 2;
    }
  }
  return 0;
}

int RunBatch(BootedMachine& machine, std::string_view script, std::ostream& out, std::ostream& err) {
  const std::vector<ScriptCommand> commands = SplitScript(script);
  if (const int refused = CheckScript(commands, err); refused != 0) return refused;
  Session session{machine, out};
  for (const ScriptCommand& command : commands) {
    const auto [name, arguments] = NameAndArguments(command.text);
    out << "> " << command.text << "\n";
    const unsigned boots = machine.BootCount();
    const std::size_t leftovers = machine.GetMachine().Images().UnloadLeftovers().size();
    const std::uint64_t failedWrites = machine.GetMachine().Variables().FileWriteFailures();
    const Command& run = *FindCommand(name);
    const std::string_view given = arguments;
    Outcome failure;
    const GuardEnd end = run.guard == Guard::Own
                             ? (failure = run.run(session, given), GuardEnd::Returned)
                             : machine.GetMachine().RunContained([&] { failure = run.run(session, given); });
    // An image the command unloaded left something of itself installed: said, and taken away.
    const auto& left = machine.GetMachine().Images().UnloadLeftovers();
    if (machine.BootCount() == boots) {
      for (std::size_t i = leftovers; i < left.size(); ++i) err << "zema: " << left[i] << "\n";
    }
    if (end == GuardEnd::Reset) {
      // An image reset the system: the machine boots again, as a real one would.
      out << "(an image reset the system: booting again)\n";
      failure = Reset(session, "");
    } else if (end == GuardEnd::Faulted) {
      // The command's frames were left behind: the setup screen may hold a half-made state.
      session.screen.reset();
      failure = "an image faulted: " + machine.GetMachine().LastImageFault();
    }
    // A change the variable file did not take is lost at the next boot: the command did not do
    // what it was asked. A reset makes a new store, whose count starts from nothing.
    const VariableStore& variables = machine.GetMachine().Variables();
    if (!failure && variables.FileWriteFailures() != (machine.BootCount() == boots ? failedWrites : 0)) {
      failure = "a change was not kept: the variable file could not be written (" + variables.LastFileError() + ")";
    }
    if (failure) {
      out.flush();
      err << "zema: command \"" << command.text << "\" (line " << command.line << ") failed: " << *failure << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace zema
