// The platform file: statements of one line each, checked as they are read, the whole checked at
// the end; the first error refuses the file with its line.
#include "machine/platform_file.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "emulator/base/file_read.h"
#include "emulator/base/guid.h"
#include "emulator/devices/driver_health_driver.h"
#include "tools/pcdgen/pcdgen.h"

namespace zema {

// Platform text becomes a PlatformDescription here. ParsePlatform cuts the text into lines,
// SplitWords cuts each line into words, and the first word picks a row of kKeywords whose reader
// checks the rest. The readers share one Reading, which gathers the description together with the
// line numbers that later errors point back to. Statements may come in free order, except that
// those describing a health driver apply to the last health-driver before them. CheckWhole runs
// after the last line, since sizes and missing parts can only be judged then. ReadPlatformFile and
// DefaultPlatform differ only in where their text comes from.
extern const char kDefaultPlatformText[];  // generated from platform/default.platform

namespace {

// A platform file larger than this is no platform file.
constexpr std::size_t kMaxFileSize = 1u << 20;
// Counted in bytes, so Mac takes 1 to 32 hex pairs.
constexpr std::size_t kMaxMacSize = 32;  // EFI_MAC_ADDRESS
// Also bounds the arithmetic: the largest mode, 16384x16384 at 4 bytes a pixel, needs 2^30 bytes.
constexpr std::uint32_t kMaxModeSide = 16384;
// The tags above number the paths of the drivers' form handles, one each.
constexpr std::uint64_t kMaxTag = DriverHealthDriver::kFormPathTag - 1;
// The byte values from kFormPathTag through 0xFF, one for each driver that has a form or messages;
// CheckWhole enforces it.
constexpr std::size_t kMaxDriversWithLists = 0x100 - DriverHealthDriver::kFormPathTag;

// Read in both directions: ReadState finds the value by its name, HealthStateName the name by its
// value. The order here is also the order in which a refusal lists the states.
constexpr std::pair<EFI_DRIVER_HEALTH_STATUS, std::string_view> kStates[] = {
    {EfiDriverHealthStatusHealthy, "healthy"},
    {EfiDriverHealthStatusRepairRequired, "repair-required"},
    {EfiDriverHealthStatusConfigurationRequired, "configuration-required"},
    {EfiDriverHealthStatusFailed, "failed"},
    {EfiDriverHealthStatusReconnectRequired, "reconnect-required"},
    {EfiDriverHealthStatusRebootRequired, "reboot-required"},
};

// A line's words: bare, or in double quotes with \" and \\ inside; '#' outside quotes ends it.
bool SplitWords(std::string_view line, std::vector<std::string>* words, std::string* error) {
  // Each branch below moves this past at least one character or leaves the loop, so the scan ends.
  std::size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (c == ' ' || c == '\t' || c == '\r') {
      // The carriage return counts as a blank, so a file with CRLF line ends reads like one with
      // LF.
      at++;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      // An empty pair of quotes still gives a word, an empty one. It counts towards the
      // statement's word count, and the readers that need a name or text refuse it themselves.
      std::string word;
      for (at++;; at++) {
        if (at >= line.size()) {
          *error = "a text in quotes is not closed";
          return false;
        }
        // An escaped quote never gets to this test: the escape step below consumes the backslash
        // and the quote in one turn.
        if (line[at] == '"') break;
        // The cast makes the range test independent of whether char is signed. A tab inside quotes
        // is refused too.
        if (static_cast<unsigned char>(line[at]) < 0x20 || static_cast<unsigned char>(line[at]) > 0x7E) {
          *error = "a text holds a character that is not printable ASCII (the firmware's texts are UCS-2 from ASCII)";
          return false;
        }
        if (line[at] == '\\' && at + 1 < line.size() && (line[at + 1] == '"' || line[at + 1] == '\\')) at++;
        word.push_back(line[at]);
      }
      at++;
      words->push_back(std::move(word));
    } else {
      // A quote or '#' ends a bare word even without a blank: ab"cd" gives two words, and ab#cd
      // gives ab with the rest a comment. At the end of the line, end is npos and substr stops at
      // the last character.
      const std::size_t end = line.find_first_of(" \t\r#\"", at);
      words->emplace_back(line.substr(at, end - at));
      at = end == std::string_view::npos ? line.size() : end;
    }
  }
  return true;
}

// Decimal digits only, with no sign, blank or 0x. Comparing end with the end of the text refuses
// "12x", where from_chars stops early but reports success; empty and overflowing texts come back
// as errors. Zero passes, so callers that need at least 1 test for it.
std::optional<std::uint64_t> Number(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// "52:54:00:12:34:56" gives six bytes, one for each turn of the loop.
std::optional<std::vector<std::uint8_t>> Mac(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (;;) {
    const std::size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    std::uint8_t byte = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), byte, 16);
    // The length test is needed because from_chars would also take a single digit. It refuses the
    // empty part after a trailing colon as well.
    if (part.size() != 2 || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    bytes.push_back(byte);
    if (colon == std::string_view::npos) break;
    text = text.substr(colon + 1);
  }
  if (bytes.size() > kMaxMacSize) return std::nullopt;
  return bytes;
}

std::optional<std::uint64_t> Size(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    constexpr std::pair<char, std::uint64_t> kUnits[] = {{'K', 1ull << 10}, {'M', 1ull << 20}, {'G', 1ull << 30}};
    for (const auto& [suffix, bytes] : kUnits) {
      if (text.back() == suffix) {
        unit = bytes;
        text.remove_suffix(1);
      }
    }
  }
  // The limit is divided by the unit before the count is read, so the product stays within 2^40
  // and cannot overflow. "64M" allows counts up to 1048576 and gives 64 * 1048576 = 67108864.
  const std::optional<std::uint64_t> count = Number(text, (1ull << 40) / unit);
  if (!count || *count == 0) return std::nullopt;
  return *count * unit;
}

