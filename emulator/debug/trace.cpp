// The call trace of the platform's services.
#include "emulator/debug/trace.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "emulator/base/guid_names.h"
#include "emulator/base/status_names.h"
#include "emulator/base/text_format.h"
#include "emulator/core/device_path_services.h"
#include "emulator/core/machine.h"
#include "emulator/core/pool.h"
#include "emulator/debug/trace_names.h"
#include "emulator/loader/pe_loader.h"
#include "support/uefi/device_path.h"
#include "support/uefi/driver_health.h"
#include "support/uefi/firmware_volume.h"
#include "support/uefi/hii.h"
#include "support/uefi/hii_config_access.h"
#include "support/uefi/pei.h"

namespace zema {

namespace {

using Clock = std::chrono::steady_clock;

// What one Enable set up; guarded by its mutex while the trace is on.
struct Session {
  // The open frames and held-back lines are thread_local and stay outside this lock.
  std::mutex mutex;
  // Not owned. It points into file after EnableFile; otherwise the stream belongs to Enable's
  // caller and has to outlive the trace. Null means that no text trace is on.
  std::ostream* out = nullptr;
  std::unique_ptr<std::ofstream> file;
  // Empty selects every call.
  std::vector<std::string> filter;
  Clock::time_point start;
  // Enable clears both maps, so ev1 and hii1 start afresh with each text trace.
  std::map<const void*, unsigned> events, hiiHandles;  // short names in order of first sight
  // Shared by the threads and raised under the mutex, so no two lines of a session carry the same
  // number.
  std::uint64_t sequence = 0;
  // The trace events, kept while EnableJson's file is open; written when the trace ends.
  std::unique_ptr<std::ofstream> jsonFile;
  // Frames remember positions in this array, so while the file is open events are appended and
  // never removed.
  nlohmann::json jsonEvents = nlohmann::json::array();
  std::map<std::string, int> tracks;  // image name -> tid; 0 is the phases' track
  std::vector<std::string> phases;    // open ones, outermost first
};
Session session;

// A call in progress on this thread. Frames of calls that a longjmp (Exit, ResetSystem) left
// behind are found by their stack address and dropped when the next call begins.
struct Frame {
  // Compared with the address of a new call in BeginFrame to tell whether this frame is still
  // live.
  std::uintptr_t stack;
  // Kept as a pointer, not copied: the text has to live until the frame ends.
  const char* service;
  std::string caller;
  // Both texts are built up by Argument as "name=value" pairs: args from what went in, outputs
  // from what is known after the call.
  std::string args;
  std::string outputs;
  std::uint64_t sequence;
  Clock::time_point start;
  int track = -1;              // the tid of its trace events; -1: none kept
  std::size_t beginEvent = 0;  // its begin event's index, whose arguments the describer fills
  // Outputs gather here until EndEvent adds the result and moves them into the end event.
  nlohmann::json endArgs = nlohmann::json::object();
};
// Outermost call first. A frame's index is both the number handed back to the hook and its nesting
// depth.
thread_local std::vector<Frame> frames;
// Lines of calls that ended inside a call still running, written when the outermost one ends, so
// that the trace reads in call order: a call above the calls it made.
thread_local std::vector<std::pair<std::uint64_t, std::string>> pending;

bool Selected(const std::vector<std::string>& filter, const std::string& caller, std::string_view service) {
  if (filter.empty()) {
    return true;
  }
  const std::string_view member = TraceMember(service);
  for (const std::string& item : filter) {
    // An item has to equal the caller's image name, the full service name or its member part;
    // there are no wildcards or partial matches.
    if (item == caller || item == service || item == member) {
      return true;
    }
  }
  return false;
}

std::string Quoted(std::u16string_view text) {
  std::string out = "u\"";
  for (char16_t unit : text) {
    if (unit == u'"' || unit == u'\\') {
      out += '\\';
      out += static_cast<char>(unit);
    } else if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      out += Format("\\u%04X", static_cast<unsigned>(unit));
    }
  }
  return out + "\"";
}

// Texts are cut at this many units: a trace line stays a line.
constexpr std::size_t kMaxText = 96;

// The view points into the caller's text. At most 97 units are read: a text of exactly 96 units
// finds its terminator at index 96 and is not marked as cut, a longer one is.
template <typename Unit>
std::basic_string_view<Unit> Bounded(const Unit* text, bool* cut) {
  std::size_t length = 0;
  while (length < kMaxText && text[length] != 0) ++length;
  *cut = length == kMaxText && text[length] != 0;
  return {text, length};
}

std::string Text16(const CHAR16* text) {
  if (text == nullptr) return "NULL";
  bool cut = false;
  return Quoted(Bounded(text, &cut)) + (cut ? "..." : "");
}

std::string Ascii(const char* text) {
  if (text == nullptr) return "NULL";
  bool cut = false;
  std::string out = "\"";
  for (char c : Bounded(text, &cut)) {
    // The cast to unsigned char keeps a byte such as 0xE9 at \xE9; a negative char would otherwise
    // be widened to a long run of F digits.
    out += (c >= 0x20 && c < 0x7F) ? std::string(1, c) : Format("\\x%02X", static_cast<unsigned char>(c));
  }
  return out + "\"" + (cut ? "..." : "");
}

std::string TplName(std::uint64_t tpl) {
  switch (tpl) {
    case TPL_APPLICATION:
      return "TPL_APPLICATION";
    case TPL_CALLBACK:
      return "TPL_CALLBACK";
    case TPL_NOTIFY:
      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:
      return "TPL_HIGH_LEVEL";
    default:
      // Levels between the named ones are shown by number, as in "TPL 10".
      return Format("TPL %llu", static_cast<unsigned long long>(tpl));
  }
}

std::string EventTypeName(std::uint64_t type) {
  // The combined types first: their bits overlap the plain ones.
  static constexpr std::pair<std::uint32_t, const char*> kTypes[] = {
      {EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, "EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE"},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, "EVT_SIGNAL_EXIT_BOOT_SERVICES"},
      {EVT_TIMER, "EVT_TIMER"},
      {EVT_RUNTIME, "EVT_RUNTIME"},
      {EVT_NOTIFY_WAIT, "EVT_NOTIFY_WAIT"},
      {EVT_NOTIFY_SIGNAL, "EVT_NOTIFY_SIGNAL"},
  };
  if (type == 0) return "0";
  std::string out;
  auto rest = static_cast<std::uint32_t>(type);
  for (const auto& [bits, name] : kTypes) {
    // All bits of an entry must be set, and a match removes them from rest. So 0x201 reads
    // EVT_SIGNAL_EXIT_BOOT_SERVICES alone, and 0x80000200 reads EVT_TIMER|EVT_NOTIFY_SIGNAL. Bits
    // that no entry claims follow as hex.
    if ((rest & bits) == bits) {
      out += (out.empty() ? "" : "|") + std::string(name);
      rest &= ~bits;
    }
  }
  if (rest != 0) out += (out.empty() ? "" : "|") + Format("0x%x", rest);
  return out;
}

