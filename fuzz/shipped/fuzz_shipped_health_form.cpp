// The steps of health_form (fuzz/health/health_form_steps.h) against the shipped
// health_manager_driver.efi, started once for the run as the host target starts its build (the
// manager keeps what it located); no call into it may fault, and every pool block it or the
// drivers allocated must be gone again after each input.
//
// Input: consumed by FuzzedDataProvider in the order of fuzz/health/health_form_steps.h.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "emulator/base/guid.h"
#include "emulator/hii/hii_platform.h"
#include "fuzz/health/health_form_steps.h"
#include "fuzz/shipped/shipped_image.h"
#include "health/health_packages.h"

namespace {

using zema::fuzzing::ShippedImage;

struct ShippedHealthPlatform {
  zema::Machine machine{zema::MachineOptions{.variableFile = {}, .logCalls = false}};
  zema::HiiPlatform hii{machine};
  ShippedImage manager{"health_manager_driver"};
  EFI_HII_HANDLE list = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;

  ShippedHealthPlatform() {
    if (manager.Start(machine) != EFI_SUCCESS) std::abort();
    for (EFI_HII_HANDLE handle : hii.Database().Handles()) {
      if (zema::SameGuid(hii.Database().Find(handle)->guid, HEALTH_PACKAGE_LIST_GUID)) list = handle;
    }
    if (list == nullptr) std::abort();
    access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(
        machine.Protocols().InterfaceOf(hii.Database().Find(list)->driver, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
    if (access == nullptr) std::abort();
  }

  void Callback(EFI_BROWSER_ACTION action, EFI_QUESTION_ID question) {
    EFI_IFR_TYPE_VALUE value{};
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    access->Callback(access, action, question, EFI_IFR_TYPE_ACTION, &value, &request);
  }
};

}  // namespace

// The image allocates pool blocks, which the ledger checks after every input; the ledger keeps
// freed blocks in quarantine for a while, so the host's mallocs and frees of one input never
// balance on this one platform, and libFuzzer would scan the whole heap for leaks after each
// input. Leak checks stay off unless the command line turns them on again.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> arguments;
  static char noLeakChecks[] = "-detect_leaks=0";
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, noLeakChecks);
  arguments.push_back(nullptr);
  *argc += 1;
  *argv = arguments.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* platform = new ShippedHealthPlatform();
  ShippedHealthPlatform& p = *platform;
  const std::size_t pool = p.machine.Pool().LiveCount();
  FuzzedDataProvider in(data, size);
  zema::fuzzing::health_form::RunSteps(
      p.machine, p.list, [&](EFI_BROWSER_ACTION action, EFI_QUESTION_ID question) { p.Callback(action, question); },
      in);
  // An action's guard (a reboot ends it) must not have met a fault of the image.
  if (!p.machine.ImageFaults().empty()) {
    std::fprintf(stderr, "%s\n", p.machine.ImageFaults().front().c_str());
    std::abort();
  }
  if (p.machine.Pool().LiveCount() != pool || !p.machine.Pool().Faults().empty()) {
    std::fprintf(stderr, "%s%s", p.machine.Pool().LeakReport().c_str(), p.machine.Pool().FaultReport().c_str());
    std::abort();
  }
  p.manager.NoteProgress();
  return 0;
}
