// What the commands of the one table (batch.cpp) share: the session they run in, how they fail,
// and the reading and naming of handles that every view uses.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/hii/ifr_parser.h"
#include "machine/browser_screen.h"
#include "support/uefi/uefi.h"

namespace zema {

class BootedPlatform;

struct Session {
  BootedPlatform& machine;
  std::ostream& out;
  // One screen across the script's setup commands; a reboot starts a new one.
  std::optional<BrowserScreen> screen;
  // At a prompt: the browser in the terminal, for `setup` without keys (its exit status).
  std::function<int(BrowserScreen&)> browse;
  bool done = false;  // `exit` was given

  BrowserScreen& Screen();  // the script's screen, made when first asked for
};

// A command's failure: the reason, or nothing when it succeeded.
using Outcome = std::optional<std::string>;

// The arguments split at blanks.
std::vector<std::string> Words(std::string_view text);

// Options of a command as a shell takes them: "-v", or "-p VALUE"; the rest are positional.
struct OptionSpec {
  std::string_view name;
  bool value;
};
struct ParsedArguments {
  std::map<std::string, std::string> options;  // given ones; a flag's value is empty
  std::vector<std::string> positional;
};
std::optional<ParsedArguments> ParseArguments(std::string_view text, std::initializer_list<OptionSpec> options,
                                              std::string* error);

// A handle as the views number it ("12" or "h12"), live in the database; else *error says why.
std::optional<EFI_HANDLE> ReadHandle(Session& s, std::string_view text, std::string* error);
// "h12": the handle's number for the boot, as the trace shows it.
std::string HandleText(EFI_HANDLE handle);
// "h12", with what the platform calls it: "h12 (network controller 1)".
std::string HandleLabel(Session& s, EFI_HANDLE handle);
// An open record's attributes by name ("BY_DRIVER|EXCLUSIVE"), or in hexadecimal when none is named.
std::string OpenAttributesText(UINT32 attributes);
// The driver's name from its component-name protocol (English), or nothing.
std::optional<std::string> DriverName(Session& s, EFI_HANDLE driver);

// The names of the bits set in `bits`, joined by `separator` (empty when none is named).
template <std::size_t N>
std::string FlagNames(UINT32 bits, const std::pair<UINT32, const char*> (&names)[N], const char* separator) {
  std::string text;
  for (const auto& [bit, name] : names) {
    if ((bits & bit) != 0) text += (text.empty() ? "" : separator) + std::string(name);
  }
  return text;
}

// A string of the tables in English (en-US, then en, then any language); empty when missing.
std::u16string TextOf(const StringTables& tables, EFI_STRING_ID id);

// The views of the handle database (handle_views.cpp) and of the platform (platform_views.cpp).
Outcome Handles(Session& s, std::string_view arguments);
Outcome Drivers(Session& s, std::string_view arguments);
Outcome Devices(Session& s, std::string_view arguments);
Outcome DeviceTree(Session& s, std::string_view arguments);
Outcome Connect(Session& s, std::string_view arguments);
Outcome Disconnect(Session& s, std::string_view arguments);
Outcome OpenInfo(Session& s, std::string_view arguments);
Outcome Load(Session& s, std::string_view arguments);
Outcome Unload(Session& s, std::string_view arguments);
Outcome Images(Session& s, std::string_view arguments);
Outcome MemoryMap(Session& s, std::string_view arguments);
Outcome Mode(Session& s, std::string_view arguments);
Outcome Health(Session& s, std::string_view arguments);

}  // namespace zema
