// Any stored "PlatformConfig" (its bytes, any length, and attributes), read back by the platform
// settings driver (host build) at its start and by its form: the PCD service gets the stored
// resolution exactly when a whole record is stored, the form's store shows it (or "Unset") as a
// terminated text, a choice routed through the form stores an 8-byte record of an offered mode,
// and after the unload no pool block is left or damaged.
//
// Input: consumed by FuzzedDataProvider in the order of the code below.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/devices/graphics_output.h"
#include "emulator/hii/hii_platform.h"
#include "fuzz/common/pool_check.h"
#include "fuzz/common/reused_world.h"
#include "platform_settings/platform_config.h"
#include "platform_settings/resolution_form.h"
#include "support/startup.h"
#include "support/uefi/pcd.h"

namespace {

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

// The sets the driver makes of the PCD service: (token, value, width).
struct PcdSet {
  UINTN token;
  UINT64 value;
  int width;
  bool operator==(const PcdSet&) const = default;
};
std::vector<PcdSet> pcdSets;

EFI_STATUS EFIAPI Set8(UINTN token, UINT8 value) {
  pcdSets.push_back({token, value, 8});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Set32(UINTN token, UINT32 value) {
  pcdSets.push_back({token, value, 32});
  return EFI_SUCCESS;
}

// The PCD service as the driver uses it. One instance for the run: the driver keeps the
// interface it located.
PCD_SERVICE_PROTOCOL* Pcd() {
  static PCD_SERVICE_PROTOCOL* pcd = [] {
    auto* p = new PCD_SERVICE_PROTOCOL{};
    p->Set8 = Set8;
    p->Set32 = Set32;
    return p;
  }();
  return pcd;
}

constexpr char16_t kStoreHeader[] =
    u"GUID=1cc53572800cab4c87ac3b084a6304b1&NAME=004d00610069006e0046006f0072006d00530074006100740065"
    u"&PATH=01041400dfc5dcd907405e4390988970935504b27fff0400";

std::u16string Hex32(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return std::u16string(text, text + 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static auto* worlds = new zema::fuzzing::ReusedWorld<zema::fuzzing::HiiWorld>();
  const auto lease = worlds->Fresh();
  zema::Machine* machine = &lease->machine;
  {
    zema::HiiPlatform& hii = lease->hii;
    EFI_HANDLE pcdHandle = nullptr;
    Expect(machine->Protocols().Install(&pcdHandle, &PCD_SERVICE_PROTOCOL_GUID, Pcd()) == EFI_SUCCESS);

    // The stored record: none, or any bytes under any attributes the store takes.
    std::optional<std::vector<std::uint8_t>> stored;
    if (in.ConsumeBool()) {
      std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 24));
      const UINT32 attributes =
          in.ConsumeBool() ? PLATFORM_CONFIG_ATTRIBUTES : in.ConsumeIntegral<std::uint8_t>() & 0x7F;
      machine->Variables().SetVariable(PLATFORM_CONFIG_NAME, &PLATFORM_SETTINGS_FORMSET_GUID, attributes, bytes.size(),
                                       bytes.data());
      if (const auto* variable = machine->Variables().Find(PLATFORM_CONFIG_NAME, PLATFORM_SETTINGS_FORMSET_GUID)) {
        stored = variable->data;
      }
    }
    std::vector<zema::GraphicsMode> modes;
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; n--) {
      modes.push_back({in.ConsumeIntegral<std::uint32_t>(), in.ConsumeIntegral<std::uint32_t>()});
    }
    // A stored resolution among the modes, at times.
    if (stored && stored->size() >= 8 && !modes.empty() && in.ConsumeBool()) {
      std::memcpy(&modes[0].width, stored->data(), 4);
      std::memcpy(&modes[0].height, stored->data() + 4, 4);
    }
    zema::GraphicsOutput output(*machine, modes);
    const bool before = in.ConsumeBool();
    if (before) output.Install();

    EFI_LOADED_IMAGE_PROTOCOL loaded{};
    loaded.SystemTable = machine->SystemTable();
    EFI_HANDLE image = nullptr;
    machine->Protocols().Install(&image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
    HobListCache = nullptr;  // a rebuilt world's snapshot may hold the last machine's
    pcdSets.clear();
    Expect(ImageEntry(image, machine->SystemTable()) == EFI_SUCCESS);
    if (!before) output.Install();

    // The stored resolution reaches the PCD service when both fields are stored, and only then.
    std::vector<PcdSet> expected;
    if (stored && stored->size() >= 8) {
      UINT32 width, height;
      std::memcpy(&width, stored->data(), 4);
      std::memcpy(&height, stored->data() + 4, 4);
      expected = {{40, width, 32}, {41, height, 32}, {49, 1, 8}};
    }
    Expect(pcdSets == expected);

    auto* access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(
        machine->Protocols().InterfaceOf(image, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
    Expect(access != nullptr);
    // The whole store: its text is terminated within its 16 units.
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    Expect(access->ExtractConfig(access, nullptr, &progress, &results) == EFI_SUCCESS && results != nullptr);
    std::vector<std::uint8_t> block(sizeof(MAIN_FORM_STATE));
    UINTN blockSize = block.size();
    EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = hii.Routing().Protocol();
    Expect(routing->ConfigToBlock(routing, results, block.data(), &blockSize, &progress) == EFI_SUCCESS);
    machine->BootServices()->FreePool(results);
    MAIN_FORM_STATE state;
    std::memcpy(&state, block.data(), sizeof state);
    Expect(std::find(std::begin(state.CurrentResolutionText), std::end(state.CurrentResolutionText), 0) !=
           std::end(state.CurrentResolutionText));
    Expect(ModeCount == 0 || state.NextResolutionIndex < ModeCount);

    // A choice through the form: stored as an offered mode's record, or refused (a mode the list
    // lacks, or the store's refusal of a record stored under other attributes) and nothing changed.
    const std::uint32_t index = in.ConsumeIntegralInRange<std::uint32_t>(0, 5);
    const std::u16string configuration = std::u16string(kStoreHeader) + u"&OFFSET=20&WIDTH=4&VALUE=" + Hex32(index);
    const EFI_STATUS routed = access->RouteConfig(access, configuration.c_str(), &progress);
    const zema::VariableStore::Variable* now =
        machine->Variables().Find(PLATFORM_CONFIG_NAME, PLATFORM_SETTINGS_FORMSET_GUID);
    if (routed == EFI_SUCCESS) {
      Expect(index < ModeCount && now != nullptr && now->data.size() == 8 &&
             now->attributes == PLATFORM_CONFIG_ATTRIBUTES);
      Expect(std::memcmp(now->data.data(), &ModeList[index], 8) == 0);
    } else {
      Expect(index >= ModeCount ? routed == EFI_INVALID_PARAMETER
                                : stored && now->attributes != PLATFORM_CONFIG_ATTRIBUTES);
      Expect(stored ? now != nullptr && now->data == *stored : now == nullptr);
    }

    Expect(loaded.Unload != nullptr && loaded.Unload(image) == EFI_SUCCESS);
    machine->Protocols().Uninstall(pcdHandle, &PCD_SERVICE_PROTOCOL_GUID, Pcd());
  }
  zema::fuzzing::ExpectCleanPool(*machine);
  return 0;
}
