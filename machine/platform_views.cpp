// The views of the platform behind the handles: its physical memory and what a sleep keeps of
// it, the graphics output's modes, and every driver's health.
#include <algorithm>
#include <iomanip>

#include "emulator/base/status_names.h"
#include "emulator/base/text_format.h"
#include "emulator/base/utf.h"
#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"
#include "emulator/debug/trace.h"
#include "emulator/hii/browser_core.h"
#include "emulator/hii/hii_platform.h"
#include "emulator/hii/ifr_parser.h"
#include "emulator/pei/physical_memory.h"
#include "emulator/pei/s3_scenario.h"
#include "machine/commands.h"
#include "machine/platform.h"
#include "support/uefi/graphics_output.h"
#include "support/uefi/uefi.h"

namespace zema {
namespace {

// Three console commands print the platform's state to the session's output. MemoryMap computes
// its table from the resume scenario's fixed ranges, filling the gaps between them, while Mode and
// Health question the running platform through its own protocols. Health therefore runs driver
// code: it asks each health driver about itself, then its controllers, then their children, and
// resolves message texts in the HII database. The commands return an empty outcome once they have
// printed, and Mode returns a text when there is no graphics output.
struct MemoryLine {
  std::uint64_t base;
  std::uint64_t size;
  // Points to a string literal, so nothing owns it. Compare it by content, as the SLEEP column
  // does, not by pointer.
  const char* kind;
  bool kept;  // across a sleep
  std::string what;
};

const char* KindName(S3MemoryType type) {
  switch (type) {
    case S3MemoryType::Reserved:
      return "EfiReservedMemoryType";
    case S3MemoryType::AcpiNvs:
      return "EfiACPIMemoryNVS";
    case S3MemoryType::Smram:
      return "SMRAM";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // point out a new type without a name.
  return "?";
}

// The message texts of a health answer, from the package lists they name.
std::string MessageText(Session& s, const EFI_DRIVER_HEALTH_HII_MESSAGE& message) {
  const HiiPackageList* list = s.machine.Hii().Database().Find(message.HiiHandle);
  // A list that isn't found becomes an error like one whose strings can't be read, so both end in
  // the same text below.
  const Result<StringTables> tables = list != nullptr ? ReadStringTables(*list) : Error{"the package list is gone"};
  if (!tables) return "(message in a package list that is gone)";
  const std::u16string text = TextOf(*tables, message.StringId);
  // A string the tables lack comes back empty; its number is printed instead, so the message still
  // shows up.
  return text.empty() ? Format("(string %u missing)", message.StringId) : Utf8(text);
}

}  // namespace

Outcome MemoryMap(Session& s, std::string_view) {
  // The pre-memory and resume platform's memory: what the boot path keeps, and between those
  // ranges what a sleep overwrites.
  std::vector<MemoryLine> lines;
  for (const S3MemoryRange& range : ResumeScenario::SurvivingRanges()) {
    lines.push_back({range.base, range.size, KindName(range.type), true, range.what});
  }
  // The walk below only moves upwards, so it finds the gaps only if the ranges come by rising
  // base.
  std::sort(lines.begin(), lines.end(), [](const MemoryLine& a, const MemoryLine& b) { return a.base < b.base; });
  std::vector<MemoryLine> map;
  // The first address not yet covered by a line of the map.
  std::uint64_t at = PhysicalMemory::kDefaultBase;
  const std::uint64_t end = PhysicalMemory::kDefaultBase + PhysicalMemory::kDefaultSize;
  for (const MemoryLine& line : lines) {
    // Whatever lies between the covered part and the next range is memory a sleep overwrites. With
    // at 0x1000 and a range at 0x3000 of size 0x1000, this adds 0x2000 bytes from 0x1000, and at
    // then becomes 0x4000.
    if (line.base > at) map.push_back({at, line.base - at, "EfiConventionalMemory", false, ""});
    map.push_back(line);
    // The maximum keeps a range that lies inside an earlier one from moving the position back,
    // which would list memory twice.
    at = std::max(at, line.base + line.size);
  }
  if (at < end) map.push_back({at, end - at, "EfiConventionalMemory", false, ""});
  for (MemoryLine& line : map) {
    const std::uint64_t stack = ResumeScenario::kPeiStack;
    // Half-open test: the line's first address belongs to it, base + size to the next. Only a gap
    // line is labelled, so a kept range keeps its own text.
    if (!line.kept && stack >= line.base && stack < line.base + line.size) line.what = "holds the PEI core's stack";
  }
  // Added after the walk, so the device registers don't take part in the gaps. Its kept flag is
  // false, but the SLEEP column goes by the kind and prints "device".
  map.push_back({0xFEE00000, 0x1000, "EfiMemoryMappedIO", false, "local APIC registers (every access traps)"});
  s.out << "START              END                KIND                    SLEEP      WHAT\n";
  for (const MemoryLine& line : map) {
    // The end shown is the last address inside: 0xFEE00000 with size 0x1000 ends at 0xFEE00FFF.
    s.out << Format("0x%016llX 0x%016llX ", static_cast<unsigned long long>(line.base),
                    static_cast<unsigned long long>(line.base + line.size - 1))
          << std::left << std::setw(24) << line.kind << std::setw(11)
          << (line.kept                                            ? "kept"
              : std::string_view(line.kind) == "EfiMemoryMappedIO" ? "device"
                                                                   : "scrubbed")
          << line.what << "\n";
  }
  s.out << "driver phase: " << s.machine.GetMachine().Pool().LiveCount()
        << " pool buffers held (boot-services memory: gone at a sleep)\n";
  return std::nullopt;
}

Outcome Mode(Session& s, std::string_view) {
  EFI_BOOT_SERVICES* bs = s.machine.GetMachine().BootServices();
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  // The tests run in this order because each later one reads through what the earlier one
  // established.
  if (bs->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&gop)) != EFI_SUCCESS ||
      gop == nullptr || gop->Mode == nullptr) {
    return std::string("there is no graphics output");
  }
  // Mode numbers run from 0 to MaxMode - 1.
  for (UINT32 mode = 0; mode < gop->Mode->MaxMode; mode++) {
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    const EFI_STATUS status = gop->QueryMode(gop, mode, &size, &info);
    s.out << (mode == gop->Mode->Mode ? "* " : "  ") << "mode " << mode << "  ";
    // A mode that can't be queried still gets its line, with the status, and the listing goes on
    // with the next.
    if (status != EFI_SUCCESS || info == nullptr) {
      s.out << "QueryMode answered " << StatusName(status) << "\n";
      continue;
    }
    s.out << info->HorizontalResolution << "x" << info->VerticalResolution << "\n";
    // QueryMode allocates the information for its caller, who has to free it; without this each
    // listing would leave one pool buffer per mode behind.
    bs->FreePool(info);
  }
  // This one belongs to the protocol's mode structure and must not be freed.
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* current = gop->Mode->Info;
  s.out << "current: mode " << gop->Mode->Mode;
  if (current != nullptr) s.out << " (" << current->HorizontalResolution << "x" << current->VerticalResolution << ")";
  s.out << " of " << gop->Mode->MaxMode << "\n";
  return std::nullopt;
}

