// The pre-memory inputs of the resume other than the saved-data table, through the whole resume
// flow (host build of the module on the emulated platform): the HOB list the PEI core hands over
// (any HOBs, the SMRAM anchor and the CPU HOB among them or not), the boot mode, the PPIs the
// module locates (MM access with its regions, MM communication, the PCD PPI's page-entry mask),
// the processor (host bridge, TDX, x2APIC, CPUID width, 1 GB pages) and the PEI core's answers
// (a refused allocation, the status-code listener). The list is ended: after the input's HOBs
// come end HOBs to beyond the reach of any HOB length, as a PEI core's list always ends.
// What the boot path left is trusted by design, so the harness keeps two fields as that boot
// made them: the SMRAM descriptor's CpuStart (where the SMM code reads its record), and address
// widths that fit the page-table area the boot path reserved (without 1 GB pages, 39 bits).
//
// Input: consumed by FuzzedDataProvider in the order of the code below.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/pei/s3_scenario.h"
#include "fuzz/s3_resume/resume_end.h"
#include "s3_resume/s3_records.h"
#include "support/hob_list.h"
#include "support/uefi/hob.h"
#include "support/uefi/mm_access.h"
#include "tools/pcdgen/pcdgen.h"

extern "C" EFI_STATUS EFIAPI S3ResumeEntry(EFI_PEI_FILE_HANDLE, PEI_SERVICES_POINTER);

namespace {

constexpr zema::HostBridge kBridges[] = {zema::HostBridge::Q35, zema::HostBridge::I440fx, zema::HostBridge::None};
constexpr EFI_BOOT_MODE kBootModes[] = {BOOT_ON_S3_RESUME, BOOT_WITH_FULL_CONFIGURATION, 0x20};
constexpr EFI_STATUS kListenerAnswers[] = {EFI_SUCCESS, EFI_NOT_AVAILABLE_YET, EFI_DEVICE_ERROR};
constexpr std::size_t kEndHob = 8;

std::uint8_t FittingWidth(std::uint8_t width, bool pages1G) { return pages1G ? width : width % 40; }

// The platform's own PEI database with token 5 given `mask`, as pcdgen makes it.
zema::PeiPcdDatabase DatabaseWithMask(std::uint64_t mask) {
  static const nlohmann::json platform = [] {
    std::ifstream file(std::string(ZEMA_SOURCE_DIR) + "/platform/pcd_tokens.json");
    return nlohmann::json::parse(file);
  }();
  nlohmann::json tokens = platform;
  for (nlohmann::json& token : tokens.at("pei")) {
    if (token.value("number", 0) == 5) token["default"] = mask;
  }
  const zema::pcdgen::Databases built = zema::pcdgen::Build(tokens);
  return {built.peiLive, built.peiFull};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  zema::ResumeOptions options;
  options.bridge = in.PickValueInArray(kBridges);
  options.tdx = in.ConsumeBool();
  options.x2apic = in.ConsumeBool();
  options.pages1G = in.ConsumeBool();
  options.cpuidWidth = FittingWidth(in.ConsumeIntegral<std::uint8_t>(), options.pages1G);
  options.mmAccess = in.ConsumeBool();
  options.mmRegions = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  options.mmCommunication = in.ConsumeBool();
  // Token 5 of the PCD PPI's database is the page-entry mask; without the PPI there is none.
  if (in.ConsumeBool()) {
    options.pcd = DatabaseWithMask(in.ConsumeIntegral<std::uint64_t>());
  } else {
    options.pcd.reset();
  }
  // One memory for every input, the scenario's bytes put back before each.
  static zema::ReusedResumeMemory memory;
  const std::unique_ptr<zema::ResumeScenario> scenario = memory.Fresh(options);
  zema::ResumeScenario& s = *scenario;
  s.core.bootMode = in.ConsumeBool() ? in.PickValueInArray(kBootModes) : in.ConsumeIntegral<EFI_BOOT_MODE>();
  s.core.statusCodeResult = in.PickValueInArray(kListenerAnswers);
  if (in.ConsumeProbability<float>() < 0.1f) s.core.FailAllocation(in.ConsumeIntegralInRange<std::size_t>(1, 3));
  if (s.mmAccess) {
    for (zema::MmAccessPpi::Region& region : s.mmAccess->regions) {
      region.open = in.ConsumeBool();
      region.locked = in.ConsumeBool();
    }
  }

  // The HOB list: the boot path's anchor and CPU HOB first or not, then the input's HOBs.
  std::vector<std::uint8_t> hobs;
  if (in.ConsumeBool()) {
    const std::vector<std::uint64_t> usual = zema::ResumeHobList(
        zema::ResumeScenario::kSmmRecord, FittingWidth(in.ConsumeIntegral<std::uint8_t>(), options.pages1G));
    hobs.resize(usual.size() * 8 - kEndHob);
    std::memcpy(hobs.data(), usual.data(), hobs.size());
  }
  const std::vector<std::uint8_t> given = in.ConsumeRemainingBytes<std::uint8_t>();
  hobs.insert(hobs.end(), given.begin(), given.end());
  hobs.resize((hobs.size() + 7) & ~std::size_t{7}, 0);
  const std::size_t ends = hobs.size();
  hobs.resize(ends + 0x10000 + kEndHob);
  for (std::size_t at = ends; at < hobs.size(); at += kEndHob) {
    const EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, kEndHob, 0};
    std::memcpy(&hobs[at], &end, sizeof end);
  }
  std::vector<std::uint64_t> list(hobs.size() / 8);
  std::memcpy(list.data(), hobs.data(), hobs.size());
  // The HOBs the module takes, found as it finds them, keep what the boot path made.
  if (auto* anchor = FindGuidHob(&S3_RESUME_ANCHOR_GUID, list.data());
      anchor != nullptr && anchor->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE) >= sizeof(EFI_SMRAM_DESCRIPTOR)) {
    reinterpret_cast<EFI_SMRAM_DESCRIPTOR*>(anchor + 1)->CpuStart = zema::ResumeScenario::kSmmRecord;
  }
  if (auto* cpu = reinterpret_cast<EFI_HOB_CPU*>(FindHob(EFI_HOB_TYPE_CPU, nullptr, list.data()));
      cpu != nullptr && cpu->Header.HobLength >= sizeof(EFI_HOB_CPU)) {
    cpu->SizeOfMemorySpace = FittingWidth(cpu->SizeOfMemorySpace, options.pages1G);
  }
  s.core.SetHobList(std::move(list));

  if (s.RunEntry(S3ResumeEntry) != EFI_SUCCESS) __builtin_trap();
  zema::fuzzing::ExpectResumeEnd(s, s.Resume());
  return 0;
}