// evN / hiiN by first sight in this session.
std::string ShortName(std::map<const void*, unsigned>& names, const char* prefix, const void* value) {
  if (value == nullptr) return "NULL";
  // emplace leaves an existing entry alone, so size() + 1 is used only for a new pointer: the
  // first gets 1, the next 2. An address reused for another object within the session keeps its
  // earlier number.
  const auto [it, added] = names.emplace(value, static_cast<unsigned>(names.size() + 1));
  return Format("%s%u", prefix, it->second);
}

// A handle of the database by its number for the boot, as the shell's views show it.
std::string HandleName(const void* handle) {
  if (handle == nullptr) return "NULL";
  // A pointer without a number in the database is printed as "h?" and its address, so a stale or
  // foreign handle stands out.
  const std::optional<std::uint64_t> number = HandleNumber(handle);
  std::string name = number
                         ? Format("h%llu", static_cast<unsigned long long>(*number))
                         : Format("h?%#llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
  // A handle with a mapped image also gets the image's name in brackets, after the number.
  if (Machine* machine = Machine::CurrentOrNull(); machine != nullptr && handle != nullptr) {
    if (const PeImage* image = machine->Images().Mapped(const_cast<void*>(handle)); image != nullptr) {
      name += "(" + image->Name() + ")";
    }
  }
  return name;
}

std::string SectionTypeName(std::uint64_t type) {
  static constexpr std::pair<std::uint8_t, const char*> kTypes[] = {
      {0x01, "EFI_SECTION_COMPRESSION"},
      {0x02, "EFI_SECTION_GUID_DEFINED"},
      {0x03, "EFI_SECTION_DISPOSABLE"},
      {0x10, "EFI_SECTION_PE32"},
      {0x11, "EFI_SECTION_PIC"},
      {0x12, "EFI_SECTION_TE"},
      {0x13, "EFI_SECTION_DXE_DEPEX"},
      {0x14, "EFI_SECTION_VERSION"},
      {0x15, "EFI_SECTION_USER_INTERFACE"},
      {0x16, "EFI_SECTION_COMPATIBILITY16"},
      {0x17, "EFI_SECTION_FIRMWARE_VOLUME_IMAGE"},
      {0x18, "EFI_SECTION_FREEFORM_SUBTYPE_GUID"},
      {0x19, "EFI_SECTION_RAW"},
      {0x1B, "EFI_SECTION_PEI_DEPEX"},
      {0x1C, "EFI_SECTION_MM_DEPEX"},
  };
  for (const auto& [code, name] : kTypes) {
    // Compared at full width, so 0x110 is not mistaken for EFI_SECTION_PE32 (0x10).
    if (code == type) return name;
  }
  return Format("section type 0x%llx", static_cast<unsigned long long>(type));
}

// The macro makes the constant and its text from the same word, so the two cannot drift apart.
std::string BrowserActionName(std::uint64_t action) {
// A braced entry in a macro is not a block.
// clang-format off
#define ZEMA_ACTION(name) {EFI_BROWSER_ACTION_##name, "EFI_BROWSER_ACTION_" #name}
  // clang-format on
  static constexpr std::pair<std::uint64_t, const char*> kActions[] = {
      ZEMA_ACTION(CHANGING),         ZEMA_ACTION(CHANGED),
      ZEMA_ACTION(RETRIEVE),         ZEMA_ACTION(FORM_OPEN),
      ZEMA_ACTION(FORM_CLOSE),       ZEMA_ACTION(SUBMITTED),
      ZEMA_ACTION(DEFAULT_STANDARD), ZEMA_ACTION(DEFAULT_MANUFACTURING),
      ZEMA_ACTION(DEFAULT_SAFE),     ZEMA_ACTION(DEFAULT_PLATFORM),
      ZEMA_ACTION(DEFAULT_HARDWARE), ZEMA_ACTION(DEFAULT_FIRMWARE),
  };
#undef ZEMA_ACTION
  for (const auto& [code, name] : kActions) {
    if (code == action) return name;
  }
  return Format("browser action 0x%llx", static_cast<unsigned long long>(action));
}

std::string PackageListName(const EFI_HII_PACKAGE_LIST_HEADER* list) {
  if (list == nullptr) return "NULL";
  // Only the list's header is read, not the packages behind it.
  return Format("{%s, %u bytes}", GuidDisplay(list->PackageListGuid).c_str(), list->PackageLength);
}

// PPI and notify descriptors share their first two fields; the list ends at the flag, or is cut.
std::string PpiListName(const EFI_PEI_PPI_DESCRIPTOR* list) {
  static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Guid));
  if (list == nullptr) return "NULL";
  constexpr std::size_t kMaxDescriptors = 8;
  std::string out = "[";
  for (std::size_t index = 0;; ++index) {
    // Tested before the descriptor is read, so a list that lacks its end flag costs at most 8
    // descriptors of reading.
    if (index == kMaxDescriptors) return out + ", ...]";
    const EFI_PEI_PPI_DESCRIPTOR& descriptor = list[index];
    out +=
        (index == 0 ? "" : ", ") + (descriptor.Guid == nullptr ? std::string("NULL") : GuidDisplay(*descriptor.Guid));
    // The descriptor with the end flag is a real entry, so it is printed before the list is
    // closed.
    if ((descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) return out + "]";
  }
}