// What the reader keeps besides the description: where each thing was said.
struct Reading {
  PlatformDescription platform;
  // Parallel to platform.modes: entry i is the line of mode i. ReadMode must append to both, as
  // CheckWhole uses one index for the two.
  std::vector<std::size_t> modeLines;
  // Zero means not given yet, here and in pcdLine; real line numbers start at 1.
  std::size_t videoMemoryLine = 0;
  std::size_t pcdLine = 0;
  // Relative token file names are resolved against this.
  std::filesystem::path folder;
};

using Words = std::vector<std::string>;
// A statement's reader: empty, or why it is refused.
using Statement = std::string (*)(Reading& r, const Words& words, std::size_t line);

// The driver the indented statements belong to.
HealthDriverSpec* CurrentDriver(Reading& r, std::string_view keyword, std::string* error) {
  // Ownership follows the order of statements, not the indentation, which SplitWords drops. A
  // state line after a video-memory line still goes to the last driver.
  if (r.platform.health.empty()) {
    *error = std::string(keyword) + " belongs to a health-driver, and none comes before it";
    return nullptr;
  }
  // Points into the vector, so it holds only until the next health-driver is appended. The readers
  // use it within their own call and don't keep it.
  return &r.platform.health.back();
}

std::string ReadController(Reading& r, const Words& w, std::size_t) {
  const std::optional<std::vector<std::uint8_t>> mac = Mac(w[1]);
  if (!mac) return "\"" + w[1] + "\" is no MAC address (hex byte pairs with ':', as 52:54:00:12:34:56)";
  // Compares the parsed bytes, so the same address in upper and lower case hex counts as a
  // duplicate.
  if (std::find(r.platform.controllers.begin(), r.platform.controllers.end(), *mac) != r.platform.controllers.end()) {
    return "a second controller with the MAC address " + w[1] + " (each keeps its VLANs under its address)";
  }
  r.platform.controllers.push_back(*mac);
  return {};
}

// The size isn't compared with the modes here, so it may come before or after the graphics-mode
// lines.
std::string ReadVideoMemory(Reading& r, const Words& w, std::size_t line) {
  if (r.videoMemoryLine != 0)
    return "video-memory is given twice (first on line " + std::to_string(r.videoMemoryLine) + ")";
  const std::optional<std::uint64_t> bytes = Size(w[1]);
  if (!bytes) return "\"" + w[1] + "\" is no size of video memory (bytes, or a count with K, M or G; up to 1024G)";
  r.platform.videoMemory = *bytes;
  r.videoMemoryLine = line;
  return {};
}

