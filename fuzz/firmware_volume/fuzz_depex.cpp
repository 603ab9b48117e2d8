// Any bytes as a DXE and a PEI dependency expression: refused with a reason, or evaluated (against
// installed protocols chosen by the GUIDs' bytes) with the stack kept inside its bounds.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "emulator/devices/depex.h"
#include "support/uefi/dependency_expression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  for (const zema::DepexPhase phase : {zema::DepexPhase::Dxe, zema::DepexPhase::Pei}) {
    const zema::Result<zema::Depex> depex = zema::ParseDepex(input, phase);
    if (!depex) {
      if (depex.Message().empty()) std::abort();
      continue;
    }
    if (depex->ops.empty() || depex->ops.back().opcode != EFI_DEP_END) std::abort();
    const auto installed = [](const EFI_GUID& guid) { return (guid.Data1 & 1) != 0; };
    zema::EvaluateDepex(*depex, installed);
    for (const EFI_GUID& missing : zema::DepexMissing(*depex, installed)) {
      if (installed(missing)) std::abort();
    }
    if (zema::DepexText(*depex).empty()) std::abort();
  }
  return 0;
}