// A node as its type, subtype and length: "Messaging/0x14 len 6".
std::string DeviceNodeName(const std::uint8_t* node) {
  static constexpr std::pair<std::uint8_t, const char*> kTypes[] = {
      {HARDWARE_DEVICE_PATH, "Hardware"},
      {ACPI_DEVICE_PATH, "Acpi"},
      {MESSAGING_DEVICE_PATH, "Messaging"},
      {MEDIA_DEVICE_PATH, "Media"},
      {0x05, "Bbs"},
      {END_DEVICE_PATH_TYPE, "End"},
  };
  std::string type = Format("0x%02X", node[0]);
  for (const auto& [code, name] : kTypes) {
    if (code == node[0]) type = name;
  }
  // The length is little-endian in bytes 2 and 3: 0x2C, 0x01 gives 300.
  return Format("%s/0x%02X len %u", type.c_str(), node[1], static_cast<unsigned>(node[2] | (node[3] << 8)));
}

// Each node of a path, the end node included; walked only once the path's size is known (the
// same check the services make), and cut after a few nodes.
std::string DevicePathName(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) return "NULL";
  const std::optional<std::size_t> size = DevicePathSize(path);
  if (!size) return "(malformed device path)";
  constexpr std::size_t kMaxNodes = 8;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
  std::string out = "[";
  std::size_t offset = 0;
  for (std::size_t index = 0; offset < *size; ++index) {
    if (index == kMaxNodes) return out + ", ...]";
    out += (index == 0 ? "" : ", ") + DeviceNodeName(bytes + offset);
    // A node's length includes its four header bytes, so adding it lands on the next node.
    offset += bytes[offset + 2] | (bytes[offset + 3] << 8);
  }
  return out + "]";
}

}  // namespace