Outcome Health(Session& s, std::string_view) {
  Machine& machine = s.machine.GetMachine();
  EFI_BOOT_SERVICES* bs = machine.BootServices();
  // A copy taken before the first driver is called, so the loops below keep walking the same list
  // whatever the calls do to the handles.
  const std::vector<EFI_HANDLE> handles = machine.Protocols().Handles();
  std::size_t drivers = 0;
  for (EFI_HANDLE driver : machine.Protocols().HandlesWith(EFI_DRIVER_HEALTH_PROTOCOL_GUID)) {
    auto* health = static_cast<EFI_DRIVER_HEALTH_PROTOCOL*>(
        machine.Protocols().InterfaceOf(driver, EFI_DRIVER_HEALTH_PROTOCOL_GUID));
    // May be null, as a driver need not offer names; its controllers are then listed by handle
    // text alone.
    auto* names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(
        machine.Protocols().InterfaceOf(driver, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
    drivers++;
    // One answer: its state, messages and form; false when the driver does not manage the pair.
    const auto answer = [&](EFI_HANDLE controller, EFI_HANDLE child, std::size_t depth) {
      // Preset so that an output the driver leaves untouched still has a defined value.
      EFI_DRIVER_HEALTH_STATUS status = EfiDriverHealthStatusHealthy;
      EFI_DRIVER_HEALTH_HII_MESSAGE* messages = nullptr;
      EFI_HII_HANDLE form = nullptr;
      const EFI_STATUS asked = CallInto("DriverHealth.GetHealthStatus", NoTraceArgs{}, health->GetHealthStatus, health,
                                        controller, child, &status, &messages, &form);
      // Nothing has been printed yet, so a pair the driver doesn't manage leaves no trace in the
      // listing.
      if (asked != EFI_SUCCESS) return false;
      std::string name;
      if (controller != nullptr) {
        // With a child given, the line is about the child; the controller stands on the line above
        // it.
        name = HandleText(child != nullptr ? child : controller);
        CHAR16* text = nullptr;
        if (names != nullptr &&
            CallInto("ComponentName2.GetControllerName", NoTraceArgs{}, names->GetControllerName, names, controller,
                     child, reinterpret_cast<const CHAR8*>("en-US"), &text) == EFI_SUCCESS &&
            text != nullptr) {
          name += " " + Utf8(text);
        }
      } else {
        // A null controller asks about the driver as a whole, so the line carries the driver's own
        // name.
        name = HandleText(driver) + " " + DriverName(s, driver).value_or("(no name)");
      }
      // Driver, controller and child lines are indented by 0, 2 and 4 spaces, and a message by two
      // more than its line.
      s.out << std::string(2 * depth, ' ') << name << ": " << HealthStatusName(status);
      if (form != nullptr) s.out << "  (has a configuration form)";
      s.out << "\n";
      // The list ends at a null handle; walked no further than a sane length.
      for (std::size_t i = 0; messages != nullptr && i < 64 && messages[i].HiiHandle != nullptr; i++) {
        s.out << std::string(2 * depth + 2, ' ') << "message: " << MessageText(s, messages[i]) << "\n";
      }
      // The driver allocates the message array and the caller frees it, after the texts have been
      // printed.
      if (messages != nullptr) bs->FreePool(messages);
      return true;
    };
    // The result isn't used: the controllers are asked even when the driver gives no answer for
    // itself.
    answer(nullptr, nullptr, 0);
    for (EFI_HANDLE controller : handles) {
      // Children are tried only under a controller the driver answered for, which keeps the calls
      // down. With 50 handles and one managed controller that is 1 + 49 + 48 = 98 calls, not one
      // for every pair.
      if (controller == driver || !answer(controller, nullptr, 1)) continue;
      for (EFI_HANDLE child : handles) {
        if (child != controller && child != driver) answer(controller, child, 2);
      }
    }
  }
  if (drivers == 0) s.out << "no driver reports its health\n";
  return std::nullopt;
}

}  // namespace zema