std::string ReadMode(Reading& r, const Words& w, std::size_t line) {
  const std::size_t x = w[1].find('x');
  // Without an 'x' the whole word is read as the width, and the missing height causes the refusal.
  // In "800x600x2" the height text is "600x2", which Number refuses.
  const std::optional<std::uint64_t> width = Number(std::string_view(w[1]).substr(0, x), kMaxModeSide);
  const std::optional<std::uint64_t> height =
      x == std::string::npos ? std::nullopt : Number(std::string_view(w[1]).substr(x + 1), kMaxModeSide);
  if (!width || !height || *width == 0 || *height == 0) {
    return "\"" + w[1] + "\" is no graphics mode (WIDTHxHEIGHT, each 1 to " + std::to_string(kMaxModeSide) + ")";
  }
  const GraphicsMode mode{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
  // Compared as numbers, not as text: 0800x600 repeats 800x600.
  for (std::size_t i = 0; i < r.platform.modes.size(); i++) {
    if (r.platform.modes[i].width == mode.width && r.platform.modes[i].height == mode.height) {
      return "the mode " + w[1] + " is given twice (first on line " + std::to_string(r.modeLines[i]) + ")";
    }
  }
  r.platform.modes.push_back(mode);
  r.modeLines.push_back(line);
  return {};
}

std::string ReadHealthDriver(Reading& r, const Words& w, std::size_t line) {
  if (w[1].empty()) return "a health driver needs a name";
  for (const HealthDriverSpec& other : r.platform.health) {
    if (other.name == w[1])
      return "a second health driver named \"" + w[1] + "\" (first on line " + std::to_string(other.line) + ")";
  }
  // Opens the driver that the following statements fill in. Until they do, its state is healthy
  // and its controller name is empty; the line is kept so that CheckWhole can point here.
  r.platform.health.push_back({.name = w[1], .line = line});
  return {};
}

std::string ReadHealthController(Reading& r, const Words& w, std::size_t) {
  std::string error;
  HealthDriverSpec* driver = CurrentDriver(r, "controller", &error);
  if (driver == nullptr) return error;
  // An empty name stands for "no controller yet", here and in CheckWhole, which is why an empty
  // name is refused further down.
  if (!driver->controller.empty()) return "the health driver \"" + driver->name + "\" has a controller already";
  if (w[2] != "tag") return "expected controller \"NAME\" tag NUMBER";
  const std::optional<std::uint64_t> tag = Number(w[3], kMaxTag);
  if (!tag || *tag == 0) return "\"" + w[3] + "\" is no tag (1 to " + std::to_string(kMaxTag) + ")";
  // Drivers that have no controller yet hold the default tag 0 and are passed over.
  for (const HealthDriverSpec& other : r.platform.health) {
    if (!other.controller.empty() && other.tag == *tag) {
      return "the tag " + w[3] + " numbers the controller of \"" + other.name + "\" already (each path is its own)";
    }
  }
  if (w[1].empty()) return "a controller needs a name";
  driver->controller = w[1];
  driver->tag = static_cast<std::uint8_t>(*tag);
  return {};
}

std::string ReadState(Reading& r, const Words& w, std::size_t) {
  std::string error;
  HealthDriverSpec* driver = CurrentDriver(r, "state", &error);
  if (driver == nullptr) return error;
  // Collected during the search, so that a word matching no state leaves the full list ready for
  // the refusal.
  std::string names;
  for (const auto& [state, name] : kStates) {
    if (name == w[1]) {
      // A later state statement for the same driver replaces this one.
      driver->state = state;
      return {};
    }
    names += (names.empty() ? "" : ", ") + std::string(name);
  }
  return "no health state \"" + w[1] + "\"; the states: " + names;
}

std::string ReadMessage(Reading& r, const Words& w, std::size_t) {
  std::string error;
  HealthDriverSpec* driver = CurrentDriver(r, "message", &error);
  if (driver == nullptr) return error;
  if (w[1].empty()) return "a message needs a text";
  // Repeated statements add up, in file order.
  driver->messages.push_back(w[1]);
  return {};
}

std::string ReadForm(Reading& r, const Words& w, std::size_t) {
  std::string error;
  HealthDriverSpec* driver = CurrentDriver(r, "form", &error);
  if (driver == nullptr) return error;
  if (driver->form) return "the health driver \"" + driver->name + "\" has a form already";
  const std::optional<EFI_GUID> list = GuidOfText(w[2]);
  const std::optional<EFI_GUID> formSet = GuidOfText(w[3]);
  if (!list || !formSet) {
    // Names the first GUID that didn't parse: if the list's was good, the formset's is the bad
    // one.
    return "\"" + (list ? w[3] : w[2]) + "\" is no GUID (12345678-1234-1234-1234-123456789ABC)";
  }
  if (w[1].empty()) return "a form needs a title";
  // Only the package list's GUID must be unique among the drivers; a formset GUID may repeat. This
  // driver's own form is still unset, so it can't match itself.
  for (const HealthDriverSpec& other : r.platform.health) {
    if (other.form && SameGuid(other.form->list, *list)) {
      return "the package list " + w[2] + " is the form of \"" + other.name + "\" already";
    }
  }
  driver->form = HealthFormSpec{w[1], *list, *formSet};
  return {};
}

std::string ReadPcdTokens(Reading& r, const Words& w, std::size_t line) {
  if (r.pcdLine != 0) return "pcd-tokens is given twice (first on line " + std::to_string(r.pcdLine) + ")";
  // An absolute name replaces the folder, by the rules of path's operator/.
  const std::filesystem::path file = r.folder / w[1];
  std::string error;
  const std::optional<std::vector<std::uint8_t>> text = ReadRegularFile(file, kMaxFileSize, &error);
  if (!text) return "the token file " + file.string() + ": " + error;
  pcdgen::Databases built;
  // The builder reports a bad token file by throwing pcdgen::Error. It becomes a refusal here, so
  // the user sees the platform file's line along with the builder's reason.
  try {
    built = pcdgen::BuildFromText(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  } catch (const pcdgen::Error& refused) {
    return "the token file " + file.string() + ": " + refused.what();
  }
  PcdPlatform pcd{.dxeSection = std::move(built.dxeFull)};
  // The PEI databases are taken over only when the token file yields them; otherwise both members
  // keep their defaults.
  if (built.hasPei) {
    pcd.peiLive = std::move(built.peiLive);
    pcd.peiFull = std::move(built.peiFull);
  }
  r.platform.pcdTokens = file;
  r.platform.pcd = std::move(pcd);
  r.pcdLine = line;
  return {};
}

struct Keyword {
  std::string_view name;
  std::string_view form;  // the words after it, for the error of a wrong count
  // ParsePlatform requires exactly this count before it calls the reader, and the readers index
  // their words without checking. The controller row has 4, so ReadHealthController may use w[1]
  // to w[3]; a reader that needs another word needs this number raised.
  std::size_t words;      // the keyword's own included
  Statement read;
};

// Names must differ, since the search takes the first match. An unknown statement is answered with
// this list in this order.
constexpr Keyword kKeywords[] = {
    {"network-controller", "MAC", 2, ReadController},
    {"video-memory", "SIZE", 2, ReadVideoMemory},
    {"graphics-mode", "WIDTHxHEIGHT", 2, ReadMode},
    {"health-driver", "\"NAME\"", 2, ReadHealthDriver},
    {"controller", "\"NAME\" tag NUMBER", 4, ReadHealthController},
    {"state", "STATE", 2, ReadState},
    {"message", "\"TEXT\"", 2, ReadMessage},
    {"form", "\"TITLE\" LIST-GUID FORMSET-GUID", 4, ReadForm},
    {"pcd-tokens", "FILE", 2, ReadPcdTokens},
};

// The whole: what only the end of the file can tell. Empty, or "LINE: reason".
std::string CheckWhole(const Reading& r, std::size_t lastLine) {
  const PlatformDescription& p = r.platform;
  // Puts the line in front of the reason; ParsePlatform adds the file's name before that.
  auto at = [](std::size_t line, const std::string& reason) { return std::to_string(line) + ": " + reason; };
  if (r.videoMemoryLine == 0) return at(lastLine, "no video-memory: the graphics output needs its size");
  if (p.modes.empty()) return at(lastLine, "no graphics-mode: the graphics output needs one at least");
  for (std::size_t i = 0; i < p.modes.size(); i++) {
    // The product is taken in 64 bits from its first factor on. 1024x768 needs 1024 * 768 * 4 =
    // 3145728 bytes, which exactly fits a video memory of 3M.
    const std::uint64_t needs = std::uint64_t{p.modes[i].width} * p.modes[i].height * 4;
    if (needs > p.videoMemory) {
      return at(r.modeLines[i], "the mode " + std::to_string(p.modes[i].width) + "x" +
                                    std::to_string(p.modes[i].height) + " needs " + std::to_string(needs) +
                                    " bytes of video memory; the platform has " + std::to_string(p.videoMemory));
    }
  }
  std::size_t withLists = 0;
  for (const HealthDriverSpec& driver : p.health) {
    // A driver with both a form and messages counts once.
    withLists += driver.form || !driver.messages.empty() ? 1 : 0;
    if (withLists > kMaxDriversWithLists) {
      return at(driver.line, "more than " + std::to_string(kMaxDriversWithLists) +
                                 " health drivers with forms or messages: each needs a form handle of its own");
    }
    // Checked here because the controller statement follows its health-driver line, so its absence
    // shows only at the end.
    if (driver.controller.empty()) {
      return at(driver.line, "the health driver \"" + driver.name + "\" has no controller (controller \"NAME\" tag N)");
    }
  }
  return {};
}

}  // namespace

std::string_view HealthStateName(EFI_DRIVER_HEALTH_STATUS state) {
  for (const auto& [known, name] : kStates) {
    if (known == state) return name;
  }
  // For a value outside the table, as a driver may answer one.
  return "unknown";
}

std::optional<PlatformDescription> ParsePlatform(std::string_view text, const std::string& name,
                                                 const std::filesystem::path& folder, std::string* error) {
  Reading r{.platform = {.source = name}, .folder = folder};
  std::size_t lineNumber = 0;
  // Holds lineNumber by reference, so each refusal names the line being read at that moment.
  auto refuse = [&](const std::string& reason) {
    *error = name + ":" + std::to_string(lineNumber) + ": " + reason;
    return std::nullopt;
  };
  while (!text.empty()) {
    lineNumber++;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline leaves the text empty and ends the loop. A newline at the very
    // end adds no further line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    Words words;
    std::string problem;
    if (!SplitWords(line, &words, &problem)) return refuse(problem);
    // Blank and comment lines are skipped only after they are counted, so the numbers match an
    // editor's.
    if (words.empty()) continue;
    const auto keyword =
        std::find_if(std::begin(kKeywords), std::end(kKeywords), [&](const Keyword& k) { return k.name == words[0]; });
    if (keyword == std::end(kKeywords)) {
      std::string known;
      for (const Keyword& k : kKeywords) known += (known.empty() ? "" : ", ") + std::string(k.name);
      return refuse("unknown statement \"" + words[0] + "\"; the statements: " + known);
    }
    if (words.size() != keyword->words) {
      return refuse("expected " + std::string(keyword->name) + " " + std::string(keyword->form));
    }
    if (std::string reason = keyword->read(r, words, lineNumber); !reason.empty()) return refuse(reason);
  }
  // An empty text never enters the loop, so its count of 0 is raised to 1 for the error. The
  // result already starts with a line number, perhaps an earlier one, so refuse isn't used.
  if (const std::string whole = CheckWhole(r, std::max<std::size_t>(lineNumber, 1)); !whole.empty()) {
    *error = name + ":" + whole;
    return std::nullopt;
  }
  // The move must be written out: a member of a local isn't moved automatically on return.
  return std::move(r.platform);
}

std::optional<PlatformDescription> ReadPlatformFile(const std::filesystem::path& file, std::string* error) {
  std::string readError;
  const std::optional<std::vector<std::uint8_t>> bytes = ReadRegularFile(file, kMaxFileSize, &readError);
  if (!bytes) {
    *error = file.string() + ": " + readError;
    return std::nullopt;
  }
  // The file's own folder is passed on, so a token file named without a path is looked for beside
  // the platform file.
  return ParsePlatform(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), file.string(),
                       file.parent_path(), error);
}

const PlatformDescription& DefaultPlatform() {
  // Parsed on the first call and kept to the end of the program. PlatformOptions takes its own
  // copy as a default, so changing the options leaves this one alone.
  static const PlatformDescription platform = [] {
    std::string error;
    std::optional<PlatformDescription> parsed =
        ParsePlatform(kDefaultPlatformText, "platform/default.platform", {}, &error);
    if (!parsed) {
      // The build took in a file that does not read: nothing can boot.
      std::fprintf(stderr, "zema: %s\n", error.c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return platform;
}

}  // namespace zema