std::string HealthStatusName(std::uint64_t status) {
  static constexpr const char* kNames[] = {
      "EfiDriverHealthStatusHealthy",
      "EfiDriverHealthStatusRepairRequired",
      "EfiDriverHealthStatusConfigurationRequired",
      "EfiDriverHealthStatusFailed",
      "EfiDriverHealthStatusReconnectRequired",
      "EfiDriverHealthStatusRebootRequired",
  };
  // The status value is the index into kNames, so a name must exist for each value up to the last
  // enumerator.
  static_assert(EfiDriverHealthStatusRebootRequired == std::size(kNames) - 1);
  if (status < std::size(kNames)) return kNames[status];
  return Format("health status %llu", static_cast<unsigned long long>(status));
}

namespace {

// The caller holds session.mutex, because the Event and HiiHandle kinds add to the session's maps.
// The mutex is not recursive, so nothing called from here may begin a traced call. Several kinds
// read through the pointer, which must still be valid at that moment.
std::string Decode(TraceKind kind, std::uint64_t value) {
  const auto* pointer = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(value));
  switch (kind) {
    case TraceKind::Number:
      return std::to_string(value);
    case TraceKind::Hex:
      return Format("0x%llx", static_cast<unsigned long long>(value));
    case TraceKind::Flag:
      return value != 0 ? "TRUE" : "FALSE";
    case TraceKind::Pointer:
      return pointer == nullptr ? "NULL" : Format("%p", pointer);
    case TraceKind::Code:
      return pointer == nullptr ? "NULL" : PoolLedger::SiteOf(pointer);
    case TraceKind::Handle:
      return HandleName(pointer);
    case TraceKind::Event:
      return ShortName(session.events, "ev", pointer);
    case TraceKind::Guid:
      return pointer == nullptr ? "NULL" : GuidDisplay(*static_cast<const EFI_GUID*>(pointer));
    case TraceKind::Text16:
      return Text16(static_cast<const CHAR16*>(pointer));
    case TraceKind::Ascii:
      return Ascii(static_cast<const char*>(pointer));
    case TraceKind::Tpl:
      return TplName(value);
    case TraceKind::MemoryType:
      return MemoryTypeName(static_cast<EFI_MEMORY_TYPE>(value));
    case TraceKind::EventType:
      return EventTypeName(value);
    case TraceKind::Status:
      return StatusName(value);
    case TraceKind::HiiHandle:
      return ShortName(session.hiiHandles, "hii", pointer);
    case TraceKind::PackageList:
      return PackageListName(static_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(pointer));
    case TraceKind::SectionType:
      return SectionTypeName(value);
    case TraceKind::PpiList:
      return PpiListName(static_cast<const EFI_PEI_PPI_DESCRIPTOR*>(pointer));
    case TraceKind::BrowserAction:
      return BrowserActionName(value);
    case TraceKind::DevicePath:
      return DevicePathName(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(pointer));
    case TraceKind::DeviceNode:
      return pointer == nullptr ? "NULL" : DeviceNodeName(static_cast<const std::uint8_t*>(pointer));
    case TraceKind::HealthStatus:
      return HealthStatusName(value);
    case TraceKind::Void:
      return "(returned)";
  }
  // Reached only by a value outside the cases above. Leaving out a default label lets the compiler
  // warn when a new kind has no case.
  return "?";
}

