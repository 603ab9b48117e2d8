// Text views of the running machine for a debugger.
#include "emulator/debug/debugger_views.h"

#include <string>
#include <utility>
#include <vector>

#include "emulator/base/guid.h"
#include "emulator/base/guid_names.h"
#include "emulator/base/text_format.h"
#include "emulator/core/images.h"
#include "emulator/core/machine.h"
#include "emulator/core/protocol_db.h"
#include "emulator/loader/pe_loader.h"

namespace zema {
namespace {

// What the last call answered: the debugger reads it before it calls again.
std::string answer;

// The views return through here because a pointer into one of their local strings would dangle as
// soon as they returned.
const char* Answer(std::string text) {
  answer = std::move(text);
  return answer.c_str();
}

constexpr const char* kNoMachine = "no machine is running on this thread\n";

}  // namespace
}  // namespace zema

using namespace zema;

// The used attribute keeps the function in the binary although no code calls it, and C linkage
// gives the debugger a plain name to call.
extern "C" [[gnu::used]] const char* ZemaDebugHandles() {
  Machine* machine = Machine::CurrentOrNull();
  if (machine == nullptr) return Answer(kNoMachine);
  // Taken once, then searched again for each handle; the inner loop keeps its order for the
  // protocols of one handle.
  const std::vector<ProtocolDatabase::Installed> installed = machine->Protocols().AllInstalled();
  std::string out;
  std::size_t number = 0;
  for (EFI_HANDLE handle : machine->Protocols().Handles()) {
    ++number;
    out += Format("handle %zu  %p", number, handle);
    // Mapped answers null for a handle that has no mapped image, and the line then ends after the
    // address.
    if (const PeImage* image = machine->Images().Mapped(handle)) out += "  (image " + image->Name() + ")";
    out += "\n";
    for (const ProtocolDatabase::Installed& entry : installed) {
      if (entry.handle == handle) out += Format("  %s  %p\n", ProtocolText(*entry.protocol).c_str(), entry.interface);
    }
  }
  return Answer(out.empty() ? "no handles\n" : out);
}

extern "C" [[gnu::used]] const char* ZemaDebugImages() {
  Machine* machine = Machine::CurrentOrNull();
  if (machine == nullptr) return Answer(kNoMachine);
  std::string out;
  // Images are found by way of the protocol database, so one is listed only while its handle is
  // there.
  for (EFI_HANDLE handle : machine->Protocols().Handles()) {
    const PeImage* image = machine->Images().Mapped(handle);
    if (image == nullptr) continue;
    out += Format("%-28s base %p  size 0x%zx  entry %p  handle %p\n", image->Name().c_str(),
                  static_cast<void*>(image->Base()), image->Size(), image->EntryPoint(), handle);
    out += "  debug copy: " + (image->DebugCopy().empty() ? std::string("(none)") : image->DebugCopy().string()) + "\n";
  }
  return Answer(out.empty() ? "no images are mapped\n" : out);
}

extern "C" [[gnu::used]] const char* ZemaDebugGuid(const EFI_GUID* address) {
  // Null is the one bad address caught here; anything else is dereferenced straight away.
  if (address == nullptr) return Answer("a null address holds no GUID\n");
  // A GUID without a known name is still printed in full, with a remark in place of the name.
  const char* name = FindGuidName(*address);
  return Answer(GuidText(*address) +
                (name != nullptr ? std::string("  ") + name : std::string("  (not a GUID the platform knows)")) + "\n");
}
