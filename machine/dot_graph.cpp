// The handle graph, read through the boot services a shell's dh reads: ProtocolsPerHandle and
// OpenProtocolInformation.
#include "machine/dot_graph.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "emulator/base/guid.h"
#include "emulator/base/guid_names.h"
#include "emulator/base/text_format.h"
#include "emulator/base/utf.h"
#include "emulator/core/device_path_services.h"
#include "emulator/core/machine.h"
#include "emulator/hii/browser_core.h"
#include "machine/commands.h"
#include "machine/platform.h"
#include "support/uefi/uefi.h"

namespace zema {
namespace {

// Text in a double-quoted dot string; in a record label {}|<> are the record's, so escaped too.
std::string Escaped(std::string_view text, bool record) {
  // The backslash is in both sets because it starts an escape itself. In a record label "a|b"
  // becomes "a\|b"; unescaped, the bar would open a second field. In an edge label the bar is
  // plain text and stays as it is.
  const std::string_view special = record ? "\"\\{}|<>" : "\"\\";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The entry is held by value, and the handle and protocol are kept beside it, because the
// service's buffer is freed right after copying and an entry names only the agent and the
// controller, not what was opened.
struct Open {
  EFI_HANDLE handle;
  std::string protocol;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY entry;
};

struct HandleInfo {
  std::vector<std::string> protocols;
  std::string path;  // the device path as text, when it has one
};

}  // namespace

// Works in three passes: read handles and open records, choose what the view shows, then print
// nodes and edges. `order` keeps the database's sequence for the output, since the map is sorted
// by handle value.
std::string DotGraph(BootedPlatform& booted, DotView view) {
  Machine& machine = booted.GetMachine();
  EFI_BOOT_SERVICES* bs = machine.BootServices();
  std::map<EFI_HANDLE, HandleInfo> handles;
  std::vector<EFI_HANDLE> order;
  std::vector<Open> opens;
  for (EFI_HANDLE handle : machine.Protocols().Handles()) {
    EFI_GUID** guids = nullptr;
    UINTN count = 0;
    // A handle skipped here never enters `handles`, so an edge that still refers to it is drawn to
    // a "gone_" node.
    if (bs->ProtocolsPerHandle(handle, &guids, &count) != EFI_SUCCESS) continue;
    HandleInfo& info = handles[handle];
    order.push_back(handle);
    for (UINTN i = 0; i < count; i++) {
      const std::string protocol = ProtocolText(*guids[i]);
      info.protocols.push_back(protocol);
      if (SameGuid(*guids[i], EFI_DEVICE_PATH_PROTOCOL_GUID)) {
        const std::optional<std::u16string> text = DevicePathText(
            static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(machine.Protocols().InterfaceOf(handle, *guids[i])));
        // A malformed path gets a text instead of staying empty, so the device tree's test for a
        // non-empty path still counts that handle as a device.
        info.path = text ? Utf8(*text) : "(malformed path)";
      }
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
      UINTN entryCount = 0;
      if (bs->OpenProtocolInformation(handle, guids[i], &entries, &entryCount) == EFI_SUCCESS) {
        for (UINTN e = 0; e < entryCount; e++) opens.push_back({handle, protocol, entries[e]});
        bs->FreePool(entries);
      }
    }
    // Only now may the array go: the loop above reads guids[i] up to its last turn.
    bs->FreePool(guids);
  }
  // The tree: drivers that manage a controller, the controllers, and the children they made.
  std::set<EFI_HANDLE> shown;
  auto byDriver = [](const Open& open) { return (open.entry.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0; };
  auto byChild = [](const Open& open) { return (open.entry.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0; };
  if (view == DotView::Handles) {
    shown.insert(order.begin(), order.end());
  } else {
    for (const Open& open : opens) {
      // The agent may be null or no current handle. That does no harm in `shown`, which only
      // filters the handles of `order`.
      if (byDriver(open)) shown.insert({open.handle, open.entry.AgentHandle});
      if (byChild(open)) shown.insert({open.handle, open.entry.ControllerHandle});
    }
    for (EFI_HANDLE handle : order) {
      if (!handles[handle].path.empty()) shown.insert(handle);
    }
  }
  // An open record's agent may be no handle: the platform's own opens, or a handle gone since.
  std::set<std::string> others;
  // Gives the node's identifier and, for a handle not in the database, records it in `others`.
  // Those nodes are declared after the edges, because the edges are what fill the set.
  auto node = [&](EFI_HANDLE handle) {
    if (handles.contains(handle)) return HandleText(handle);  // the boot's number, as dh shows it
    const std::string other =
        handle == nullptr ? std::string("platform") : Format("gone_%zx", reinterpret_cast<std::uintptr_t>(handle));
    others.insert(other);
    return other;
  };
  std::ostringstream out;
  out << (view == DotView::Handles ? "digraph handles {\n" : "digraph devtree {\n");
  out << "  rankdir=LR;\n  node [shape=record, fontname=\"monospace\", fontsize=10];\n"
      << "  edge [fontname=\"monospace\", fontsize=9];\n";
  for (EFI_HANDLE handle : order) {
    if (!shown.contains(handle)) continue;
    const HandleInfo& info = handles[handle];
    const std::optional<std::string> name = booted.HandleName(handle);
    std::string label = Escaped(HandleText(handle) + (name ? " (" + *name + ")" : ""), true);
    // The line break is added after escaping; passed through Escaped, its backslash would be
    // doubled and dot would print it as text.
    if (!info.path.empty()) label += "\\n" + Escaped(info.path, true);
    if (view == DotView::Handles) {
      for (const std::string& protocol : info.protocols) label += "|" + Escaped(protocol, true);
    }
    // The inner braces are left unescaped on purpose: in a record they turn the direction of the
    // fields, so that with rankdir=LR the protocols stack below the handle's label.
    out << "  " << node(handle) << " [label=\"{" << label << "}\"];\n";
  }
  for (const Open& open : opens) {
    const std::string how = open.protocol + " " + OpenAttributesText(open.entry.Attributes);
    // The child test comes first, so a record with both attributes is drawn once, as parent to
    // child. A record with neither appears in the handles view only.
    if (byChild(open)) {
      // The parent controller to the child its driver made.
      out << "  " << node(open.handle) << " -> " << node(open.entry.ControllerHandle) << " [label=\""
          << Escaped("child: " + how, false) << "\", style=bold];\n";
    } else if (byDriver(open)) {
      out << "  " << node(open.entry.AgentHandle) << " -> " << node(open.handle) << " [label=\""
          << Escaped("manages: " + how, false) << "\", color=blue];\n";
    } else if (view == DotView::Handles) {
      out << "  " << node(open.entry.AgentHandle) << " -> " << node(open.handle) << " [label=\"" << Escaped(how, false)
          << "\", style=dashed];\n";
    }
  }
  for (const std::string& other : others) {
    out << "  " << other << " [shape=box, label=\""
        << (other == "platform" ? "the platform (no agent handle)" : "a handle no longer there") << "\"];\n";
  }
  out << "}\n";
  return out.str();
}

std::optional<std::string> WriteDotCommand(BootedPlatform& machine, DotView view, std::string_view arguments) {
  constexpr std::string_view kOption = "--dot";
  // The size test guards the index after it. "--dot " has 6 characters and is refused; "--dot x"
  // has 7 and passes. The rest of the line is the file name, so blanks inside it are kept.
  if (!arguments.starts_with(kOption) || arguments.size() <= kOption.size() + 1 || arguments[kOption.size()] != ' ') {
    return "expected --dot FILE, got \"" + std::string(arguments) + "\"";
  }
  std::string_view file = arguments.substr(kOption.size() + 1);
  while (!file.empty() && file.front() == ' ') file.remove_prefix(1);
  std::ofstream out{std::filesystem::path(file)};
  out << DotGraph(machine, view);
  // Closing flushes what is still buffered, so the test below catches a failed open, a failed
  // write and a failed flush alike.
  out.close();
  if (!out) return "cannot write " + std::string(file);
  return std::nullopt;
}

}  // namespace zema