// Kept as a double, so parts of a microsecond are not lost.
double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Trace events, under the session's mutex: a track per image, the platform's own calls on one
// of their own.
constexpr int kPhaseTrack = 0;

int TrackOf(std::string image) {
  if (image == "host") image = "platform";
  // The first image gets tid 1, since 0 belongs to the phases; an image seen before keeps its tid.
  const auto [it, added] = session.tracks.emplace(image, static_cast<int>(session.tracks.size() + 1));
  return it->second;
}

void AddEvent(const char* phase, std::string_view name, int track, Clock::time_point at, nlohmann::json args) {
  // Times count from session.start, the zero that the text lines use too.
  nlohmann::json event = {{"ph", phase}, {"pid", 1}, {"tid", track}, {"ts", Microseconds(at - session.start)}};
  if (!name.empty()) event["name"] = name;
  // The {} that the phase functions pass is a null value, which counts as empty too, so the event
  // then has no args member.
  if (!args.empty()) event["args"] = std::move(args);
  session.jsonEvents.push_back(std::move(event));
}

// The end event of a kept frame, with its result and outputs.
void EndEvent(Frame& frame, const std::string& result) {
  // Takes the mutex itself, so callers must not hold it. A frame that Disable closed can still
  // reach Finish later; its track is -1 by then, and it gets no second end event.
  if (frame.track < 0) return;
  std::lock_guard lock(session.mutex);
  if (session.jsonFile != nullptr) {
    frame.endArgs["result"] = result;
    AddEvent("E", frame.service, frame.track, Clock::now(), std::move(frame.endArgs));
  }
  frame.track = -1;
}

