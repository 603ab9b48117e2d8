// The views and changes of the handle database, read through the boot services as a shell reads
// them: handles and protocols, drivers, devices and their tree, open records, connect and
// disconnect, images loaded and unloaded.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>

#include "emulator/base/guid.h"
#include "emulator/base/guid_names.h"
#include "emulator/base/status_names.h"
#include "emulator/base/text_format.h"
#include "emulator/base/utf.h"
#include "emulator/core/device_path_services.h"
#include "emulator/core/machine.h"
#include "emulator/core/protocol_db.h"
#include "emulator/core/service_shim.h"
#include "emulator/hii/browser_core.h"
#include "machine/commands.h"
#include "machine/dot_graph.h"
#include "machine/platform.h"
#include "support/uefi/uefi.h"

namespace zema {

// Any run of whitespace separates words, so blanks at the ends give no empty words and empty text
// gives an empty list. There is no quoting: a name with a blank in it comes out as two words.
std::vector<std::string> Words(std::string_view text) {
  // The braces matter: with parentheses this line would declare a function named `in` instead of a
  // stream.
  std::istringstream in{std::string(text)};
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The way from typed text to a handle for dh, connect, disconnect, openinfo and unload. *error is
// written only on failure, so callers return it as the command's reason when the result is empty.
std::optional<EFI_HANDLE> ReadHandle(Session& s, std::string_view text, std::string* error) {
  std::string_view digits = text;
  // At most one letter is dropped: "h12" and "H12" both leave "12", while "hh12" keeps a letter
  // and is refused below.
  if (!digits.empty() && (digits.front() == 'h' || digits.front() == 'H')) digits.remove_prefix(1);
  std::uint64_t number = 0;
  // Eighteen digits stay below 10^18, well inside 64 bits, so the sum below cannot overflow. The
  // test for empty is needed for a lone "h", because all_of holds for an empty range.
  const bool numeric = !digits.empty() && digits.size() <= 18 &&
                       std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    // For "12" the number goes from 0 to 1, then 1 * 10 + 2 = 12.
    for (char c : digits) number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!numeric) {
    *error = "\"" + std::string(text) + "\" is not a handle number (as dh shows them: 12 or h12)";
    return std::nullopt;
  }
  const EFI_HANDLE handle = s.machine.GetMachine().Protocols().HandleOfNumber(number);
  if (handle == nullptr) {
    *error = "there is no handle " + std::string(text) + " in this boot (dh lists them)";
    return std::nullopt;
  }
  return handle;
}

// The text that ReadHandle takes back: "h12" here can be typed as an argument. A handle without a
// number gives "h?", which ReadHandle refuses.
std::string HandleText(EFI_HANDLE handle) {
  const std::optional<std::uint64_t> number = HandleNumber(handle);
  return number ? Format("h%llu", static_cast<unsigned long long>(*number)) : std::string("h?");
}

// The platform's own name wins, then the name of the image mapped for the handle, and otherwise
// the number stands alone. It looks the handle up at the time of the call, so a label needed after
// a handle may vanish must be made before.
std::string HandleLabel(Session& s, EFI_HANDLE handle) {
  const std::string label = HandleText(handle);
  if (const std::optional<std::string> name = s.machine.HandleName(handle)) return label + " (" + *name + ")";
  if (const PeImage* image = s.machine.GetMachine().Images().Mapped(handle)) {
    return label + " (image " + image->Name() + ")";
  }
  return label;
}

namespace {

EFI_BOOT_SERVICES* Services(Session& s) { return s.machine.GetMachine().BootServices(); }

// The cast is unchecked: T has to be the structure that the protocol's GUID stands for. It asks
// the database directly instead of calling HandleProtocol or OpenProtocol.
template <typename T>
T* InterfaceOn(Session& s, EFI_HANDLE handle, const EFI_GUID& protocol) {
  return static_cast<T*>(s.machine.GetMachine().Protocols().InterfaceOf(handle, protocol));
}

// Copies the GUIDs out so that the service's buffer can be freed here and callers own plain
// values. A handle the service refuses gives an empty list, which the views treat as having no
// protocols.
std::vector<EFI_GUID> ProtocolsOn(Session& s, EFI_HANDLE handle) {
  EFI_GUID** guids = nullptr;
  UINTN count = 0;
  std::vector<EFI_GUID> protocols;
  if (Services(s)->ProtocolsPerHandle(handle, &guids, &count) != EFI_SUCCESS) return protocols;
  for (UINTN i = 0; i < count; i++) protocols.push_back(*guids[i]);
  // Frees the array of pointers only; the GUIDs it points to are not the caller's.
  Services(s)->FreePool(guids);
  return protocols;
}

// One open record of the database: which protocol of which handle, opened how by whom.
struct OpenRecord {
  EFI_HANDLE handle;
  EFI_GUID protocol;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY entry;
};

// An entry from the service says who opened and for which controller, but not what was opened, so
// the handle and the protocol are stored next to it.
std::vector<OpenRecord> OpensOf(Session& s, EFI_HANDLE handle) {
  std::vector<OpenRecord> records;
  // The GUID is a copy for this turn because the service takes a non-const pointer to it.
  for (EFI_GUID protocol : ProtocolsOn(s, handle)) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    // One protocol that cannot be queried is left out; the handle's other protocols are still
    // read.
    if (Services(s)->OpenProtocolInformation(handle, &protocol, &entries, &count) != EFI_SUCCESS) continue;
    for (UINTN i = 0; i < count; i++) records.push_back({handle, protocol, entries[i]});
    Services(s)->FreePool(entries);
  }
  return records;
}

// Walks the whole database with a service call for each protocol of each handle, so
// ReadDriverModel calls it once and the views then work from the maps.
std::vector<OpenRecord> AllOpens(Session& s) {
  std::vector<OpenRecord> records;
  for (EFI_HANDLE handle : s.machine.GetMachine().Protocols().Handles()) {
    const std::vector<OpenRecord> some = OpensOf(s, handle);
    records.insert(records.end(), some.begin(), some.end());
  }
  return records;
}

// Gives for example "by h5 for h11  BY_CHILD_CONTROLLER  count 1". The "for" part is left out when
// the record has no controller, and a missing agent is written as NULL.
std::string OpenText(Session& s, const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY& entry) {
  std::string text = "by " + (entry.AgentHandle != nullptr ? HandleLabel(s, entry.AgentHandle) : std::string("NULL"));
  if (entry.ControllerHandle != nullptr) text += " for " + HandleLabel(s, entry.ControllerHandle);
  return text + "  " + OpenAttributesText(entry.Attributes) + Format("  count %u", entry.OpenCount);
}

// Empty means the handle has no device path, while a path that cannot be turned into text says so,
// which keeps the two cases apart in the output.
std::string PathText(Session& s, EFI_HANDLE handle) {
  const auto* path = InterfaceOn<const EFI_DEVICE_PATH_PROTOCOL>(s, handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
  if (path == nullptr) return {};
  const std::optional<std::u16string> text = DevicePathText(path);
  return text ? Utf8(*text) : std::string("(malformed path)");
}

// A protocol named as dh shows it (EFI_DEVICE_PATH_PROTOCOL), by its definition's name, or a GUID.
std::optional<EFI_GUID> ReadProtocol(std::string_view text) {
  // A GUID is tried first, then the known names. Both spellings of a known protocol are accepted,
  // the definition's and the one dh prints, and the comparison is case-sensitive.
  if (const std::optional<EFI_GUID> guid = ParseGuid(text)) return guid;
  for (const GuidName& known : KnownGuids()) {
    if (known.name == text || ProtocolText(*known.guid) == text) return *known.guid;
  }
  return std::nullopt;
}

// The drivers' part of the open records: who manages which controller, which children it made.
struct DriverModel {
  std::map<EFI_HANDLE, std::set<EFI_HANDLE>> controllersOf;  // driver -> controllers BY_DRIVER
  std::map<EFI_HANDLE, std::set<EFI_HANDLE>> driversOf;      // controller -> drivers
  std::map<EFI_HANDLE, std::vector<EFI_HANDLE>> childrenOf;  // controller -> children, in order
  std::map<EFI_HANDLE, std::set<EFI_HANDLE>> childrenBy;     // driver -> children
  // The children of all controllers together; DeviceTree starts its roots from the devices that
  // are not in here.
  std::set<EFI_HANDLE> children;
};

// Takes a snapshot in one pass; later connects or disconnects do not change it. For a driver h5
// that opened a protocol of h10 for its child h11, childrenOf[h10] is {h11}, childrenBy[h5] is
// {h11} and `children` holds h11.
DriverModel ReadDriverModel(Session& s) {
  DriverModel model;
  for (const OpenRecord& record : AllOpens(s)) {
    const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY& e = record.entry;
    // In a BY_DRIVER record the opened handle is the controller itself. A record without an agent
    // has no driver to enter in either map.
    if ((e.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && e.AgentHandle != nullptr) {
      model.controllersOf[e.AgentHandle].insert(record.handle);
      model.driversOf[record.handle].insert(e.AgentHandle);
    }
    // Here the opened handle is the parent and ControllerHandle is the child, the reverse of what
    // the field's name suggests.
    if ((e.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 && e.ControllerHandle != nullptr) {
      std::vector<EFI_HANDLE>& list = model.childrenOf[record.handle];
      // A driver may open several protocols of the parent for the same child; the search keeps the
      // child single, so Devices counts it once. The list keeps the order in which the records
      // were read.
      if (std::find(list.begin(), list.end(), e.ControllerHandle) == list.end()) list.push_back(e.ControllerHandle);
      // A child without a known agent still belongs to its parent; it only goes missing from the
      // driver's count.
      if (e.AgentHandle != nullptr) model.childrenBy[e.AgentHandle].insert(e.ControllerHandle);
      model.children.insert(e.ControllerHandle);
    }
  }
  return model;
}

// Controllers as a shell shows devices: handles with a device path that are neither images nor
// drivers.
std::vector<EFI_HANDLE> DeviceHandles(Session& s) {
  std::vector<EFI_HANDLE> devices;
  ProtocolDatabase& db = s.machine.GetMachine().Protocols();
  for (EFI_HANDLE handle : db.Handles()) {
    if (db.InterfaceOf(handle, EFI_DEVICE_PATH_PROTOCOL_GUID) != nullptr &&
        db.InterfaceOf(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID) == nullptr &&
        db.InterfaceOf(handle, EFI_DRIVER_BINDING_PROTOCOL_GUID) == nullptr) {
      devices.push_back(handle);
    }
  }
  return devices;
}

// The one handle a command takes; else *error says why.
std::optional<EFI_HANDLE> OneHandle(Session& s, std::string_view arguments, const char* command, std::string* error) {
  // Blanks alone count as no words, so a command without an argument is refused here as well as
  // one with two.
  const std::vector<std::string> words = Words(arguments);
  if (words.size() != 1) {
    *error = std::string(command) + " takes one handle";
    return std::nullopt;
  }
  return ReadHandle(s, words[0], error);
}

// The label is made here, which is after the service has run, so it shows the handle as the call
// left it.
std::string StatusLine(Session& s, const char* what, EFI_HANDLE handle, EFI_STATUS status) {
  return std::string(what) + " " + HandleLabel(s, handle) + ": " + StatusName(status) + "\n";
}

}  // namespace

std::string OpenAttributesText(UINT32 attributes) {
  // The order of the rows is the order of the names in the text: 0x30 gives "BY_DRIVER|EXCLUSIVE".
  static constexpr std::pair<UINT32, const char*> kNames[] = {
      {EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, "BY_HANDLE_PROTOCOL"},
      {EFI_OPEN_PROTOCOL_GET_PROTOCOL, "GET_PROTOCOL"},
      {EFI_OPEN_PROTOCOL_TEST_PROTOCOL, "TEST_PROTOCOL"},
      {EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, "BY_CHILD_CONTROLLER"},
      {EFI_OPEN_PROTOCOL_BY_DRIVER, "BY_DRIVER"},
      {EFI_OPEN_PROTOCOL_EXCLUSIVE, "EXCLUSIVE"},
  };
  const std::string text = FlagNames(attributes, kNames, "|");
  // The number appears only when no bit has a name, so 0 gives "0x0". When at least one bit is
  // named, the unnamed ones are not shown.
  return text.empty() ? Format("0x%x", attributes) : text;
}

// Runs the driver's own code through CallInto, so it is more than a lookup in the database.
// Callers supply their own text for a driver that has no name.
std::optional<std::string> DriverName(Session& s, EFI_HANDLE driver) {
  auto* names = InterfaceOn<EFI_COMPONENT_NAME2_PROTOCOL>(s, driver, EFI_COMPONENT_NAME2_PROTOCOL_GUID);
  if (names == nullptr) return std::nullopt;
  // The second tag is tried when the first gives an error or a null name, for drivers that list
  // plain "en".
  for (const char* language : {"en-US", "en"}) {
    CHAR16* name = nullptr;
    const auto* tag = reinterpret_cast<const CHAR8*>(language);
    if (CallInto("ComponentName2.GetDriverName", NoTraceArgs{}, names->GetDriverName, names, tag, &name) ==
            EFI_SUCCESS &&
        name != nullptr) {
      // The string belongs to the driver: it is converted to a copy and not freed.
      return Utf8(name);
    }
  }
  return std::nullopt;
}

// Options and positional words may come in any order: "-p X h12" and "h12 -p X" parse alike. An
// option given twice keeps its last value.
std::optional<ParsedArguments> ParseArguments(std::string_view text, std::initializer_list<OptionSpec> options,
                                              std::string* error) {
  ParsedArguments parsed;
  const std::vector<std::string> words = Words(text);
  for (std::size_t i = 0; i < words.size(); i++) {
    const std::string& word = words[i];
    // A lone "-" and a dash followed by a digit, such as "-5", are arguments and not options.
    if (word.size() < 2 || word[0] != '-' || (word[1] >= '0' && word[1] <= '9')) {
      parsed.positional.push_back(word);
      continue;
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& option : options) {
      // The names in the table include the dash, so the whole word is compared and short flags
      // cannot be run together: "-vp" is unknown.
      if (option.name == word) spec = &option;
    }
    if (spec == nullptr) {
      *error = "unknown option \"" + word + "\"";
      return std::nullopt;
    }
    if (spec->value && i + 1 == words.size()) {
      *error = word + " needs a value";
      return std::nullopt;
    }
    // Stepping `i` takes the next word as the value whatever it looks like, so "-p -v" gives -p
    // the value "-v" and sets no -v. The check above makes sure there is a next word.
    parsed.options[word] = spec->value ? words[++i] : std::string();
  }
  return parsed;
}

Outcome Handles(Session& s, std::string_view arguments) {
  // Has to come before ParseArguments, which would refuse "--dot" as an unknown option.
  if (arguments.starts_with("--dot")) return WriteDotCommand(s.machine, DotView::Handles, arguments);
  std::string error;
  const std::optional<ParsedArguments> parsed = ParseArguments(arguments, {{"-p", true}, {"-v", false}}, &error);
  if (!parsed) return error;
  if (parsed->positional.size() > 1) return std::string("dh takes one handle at most");
  std::optional<EFI_GUID> only;
  if (const auto p = parsed->options.find("-p"); p != parsed->options.end()) {
    only = ReadProtocol(p->second);
    if (!only) return "unknown protocol \"" + p->second + "\" (a name as dh shows it, or a GUID)";
  }
  const bool verbose = parsed->options.contains("-v");
  std::vector<EFI_HANDLE> handles = s.machine.GetMachine().Protocols().Handles();
  if (!parsed->positional.empty()) {
    const std::optional<EFI_HANDLE> handle = ReadHandle(s, parsed->positional[0], &error);
    if (!handle) return error;
    // From here one handle and the whole database go through the same loop, so -p also applies to
    // a handle that was named: without that protocol it prints nothing.
    handles = {*handle};
  }
  for (EFI_HANDLE handle : handles) {
    const std::vector<EFI_GUID> protocols = ProtocolsOn(s, handle);
    // The filter selects handles, not lines: a handle that has the protocol is shown with all its
    // others too.
    if (only &&
        std::none_of(protocols.begin(), protocols.end(), [&](const EFI_GUID& g) { return SameGuid(g, *only); })) {
      continue;
    }
    s.out << HandleLabel(s, handle) << "\n";
    // Read once for the handle and sorted under its protocols below; without -v the open records
    // are not queried at all.
    const std::vector<OpenRecord> opens = verbose ? OpensOf(s, handle) : std::vector<OpenRecord>{};
    for (const EFI_GUID& protocol : protocols) {
      s.out << "  " << ProtocolText(protocol);
      if (SameGuid(protocol, EFI_DEVICE_PATH_PROTOCOL_GUID)) s.out << "  " << PathText(s, handle);
      if (verbose) {
        s.out << Format("  interface 0x%llx", static_cast<unsigned long long>(AsArgument(
                                                  s.machine.GetMachine().Protocols().InterfaceOf(handle, protocol))));
      }
      s.out << "\n";
      for (const OpenRecord& open : opens) {
        if (SameGuid(open.protocol, protocol)) s.out << "    opened " << OpenText(s, open.entry) << "\n";
      }
    }
  }
  return std::nullopt;
}

// Lists by driver binding, not by image, so an image that installs two bindings takes two lines.
// #D counts the controllers a driver manages and #C the children it made.
Outcome Drivers(Session& s, std::string_view) {
  const DriverModel model = ReadDriverModel(s);
  s.out << "HANDLE   VERSION     #D  #C  DRIVER NAME / IMAGE\n";
  for (EFI_HANDLE handle : s.machine.GetMachine().Protocols().HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID)) {
    const auto* binding = InterfaceOn<EFI_DRIVER_BINDING_PROTOCOL>(s, handle, EFI_DRIVER_BINDING_PROTOCOL_GUID);
    // Counts are looked up by DriverBindingHandle, since that is the agent under which a driver
    // opens protocols.
    const EFI_HANDLE agent = binding->DriverBindingHandle;
    const auto count = [&](const std::map<EFI_HANDLE, std::set<EFI_HANDLE>>& of) {
      // Uses find because the model is const and a driver that manages nothing has no entry; that
      // case counts as 0.
      const auto it = of.find(agent);
      return it == of.end() ? std::size_t{0} : it->second.size();
    };
    const PeImage* image = s.machine.GetMachine().Images().Mapped(binding->ImageHandle);
    // setw holds for the next item only and is repeated for each column, while std::left stays set
    // on the stream.
    s.out << std::left << std::setw(9) << HandleText(handle) << std::setw(12) << Format("0x%08X", binding->Version)
          << std::setw(4) << count(model.controllersOf) << std::setw(4) << count(model.childrenBy)
          << DriverName(s, agent).value_or("(no name)") << "  "
          << (image != nullptr ? "(image " + image->Name() + ")" : HandleLabel(s, handle)) << "\n";
  }
  return std::nullopt;
}

// #P counts parents, #D managing drivers and #C children. A device that no driver has touched
// shows 0 in all three.
Outcome Devices(Session& s, std::string_view) {
  const DriverModel model = ReadDriverModel(s);
  s.out << "HANDLE   #P  #D  #C  DEVICE\n";
  for (EFI_HANDLE handle : DeviceHandles(s)) {
    std::size_t parents = 0;
    for (const auto& [controller, children] : model.childrenOf) {
      // The children lists hold no duplicates, so each controller adds 0 or 1.
      parents += std::count(children.begin(), children.end(), handle);
    }
    const auto drivers = model.driversOf.find(handle);
    const auto children = model.childrenOf.find(handle);
    s.out << std::left << std::setw(9) << HandleText(handle) << std::setw(4) << parents << std::setw(4)
          << (drivers == model.driversOf.end() ? 0 : drivers->second.size()) << std::setw(4)
          << (children == model.childrenOf.end() ? 0 : children->second.size());
    const std::optional<std::string> name = s.machine.HandleName(handle);
    s.out << (name ? *name + "  " : std::string()) << PathText(s, handle) << "\n";
  }
  return std::nullopt;
}

Outcome DeviceTree(Session& s, std::string_view arguments) {
  // Any argument goes to WriteDotCommand, which refuses whatever is not --dot FILE; the text tree
  // itself takes none.
  if (!arguments.empty()) return WriteDotCommand(s.machine, DotView::DeviceTree, arguments);
  const DriverModel model = ReadDriverModel(s);
  std::set<EFI_HANDLE> shown;
  // A std::function because the lambda calls itself. Inserting before descending also ends the
  // recursion should the records form a loop.
  const std::function<void(EFI_HANDLE, std::size_t)> show = [&](EFI_HANDLE handle, std::size_t depth) {
    if (!shown.insert(handle).second) return;  // a child reached twice is shown once
    s.out << std::string(2 * depth, ' ') << HandleLabel(s, handle) << "  " << PathText(s, handle);
    if (const auto drivers = model.driversOf.find(handle); drivers != model.driversOf.end()) {
      for (EFI_HANDLE driver : drivers->second)
        s.out << "  [" << DriverName(s, driver).value_or(HandleLabel(s, driver)) << "]";
    }
    s.out << "\n";
    if (const auto children = model.childrenOf.find(handle); children != model.childrenOf.end()) {
      // Children are followed as the records give them, without the DeviceHandles test, so a child
      // without a device path still appears, with its path left blank.
      for (EFI_HANDLE child : children->second) show(child, depth + 1);
    }
  };
  for (EFI_HANDLE handle : DeviceHandles(s)) {
    // Only devices that are nobody's child start a tree, at depth 0; the others are reached from
    // their parents.
    if (!model.children.contains(handle)) show(handle, 0);
  }
  return std::nullopt;
}

Outcome Connect(Session& s, std::string_view arguments) {
  const std::vector<std::string> words = Words(arguments);
  if (words.size() > 1) return std::string("connect takes one handle at most");
  std::string error;
  if (!words.empty()) {
    const std::optional<EFI_HANDLE> handle = ReadHandle(s, words[0], &error);
    if (!handle) return error;
    // The null arguments name no preferred driver and no remaining device path, so any driver that
    // supports the handle may take it. TRUE goes on to the children that get created.
    const EFI_STATUS status = Services(s)->ConnectController(*handle, nullptr, nullptr, TRUE);
    s.out << StatusLine(s, "connect", *handle, status);
    // The status line is printed in either case; the returned reason is what marks the command as
    // failed.
    if (EFI_ERROR(status)) return "no driver took " + HandleLabel(s, *handle) + " (" + StatusName(status) + ")";
    return std::nullopt;
  }
  // Every handle, as a boot manager connects them; most have no driver, and only those that took
  // one are named.
  std::size_t connected = 0;
  for (EFI_HANDLE handle : s.machine.GetMachine().Protocols().Handles()) {
    // Connecting an earlier handle runs driver code that may remove others, so each handle is
    // checked just before its turn.
    if (!s.machine.GetMachine().Protocols().Valid(handle)) continue;
    const EFI_STATUS status = Services(s)->ConnectController(handle, nullptr, nullptr, TRUE);
    // Refusals are passed over without a line, and the command succeeds even when the count ends
    // at 0. A named handle, above, fails in that case.
    if (status == EFI_SUCCESS) {
      s.out << StatusLine(s, "connect", handle, status);
      connected++;
    }
  }
  s.out << connected << " handles connected\n";
  return std::nullopt;
}

Outcome Disconnect(Session& s, std::string_view arguments) {
  std::string error;
  const std::optional<EFI_HANDLE> handle = OneHandle(s, arguments, "disconnect", &error);
  if (!handle) return error;
  // With a null driver and a null child, the request covers all drivers of the controller and all
  // its children.
  const EFI_STATUS status = Services(s)->DisconnectController(*handle, nullptr, nullptr);
  s.out << StatusLine(s, "disconnect", *handle, status);
  if (EFI_ERROR(status))
    return "the drivers of " + HandleLabel(s, *handle) + " did not let go (" + StatusName(status) + ")";
  return std::nullopt;
}

Outcome OpenInfo(Session& s, std::string_view arguments) {
  std::string error;
  const std::optional<EFI_HANDLE> handle = OneHandle(s, arguments, "openinfo", &error);
  if (!handle) return error;
  s.out << HandleLabel(s, *handle) << "\n";
  // Both queries cover the whole handle; the loop then puts the records under their protocols, and
  // a protocol nobody opened still gets its line.
  const std::vector<OpenRecord> opens = OpensOf(s, *handle);
  for (const EFI_GUID& protocol : ProtocolsOn(s, *handle)) {
    s.out << "  " << ProtocolText(protocol) << "\n";
    for (const OpenRecord& open : opens) {
      if (SameGuid(open.protocol, protocol)) s.out << "    " << OpenText(s, open.entry) << "\n";
    }
  }
  return std::nullopt;
}

// Loads and starts in one command. A load that fails ends before anything runs; after that the
// entry's status decides the outcome.
Outcome Load(Session& s, std::string_view arguments) {
  const std::vector<std::string> words = Words(arguments);
  if (words.size() != 1) return std::string("load takes one file");
  Machine& machine = s.machine.GetMachine();
  EFI_HANDLE image = nullptr;
  if (const EFI_STATUS status = machine.LoadImageFile(words[0], &image); EFI_ERROR(status)) {
    return "cannot load " + words[0] + ": " + StatusName(status) +
           (machine.LastLoadError().empty() ? std::string() : " (" + machine.LastLoadError() + ")");
  }
  // Printed before the start, while the handle is sure to exist: when the entry fails, the image
  // is unloaded and its label could no longer be looked up.
  s.out << "loaded " << words[0] << " as " << HandleLabel(s, image) << "\n";
  UINTN exitSize = 0;
  CHAR16* exitData = nullptr;
  const EFI_STATUS status = machine.BootServices()->StartImage(image, &exitSize, &exitData);
  // Exit data is allocated from pool by the image that leaves, and freeing it is up to the caller
  // of StartImage. It stays null when the image gave none.
  if (exitData != nullptr) machine.BootServices()->FreePool(exitData);
  s.out << "entry -> " << StatusName(status) << "\n";
  if (EFI_ERROR(status)) return "its entry answered " + StatusName(status) + " (the image is unloaded)";
  return std::nullopt;
}

Outcome Unload(Session& s, std::string_view arguments) {
  std::string error;
  const std::optional<EFI_HANDLE> handle = OneHandle(s, arguments, "unload", &error);
  if (!handle) return error;
  // Made before the unload, because afterwards the handle may be gone and the messages below still
  // need its name.
  const std::string label = HandleLabel(s, *handle);
  // A handle of another kind is turned away here with a hint, before UnloadImage is called.
  if (s.machine.GetMachine().Images().LoadedImage(*handle) == nullptr)
    return label + " is not an image (images lists them)";
  const EFI_STATUS status = Services(s)->UnloadImage(*handle);
  s.out << "unload " << label << ": " << StatusName(status) << "\n";
  if (EFI_ERROR(status)) return "the image stays (" + StatusName(status) + ")";
  return std::nullopt;
}

// Two passes: first the images the platform booted, in its order, with the handles noted in
// `listed`; then the handles that carry a loaded image and were not in that list.
Outcome Images(Session& s, std::string_view) {
  Machine& machine = s.machine.GetMachine();
  const auto where = [&](EFI_HANDLE handle, const std::string& file) {
    const EFI_LOADED_IMAGE_PROTOCOL* loaded = machine.Images().LoadedImage(handle);
    // Prints nothing when the handle has no loaded image.
    if (loaded == nullptr) return;
    s.out << "  " << HandleLabel(s, handle)
          << Format("  at 0x%llx  size 0x%llx", static_cast<unsigned long long>(AsArgument(loaded->ImageBase)),
                    static_cast<unsigned long long>(loaded->ImageSize));
    // The debug copy is sought under the image's file name in the firmware directory's "debug"
    // folder; only its existence is checked.
    const std::filesystem::path debug = s.machine.Options().firmware / "debug" / file;
    s.out << "  debug copy " << (std::filesystem::exists(debug) ? debug.string() : std::string("(none)")) << "\n";
  };
  std::set<EFI_HANDLE> listed;
  for (const BootedImage& image : s.machine.Images()) {
    s.out << std::left << std::setw(30) << image.file << image.Result();
    // An image whose entry returned may fault later, in a protocol member or a callback.
    const std::string* fault = image.handle != nullptr ? machine.Images().Fault(image.handle) : nullptr;
    // Without a status the entry never returned, so a fault then is not a later one. Only the
    // first line of the fault's text is shown; when it has no line break, find gives npos and
    // substr takes it all.
    if (fault != nullptr && image.status) s.out << "; faulted later: " << fault->substr(0, fault->find('\n'));
    s.out << "\n";
    // Booted from a volume: the order is the dispatcher's, and this is why it ran then.
    if (!image.why.empty()) s.out << "  dispatched: " << image.why << "\n";
    // A live handle gets its address and size. One that is gone is called unloaded only if its
    // entry had succeeded; after a failed entry the result on the first line is enough.
    if (image.handle != nullptr && machine.Protocols().Valid(image.handle)) {
      where(image.handle, image.file);
    } else if (image.handle != nullptr && image.status && !EFI_ERROR(*image.status)) {
      s.out << "  " << HandleText(image.handle) << "  unloaded\n";
    }
    listed.insert(image.handle);
  }
  // Those loaded since the boot (the load command).
  for (EFI_HANDLE handle : machine.Protocols().HandlesWith(EFI_LOADED_IMAGE_PROTOCOL_GUID)) {
    const PeImage* image = machine.Images().Mapped(handle);
    // Skips the images printed above, and handles that carry the protocol without a mapped PE
    // image, which have no name to show.
    if (listed.contains(handle) || image == nullptr) continue;
    // The ".efi" is joined before the output, as + binds tighter than <<, so the width of 30
    // covers the whole file name.
    s.out << std::left << std::setw(30) << image->Name() + ".efi"
          << "loaded after the boot";
    if (const std::string* fault = machine.Images().Fault(handle))
      s.out << "; faulted: " << fault->substr(0, fault->find('\n'));
    s.out << "\n";
    where(handle, image->Name() + ".efi");
  }
  return std::nullopt;
}

}  // namespace zema
