// Graphics outputs made by the input, installed before and after the platform-settings driver
// (host build) starts, into its notification. The list it keeps must hold only modes as the
// output described them, never more than the MaxMode it sized the list by, and the form must
// offer exactly those; after the unload every pool block is free again.
//
// Input: consumed by FuzzedDataProvider in the order of the code below.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/hii/hii_platform.h"
#include "emulator/hii/ifr_parser.h"
#include "fuzz/common/form_statements.h"
#include "fuzz/common/pool_check.h"
#include "fuzz/common/reused_world.h"
#include "platform_settings/resolution_form.h"
#include "support/startup.h"
#include "support/uefi/graphics_output.h"

namespace {

constexpr EFI_STATUS kFailures[] = {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER, EFI_NOT_STARTED};

// One answer of QueryMode.
struct Answer {
  EFI_STATUS status = EFI_SUCCESS;
  UINTN sizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  bool nullInfo = false;
  UINT32 width = 0, height = 0;
  std::optional<UINT32> maxModeAfter;  // MaxMode reads this once the answer is given
};

struct Output {
  EFI_GRAPHICS_OUTPUT_PROTOCOL api{};  // first: the record is found from it
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current{};
  zema::Machine* machine = nullptr;
  std::vector<Answer> answers;  // by mode number; further modes answer EFI_INVALID_PARAMETER
  UINT32 firstMaxMode = 0;
  EFI_HANDLE handle = nullptr;
};

EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info) {
  auto* output = reinterpret_cast<Output*>(This);
  if (SizeOfInfo == nullptr || Info == nullptr || ModeNumber >= output->answers.size()) return EFI_INVALID_PARAMETER;
  const Answer& answer = output->answers[ModeNumber];
  if (answer.maxModeAfter) output->mode.MaxMode = *answer.maxModeAfter;
  if (EFI_ERROR(answer.status)) return answer.status;
  *Info = nullptr;
  *SizeOfInfo = answer.sizeOfInfo;
  if (answer.nullInfo) return EFI_SUCCESS;
  void* buffer = nullptr;
  // Always a whole structure, so that only the stated size can mislead.
  if (output->machine->BootServices()->AllocatePool(EfiBootServicesData, sizeof(**Info), &buffer) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(buffer);
  *info = {};
  info->HorizontalResolution = answer.width;
  info->VerticalResolution = answer.height;
  *Info = info;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL*, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*, EFI_GRAPHICS_OUTPUT_BLT_OPERATION,
                      UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN) {
  return EFI_UNSUPPORTED;
}

std::unique_ptr<Output> MakeOutput(FuzzedDataProvider& in, zema::Machine& machine) {
  auto output = std::make_unique<Output>();
  output->machine = &machine;
  output->api = {.QueryMode = QueryMode, .SetMode = SetMode, .Blt = Blt, .Mode = &output->mode};
  const std::size_t modes = in.ConsumeIntegralInRange<std::size_t>(0, in.ConsumeBool() ? 40 : 4);
  for (std::size_t i = 0; i < modes; i++) {
    Answer a;
    const std::uint8_t kind = in.ConsumeIntegral<std::uint8_t>();
    if ((kind & 0x07) == 0) a.status = in.PickValueInArray(kFailures);
    if ((kind & 0x18) == 0)
      a.sizeOfInfo = in.ConsumeIntegralInRange<UINTN>(0, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
    a.nullInfo = (kind & 0xE0) == 0;
    a.width = in.ConsumeIntegral<UINT32>();
    a.height = in.ConsumeIntegral<UINT32>();
    if (in.ConsumeProbability<float>() < 0.15f) a.maxModeAfter = in.ConsumeIntegralInRange<UINT32>(0, 50);
    output->answers.push_back(a);
  }
  // MaxMode as first read: the list's length, or any other number.
  output->firstMaxMode = in.ConsumeBool() ? static_cast<UINT32>(modes) : in.ConsumeIntegralInRange<UINT32>(0, 60);
  if (in.ConsumeProbability<float>() < 0.02f) output->firstMaxMode = 0xFFFFFFFF;
  output->mode.MaxMode = output->firstMaxMode;
  output->mode.Info = &output->current;
  output->mode.SizeOfInfo = sizeof output->current;
  if (in.ConsumeProbability<float>() < 0.05f) output->api.Mode = nullptr;
  return output;
}

// Whether the kept list is one this output could have given: each mode as it was described,
// with whole information, no more than the MaxMode first read.
bool ListFrom(const Output& output) {
  if (output.api.Mode == nullptr || ModeCount == 0 || ModeCount > output.firstMaxMode) return false;
  for (UINTN i = 0; i < ModeCount; i++) {
    if (i >= output.answers.size()) return false;
    const Answer& a = output.answers[i];
    if (EFI_ERROR(a.status) || a.nullInfo ||
        a.sizeOfInfo < offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) ||
        ModeList[i].HorizontalResolution != a.width || ModeList[i].VerticalResolution != a.height) {
      return false;
    }
  }
  return true;
}

// The number of options of the resolution question on the registered form.
std::size_t OfferedOptions(zema::HiiPlatform& hii) {
  std::size_t options = 0;
  for (EFI_HII_HANDLE list : hii.Database().Handles()) {
    zema::fuzzing::ForEachStatement(hii.Database(), list, [&](const zema::IfrStatement& statement) {
      if (statement.opcode == EFI_IFR_ONE_OF_OP) options += statement.options.size();
    });
  }
  return options;
}

}  // namespace

// MaxMode sizes one allocation: a size the host cannot meet must fail as the pool would, not end the run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static auto* worlds = new zema::fuzzing::ReusedWorld<zema::fuzzing::HiiWorld>();
  const auto lease = worlds->Fresh();
  zema::Machine* machine = &lease->machine;
  {
    zema::HiiPlatform& hii = lease->hii;
    std::vector<std::unique_ptr<Output>> outputs;
    const int before = in.ConsumeIntegralInRange(0, 2);
    const int after = in.ConsumeIntegralInRange(0, 2);
    for (int i = 0; i < before + after; i++) outputs.push_back(MakeOutput(in, *machine));
    auto install = [&](Output& output) {
      if (machine->Protocols().Install(&output.handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &output.api) !=
          EFI_SUCCESS) {
        std::abort();
      }
    };
    for (int i = 0; i < before; i++) install(*outputs[i]);

    EFI_LOADED_IMAGE_PROTOCOL loaded{};
    loaded.SystemTable = machine->SystemTable();
    EFI_HANDLE image = nullptr;
    machine->Protocols().Install(&image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
    HobListCache = nullptr;  // a rebuilt world's snapshot may hold the last machine's
    if (ImageEntry(image, machine->SystemTable()) != EFI_SUCCESS) std::abort();
    for (int i = before; i < before + after; i++) install(*outputs[i]);

    // A kept list came whole from one output, and the form offers exactly its modes.
    if (ModeList != nullptr) {
      bool fromOne = false;
      for (const auto& output : outputs) fromOne = fromOne || (output->handle != nullptr && ListFrom(*output));
      if (!fromOne || GopNotifyEvent != nullptr) __builtin_trap();
    } else if (ModeCount != 0) {
      __builtin_trap();
    }
    if (OfferedOptions(hii) != ModeCount) __builtin_trap();

    if (loaded.Unload == nullptr || loaded.Unload(image) != EFI_SUCCESS) std::abort();
    for (const auto& output : outputs) {
      if (output->handle != nullptr) {
        machine->Protocols().Uninstall(output->handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &output->api);
      }
    }
    zema::fuzzing::ExpectCleanPool(*machine);
  }
  return 0;
}