// Thread names for the tracks, then every event; the file is closed after.
void WriteJson() {
  // The caller holds the mutex. Without an open file there is nothing to write, which lets Disable
  // call this every time.
  if (session.jsonFile == nullptr) return;
  nlohmann::json all = nlohmann::json::array();
  // "M" events are metadata: they label a track for the viewer and carry no time.
  auto name = [&](int tid, const std::string& text) {
    all.push_back({{"ph", "M"}, {"pid", 1}, {"tid", tid}, {"name", "thread_name"}, {"args", {{"name", text}}}});
  };
  all.push_back({{"ph", "M"}, {"pid", 1}, {"name", "process_name"}, {"args", {{"name", "zema machine"}}}});
  name(kPhaseTrack, "boot phases");
  for (const auto& [image, tid] : session.tracks) name(tid, image);
  for (nlohmann::json& event : session.jsonEvents) all.push_back(std::move(event));
  *session.jsonFile << nlohmann::json{{"traceEvents", std::move(all)}, {"displayTimeUnit", "ms"}}.dump() << "\n";
  // Closes the file; the null pointer is also what tells the other functions to stop keeping
  // events.
  session.jsonFile.reset();
  session.jsonEvents = nlohmann::json::array();
  session.tracks.clear();
  session.phases.clear();
}

void FlushPending() {
  if (pending.empty()) return;
  // Inner calls finish first: if #1 calls #2, the lines arrive as #2, #1 and are sorted by number
  // into #1, #2.
  std::sort(pending.begin(), pending.end());
  // Held over the whole batch, so lines of another thread cannot fall in between.
  std::lock_guard lock(session.mutex);
  if (session.out != nullptr) {
    for (const auto& [sequence, line] : pending) *session.out << line;
    session.out->flush();
  }
  // Cleared even when no text stream is set, so lines queued while only trace events are kept do
  // not pile up.
  pending.clear();
}

void WriteLine(const Frame& frame, std::size_t depth, const std::string& result, const std::string& duration) {
  // The "%*s" with an empty text indents by two spaces per level: depth 3 gives 6 spaces before
  // the service name.
  std::string line = Format("%11.3f ms #%-6llu %-26s %*s%s(%s)", Microseconds(frame.start - session.start) / 1000,
                            static_cast<unsigned long long>(frame.sequence), frame.caller.c_str(),
                            static_cast<int>(2 * depth), "", frame.service, frame.args.c_str());
  line += " -> " + result;
  if (!frame.outputs.empty()) line += " {" + frame.outputs + "}";
  line += duration + "\n";
  // Only queued here; the line reaches the stream once the outermost call of this thread has
  // ended.
  pending.emplace_back(frame.sequence, std::move(line));
  if (depth == 0) FlushPending();
}

// Index of the frame and its depth (the frames below it).
void Finish(std::size_t index, const std::string& result, bool timed) {
  // The frame may have been dropped since it began, and its index then no longer names an open
  // call.
  if (index >= frames.size()) return;
  Frame& frame = frames[index];
  EndEvent(frame, result);
  const std::string duration = timed ? Format(" (%.1f us)", Microseconds(Clock::now() - frame.start)) : "";
  WriteLine(frame, index, result, duration);
  // Drops this frame and whatever lies above it; the reference above is invalid from here on.
  frames.resize(index);
}

// image: selected by the filter; shown: the caller column.
std::size_t BeginFrame(const char* service, const std::string& image, std::string shown, const void* frameAddress) {
  const auto stack = reinterpret_cast<std::uintptr_t>(frameAddress);
  // The stack grows down: a recorded frame at or below this one has already ended (a longjmp
  // left it); with none open any more, what it held back is written.
  while (!frames.empty() && frames.back().stack <= stack) {
    // With frames at 0x7000 and 0x6F00 open, a call at 0x6F80 closes the second and nests inside
    // the first. The dropped call gets an end event but no text line.
    EndEvent(frames.back(), "(left by a jump)");
    frames.pop_back();
  }
  if (frames.empty()) FlushPending();
  std::uint64_t sequence = 0;
  int track = -1;
  std::size_t beginEvent = 0;
  // Read once, so the text line and the begin event agree on the start.
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(session.mutex);
    // Comes before the number is taken, so calls that the filter leaves out make no gaps in the
    // sequence.
    if ((session.out == nullptr && session.jsonFile == nullptr) || !Selected(session.filter, image, service)) {
      return TraceHook::kNotTraced;
    }
    sequence = ++session.sequence;
    if (session.jsonFile != nullptr) {
      track = TrackOf(image);
      // The size before the append is the index of the event added next; the lock keeps other
      // threads from appending in between.
      beginEvent = session.jsonEvents.size();
      AddEvent("B", service, track, now, nlohmann::json::object());
    }
  }
  frames.push_back(Frame{stack, service, std::move(shown), {}, {}, sequence, now, track, beginEvent});
  return frames.size() - 1;
}

std::size_t Begin(const char* service, const void* caller, const void* frameAddress) {
  std::string callerName = PoolLedger::OwnerOf(caller);
  // The same name serves the filter and the caller column here, unlike in BeginInto.
  return BeginFrame(service, callerName, callerName, frameAddress);
}

std::size_t BeginInto(const char* member, const void* callee, const void* frameAddress) {
  const std::string calleeName = PoolLedger::OwnerOf(callee);
  // The platform's calls into its own drivers are not the images' story.
  if (calleeName == "host") return TraceHook::kNotTraced;
  // The filter sees the plain image name, while the column reads "into" and that name.
  return BeginFrame(member, calleeName, "into " + calleeName, frameAddress);
}

void EndAs(std::size_t frame, TraceKind kind, std::uint64_t value) {
  if (frame >= frames.size()) return;
  std::string text;
  {
    std::lock_guard lock(session.mutex);  // the short-name maps
    text = Decode(kind, value);
  }
  // Called after the lock is released, because EndEvent and FlushPending lock the same mutex.
  Finish(frame, text, true);
}

// Finishes the frame while control is still here, so the line is not lost with the call. There is
// no duration, as the call has not ended.
void EndNoReturn(std::size_t frame) { Finish(frame, "(does not return)", false); }

void Argument(std::size_t index, bool after, const char* name, TraceKind kind, std::uint64_t value) {
  if (index >= frames.size()) return;
  std::string text;
  {
    std::lock_guard lock(session.mutex);  // the short-name maps
    // Decoded to text right away, since the memory behind a pointer may change or go before the
    // line is written.
    text = Decode(kind, value);
  }
  Frame& frame = frames[index];
  if (frame.track >= 0) {
    if (after) {
      // The frame belongs to this thread, so no lock is needed; the begin event below sits in the
      // shared array and needs one.
      frame.endArgs[name] = text;
    } else {
      std::lock_guard lock(session.mutex);
      // The array is emptied when a trace ends or a new one starts, so an index from an older
      // frame may lie past its end.
      if (session.jsonFile != nullptr && frame.beginEvent < session.jsonEvents.size()) {
        session.jsonEvents[frame.beginEvent]["args"][name] = text;
      }
    }
  }
  std::string& into = after ? frame.outputs : frame.args;
  if (!into.empty()) into += ", ";
  into += std::string(name) + "=" + text;
}

void Note(std::string_view text) {
  std::uint64_t sequence = 0;
  Clock::time_point start;
  {
    std::lock_guard lock(session.mutex);
    // Notes go to the text trace only; with trace events alone they are dropped.
    if (session.out == nullptr) return;
    sequence = ++session.sequence;
    // Copied under the lock, so the line can be formatted after its release.
    start = session.start;
  }
  std::string line =
      Format("%11.3f ms #%-6llu %-26s %*s", Microseconds(Clock::now() - start) / 1000,
             static_cast<unsigned long long>(sequence), "platform", static_cast<int>(2 * frames.size()), "");
  // Queued like a call's line, so a note made during a call is printed below that call, indented
  // one level deeper.
  pending.emplace_back(sequence, line + std::string(text) + "\n");
  if (frames.empty()) FlushPending();
}

bool PhaseBegin(const char* name) {
  std::lock_guard lock(session.mutex);
  // False tells the caller that no phase was opened.
  if (session.jsonFile == nullptr) return false;
  AddEvent("B", name, kPhaseTrack, Clock::now(), {});
  // The name is copied here, because PhaseEnd needs it for the matching end event.
  session.phases.emplace_back(name);
  return true;
}

void PhaseEnd() {
  std::lock_guard lock(session.mutex);
  // Gone with the trace's end, which closed it already.
  if (session.jsonFile == nullptr || session.phases.empty()) return;
  AddEvent("E", session.phases.back(), kPhaseTrack, Clock::now(), {});
  session.phases.pop_back();
}

// Filled by position, so the order must match TraceWriter's members.
constexpr TraceWriter kWriter{Begin, BeginInto, EndAs, EndNoReturn, Argument, Note, PhaseBegin, PhaseEnd};

}  // namespace

void Trace::Enable(std::string_view filter, std::ostream* out) {
  // Must come before the lock, which Disable takes itself. It also finishes an open trace event
  // file, so to have both traces call Enable first and EnableJson after it.
  Disable();
  {
    std::lock_guard lock(session.mutex);
    session.out = out;
    session.filter = SplitTraceFilter(filter);
    session.start = Clock::now();
    session.events.clear();
    session.hiiHandles.clear();
    session.sequence = 0;
  }
  // A null stream leaves the trace off: Enable then only ends the previous one.
  TraceHook::Attach(out != nullptr ? &kWriter : nullptr);
}

bool Trace::EnableJson(const std::filesystem::path& file, std::string* error) {
  // Opened before the session is touched, so a failure leaves a running trace as it was.
  auto stream = std::make_unique<std::ofstream>(file, std::ios::trunc);
  if (!*stream) {
    if (error != nullptr) *error = "cannot open the trace event file " + file.string();
    return false;
  }
  std::lock_guard lock(session.mutex);
  // Beside a text trace, its filter and start time stay in force, so events and lines cover the
  // same calls on the same clock.
  if (session.out == nullptr) {
    // Alone: every call, timed from now.
    session.filter.clear();
    session.start = Clock::now();
  }
  session.jsonFile = std::move(stream);
  session.jsonEvents = nlohmann::json::array();
  session.tracks.clear();
  session.phases.clear();
  TraceHook::Attach(&kWriter);
  return true;
}

bool Trace::EnableFile(std::string_view filter, const std::filesystem::path& file, std::string* error) {
  auto stream = std::make_unique<std::ofstream>(file, std::ios::trunc);
  if (!*stream) {
    if (error != nullptr) *error = "cannot open the trace file " + file.string();
    return false;
  }
  // Enable's own Disable resets session.file, so the new stream may be stored there only
  // afterwards.
  Enable(filter, stream.get());
  std::lock_guard lock(session.mutex);
  // Moving the unique_ptr does not move the stream, so the pointer given to Enable stays valid.
  session.file = std::move(stream);
  return true;
}

void Trace::Disable() {
  // Comes first, while session.out still points at the stream that the held-back lines belong to.
  FlushPending();
  // Calls and phases still open end here, so that every begin has its end.
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame)
    EndEvent(*frame, "(still running when the trace ended)");
  // Detached before the session is taken apart, so that new calls stop reaching the writer.
  TraceHook::Attach(nullptr);
  std::lock_guard lock(session.mutex);
  // Closed from the innermost outwards, as nested begin and end events require, and before
  // WriteJson so the ends are in the file.
  while (!session.phases.empty()) {
    AddEvent("E", session.phases.back(), kPhaseTrack, Clock::now(), {});
    session.phases.pop_back();
  }
  WriteJson();
  // Cleared before the file is closed, since out may point to that very stream.
  session.out = nullptr;
  session.file.reset();
}

}  // namespace zema
