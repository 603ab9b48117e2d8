// The S3 resume end to end: the entry, then S3RestoreConfig2 through the emulated SMM resume code
// and boot-script executor, to the waking vector or the dead loop.
#include <gtest/gtest.h>

#include "s3_resume/resume_flow.h"
#include "support/uefi/s3_resume2.h"
#include "tests/s3_resume/s3_test_util.h"

extern "C" EFI_STATUS EFIAPI S3ResumeEntry(EFI_PEI_FILE_HANDLE, PEI_SERVICES_POINTER);

namespace {

using zema::GuidText;
using zema::HandOff;
using zema::HostBridge;
using zema::ResumeOptions;
using zema::ResumeScenario;
using zema::StatusCodeReport;
using zema::testing::Code;
using zema::testing::kMajor;
using zema::testing::kMinor;
using zema::testing::kProgress;

const std::string kResume2 = GuidText(EFI_PEI_S3_RESUME2_PPI_GUID);
const std::string kSmmReady = GuidText(S3_SMM_READY_GUID);
const std::string kScriptDone = GuidText(BOOT_SCRIPT_DONE_GUID);
const std::string kEndOfPei = GuidText(EFI_PEI_END_OF_PEI_PHASE_PPI_GUID);
const std::string kResumeEnd = GuidText(S3_RESUME_END_GUID);

// The PPIs the module installed (those of the platform left out), in order.
std::vector<std::string> ModulePpis(const ResumeScenario& s) {
  std::vector<std::string> guids;
  for (const std::string& guid : s.core.InstalledGuids()) {
    if (guid == kResume2 || guid == kSmmReady || guid == kScriptDone || guid == kEndOfPei) {
      guids.push_back(guid);
    }
  }
  return guids;
}

std::optional<HandOff> EnterAndResume(ResumeScenario& s) {
  EXPECT_EQ(s.RunEntry(S3ResumeEntry), EFI_SUCCESS);
  return s.Resume();
}

const std::vector<StatusCodeReport> kCleanCodes = {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT),
                                                   Code(kProgress, EFI_SW_PEI_PC_OS_WAKE)};

enum class Wake { Long, Protected, Real };

struct WakeCase {
  const char* name;
  std::uint8_t version;
  std::uint32_t flags;
  std::uint32_t ospm;
  std::uint64_t xVector;
  Wake mode;
};

const WakeCase kWakeCases[] = {
    {"Long", 2, EFI_ACPI_FACS_64BIT_WAKE_SUPPORTED_F, EFI_ACPI_OSPM_64BIT_WAKE_F, 0x1000, Wake::Long},
    {"OspmFlagClear", 2, EFI_ACPI_FACS_64BIT_WAKE_SUPPORTED_F, 0, 0x1000, Wake::Protected},
    {"VersionOne", 1, EFI_ACPI_FACS_64BIT_WAKE_SUPPORTED_F, EFI_ACPI_OSPM_64BIT_WAKE_F, 0x1000, Wake::Protected},
    {"RealMode", 2, EFI_ACPI_FACS_64BIT_WAKE_SUPPORTED_F, EFI_ACPI_OSPM_64BIT_WAKE_F, 0, Wake::Real},
};

class ResumeFlowTest : public ::testing::TestWithParam<std::tuple<HostBridge, bool, WakeCase>> {};

TEST_P(ResumeFlowTest, WakesTheOperatingSystem) {
  const auto& [bridge, tdx, wake] = GetParam();
  ResumeOptions options;
  options.bridge = bridge;
  options.tdx = tdx;
  options.facsVersion = wake.version;
  options.facsFlags = wake.flags;
  options.ospmFlags = wake.ospm;
  options.xWakingVector = wake.xVector;
  options.cpuHobWidth = 39;
  ResumeScenario s(options);
  s.cpu.Idtr.Limit = 0x1FF;  // the PEI core's IDT, as the executor must not keep its own
  const IA32_DESCRIPTOR peiIdtr = s.cpu.Idtr;

  const std::optional<HandOff> end = EnterAndResume(s);
  ASSERT_TRUE(end.has_value());

  // The power-management block of the bridge is enabled at its base.
  if (bridge == HostBridge::Q35) {
    EXPECT_EQ(s.chipset.ConfigRead(0, 31, 0, 0x40, 4), 0x600u);
    EXPECT_EQ(s.chipset.ConfigRead(0, 31, 0, 0x44, 1), 0x80u);
  } else {
    EXPECT_EQ(s.chipset.ConfigRead(0, 1, 3, 0x40, 4), 0xB000u);
    EXPECT_EQ(s.chipset.ConfigRead(0, 1, 3, 0x80, 1), 0x01u);
  }
  // The executor image and S3_CONTEXT were restored to their homes before use.
  EXPECT_EQ(*reinterpret_cast<const UINT64*>(ResumeScenario::kExecutorImage), ResumeScenario::kExecutorEntry);

  // SMM resumed, then SMRAM closed and locked region by region, SMIs to the others and to itself.
  EXPECT_EQ(s.smmResumes, 1u);
  const std::vector<std::string> regionCalls = {"Open 0",  "Open 1",  "Open 2", "Close 0", "Close 1",
                                                "Close 2", "Lock 0",  "Lock 1", "Lock 2"};
  EXPECT_EQ(s.mmAccess->calls, regionCalls);
  EXPECT_TRUE(s.mmAccess->regions[0].locked && s.mmAccess->regions[1].locked);
  EXPECT_FALSE(s.mmAccess->regions[0].open || s.mmAccess->regions[1].open);
  const std::vector<zema::Ipi> smis = {{0x000C4200, 0, false}, {0x00004200, 3, false}};
  EXPECT_EQ(s.cpu.ipis, smis);

  // The SMM record was told where to continue.
  const auto* smm = reinterpret_cast<const SMM_RESUME_RECORD*>(ResumeScenario::kSmmRecord);
  EXPECT_EQ(+smm->ContinueAt, reinterpret_cast<UINT64>(&RunBootScriptStage));
  EXPECT_EQ(+smm->ContinueArg1, ResumeScenario::kContext);
  EXPECT_EQ(+smm->ContinueArg2, ResumeScenario::kExecutorImage);
  EXPECT_EQ(+smm->CodeSelector, s.cpu.cs);

  // CR3, GDT and data segments switched; the executor got the context, the record and its stack.
  EXPECT_EQ(s.cpu.cr3Loads, std::vector<std::uint64_t>{ResumeScenario::kPageTableArea});
  EXPECT_EQ(+s.cpu.Gdtr.Limit, 0x47);
  EXPECT_EQ(s.cpu.dataSelector, 0x18);
  const auto* gdt = reinterpret_cast<const UINT64*>(s.cpu.Gdtr.Base);
  EXPECT_EQ(gdt[2], 0x00CF9B000000FFFFULL);
  EXPECT_EQ(gdt[7], 0x00AF9B000000FFFFULL);
  const std::vector<HandOff>& handOffs = s.cpu.handOffs;
  ASSERT_EQ(handOffs.size(), 3u);
  EXPECT_EQ(handOffs[0], (HandOff{HandOff::Kind::SwitchStack, ResumeScenario::kSmmEntry, ResumeScenario::kContext, 0,
                                  ResumeScenario::kSmmStack + ResumeScenario::kStackSize}));
  EXPECT_EQ(handOffs[1], (HandOff{HandOff::Kind::SwitchStack, ResumeScenario::kExecutorEntry,
                                  ResumeScenario::kContext, s.resumeRecord,
                                  ResumeScenario::kScriptStack + ResumeScenario::kStackSize}));
  const auto* record = reinterpret_cast<const RESUME_RECORD*>(s.resumeRecord);
  EXPECT_EQ(+record->CodeSelector, 0x10);
  EXPECT_EQ(+record->ContinueAt, reinterpret_cast<UINT64>(&EnterWakingVector));
  EXPECT_EQ(+record->SavedIdtrLimit, peiIdtr.Limit);
  EXPECT_EQ(+s.cpu.Idtr.Base, +peiIdtr.Base);

  EXPECT_EQ(s.core.StatusCodes(), kCleanCodes);
  EXPECT_EQ(ModulePpis(s), (std::vector<std::string>{kResume2, kSmmReady, kScriptDone, kEndOfPei}));
  EXPECT_EQ(s.mmCommunication->MessageGuids(), (std::vector<std::string>{kSmmReady, kResumeEnd}));

  // The waking vector in its mode; full-width tables only for a 64-bit wake.
  const auto* top = reinterpret_cast<const UINT64*>(ResumeScenario::kPageTableArea);
  const auto* second = reinterpret_cast<const UINT64*>(ResumeScenario::kPageTableArea + 0x1000);
  switch (wake.mode) {
    case Wake::Long:
      EXPECT_EQ(end->kind, HandOff::Kind::SwitchStack);
      EXPECT_EQ(end->entry, 0x1000u);
      EXPECT_EQ(end->arg1, 0u);
      EXPECT_EQ(end->arg2, 0u);
      EXPECT_NE(second[511], 0u);
      break;
    case Wake::Protected:
      EXPECT_EQ(*end, (HandOff{HandOff::Kind::CallIn32Bit, 0x1000, 0, 0, end->stack, 0x10}));
      EXPECT_LT(end->stack, 1ULL << 32);
      EXPECT_FALSE(s.cpu.interruptsEnabled);
      EXPECT_EQ(second[4], 0u);
      break;
    case Wake::Real:
      EXPECT_EQ(*end, (HandOff{HandOff::Kind::RealModeJump, 0x2000, 0}));
      EXPECT_EQ(second[4], 0u);
      break;
  }
  EXPECT_EQ(top[1], 0u);
  if (tdx) {
    EXPECT_GT(s.tdx->Requests(30), 0u);  // the chipset was reached through the host
  }
}

INSTANTIATE_TEST_SUITE_P(Platforms, ResumeFlowTest,
                         ::testing::Combine(::testing::Values(HostBridge::Q35, HostBridge::I440fx), ::testing::Bool(),
                                            ::testing::ValuesIn(kWakeCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == HostBridge::Q35 ? "Q35" : "I440fx") +
                                  (std::get<1>(info.param) ? "Tdx" : "Ordinary") + std::get<2>(info.param).name;
                         });

struct FailureCase {
  const char* name;
  void (*configure)(ResumeOptions&);
  void (*prepare)(ResumeScenario&);
  std::vector<StatusCodeReport> codes;
  std::vector<std::string> ppis;  // installed by the module after the resume PPI
  HandOff::Kind end;
};

const FailureCase kFailures[] = {
    {"AnchorMissing", [](ResumeOptions& o) { o.saveAnchor = false; }, [](ResumeScenario&) {},
     {Code(kMajor, EFI_SW_PEI_EC_S3_RESUME_FAILED)}, {}, HandOff::Kind::DeadLoop},
    {"ExecutorRecordMissing", [](ResumeOptions& o) { o.saveExecutorRecord = false; }, [](ResumeScenario&) {},
     {Code(kMajor, EFI_SW_PEI_EC_S3_RESUME_FAILED)}, {}, HandOff::Kind::DeadLoop},
    {"ResumeRecordNotAllocated", [](ResumeOptions&) {}, [](ResumeScenario& s) { s.core.FailAllocation(1); },
     {Code(kMajor, EFI_SW_PEI_EC_S3_RESUME_FAILED)}, {kSmmReady}, HandOff::Kind::DeadLoop},
    {"ExecutorReturns", [](ResumeOptions& o) { o.executorReturns = true; }, [](ResumeScenario&) {},
     {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT)}, {kSmmReady}, HandOff::Kind::DeadLoop},
    {"BootScriptError", [](ResumeOptions& o) { o.scriptStatus = 5; }, [](ResumeScenario&) {},
     {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT), Code(kMinor, EFI_SW_PEI_EC_S3_BOOT_SCRIPT_ERROR),
      Code(kProgress, EFI_SW_PEI_PC_OS_WAKE)},
     {kSmmReady, kScriptDone, kEndOfPei}, HandOff::Kind::SwitchStack},
    {"NoFacs", [](ResumeOptions& o) { o.facs = false; }, [](ResumeScenario&) {},
     {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT), Code(kMajor, EFI_SW_PEI_EC_S3_OS_WAKE_ERROR)},
     {kSmmReady, kScriptDone}, HandOff::Kind::DeadLoop},
    {"FacsSignatureWrong", [](ResumeOptions& o) { o.facsSignature = 0x54445352; }, [](ResumeScenario&) {},
     {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT), Code(kMajor, EFI_SW_PEI_EC_S3_OS_WAKE_ERROR)},
     {kSmmReady, kScriptDone}, HandOff::Kind::DeadLoop},
    {"BothVectorsZero",
     [](ResumeOptions& o) {
       o.xWakingVector = 0;
       o.wakingVector = 0;
     },
     [](ResumeScenario&) {},
     {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT), Code(kMajor, EFI_SW_PEI_EC_S3_OS_WAKE_ERROR)},
     {kSmmReady, kScriptDone}, HandOff::Kind::DeadLoop},
    {"LongVectorReturns", [](ResumeOptions& o) { o.wakingVectorReturns = true; }, [](ResumeScenario&) {},
     {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT), Code(kProgress, EFI_SW_PEI_PC_OS_WAKE),
      Code(kMajor, EFI_SW_PEI_EC_S3_OS_WAKE_ERROR)},
     {kSmmReady, kScriptDone, kEndOfPei}, HandOff::Kind::DeadLoop},
    {"RealModeVectorReturns",
     [](ResumeOptions& o) {
       o.xWakingVector = 0;
       o.wakingVectorReturns = true;
     },
     [](ResumeScenario&) {},
     {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT), Code(kProgress, EFI_SW_PEI_PC_OS_WAKE),
      Code(kMajor, EFI_SW_PEI_EC_S3_OS_WAKE_ERROR)},
     {kSmmReady, kScriptDone, kEndOfPei}, HandOff::Kind::DeadLoop},
    // With the status service not listening yet, the flow goes on all the same.
    {"NoStatusListener", [](ResumeOptions&) {},
     [](ResumeScenario& s) { s.core.statusCodeResult = EFI_NOT_AVAILABLE_YET; }, kCleanCodes,
     {kSmmReady, kScriptDone, kEndOfPei}, HandOff::Kind::SwitchStack},
};

class ResumeFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ResumeFailureTest, ReportsExactlyItsStatusCodes) {
  const FailureCase& c = GetParam();
  ResumeOptions options;
  c.configure(options);
  ResumeScenario s(options);
  c.prepare(s);
  const std::optional<HandOff> end = EnterAndResume(s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, c.end) << zema::HandOffText(*end);
  EXPECT_EQ(s.core.StatusCodes(), c.codes) << ::testing::PrintToString(zema::testing::CodeTexts(s.core.StatusCodes()));
  std::vector<std::string> ppis = {kResume2};
  ppis.insert(ppis.end(), c.ppis.begin(), c.ppis.end());
  EXPECT_EQ(ModulePpis(s), ppis);
}

INSTANTIATE_TEST_SUITE_P(Failures, ResumeFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResumeFailure, AMissingAddressStopsBeforeAddressZeroIsUsed) {
  ResumeOptions options;
  options.saveAnchor = false;
  ResumeScenario s(options);
  EnterAndResume(s);
  EXPECT_TRUE(s.cpu.cr3Loads.empty());
  EXPECT_TRUE(s.mmAccess->calls.empty());
  EXPECT_EQ(s.core.Allocations(), 0u);
}

TEST(ResumeSmm, WithoutTheAnchorHobNoSmramIsTouchedAndTheScriptRunsDirectly) {
  ResumeOptions options;
  options.smramHob = false;
  ResumeScenario s(options);
  const std::optional<HandOff> end = EnterAndResume(s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->entry, 0x1000u);
  EXPECT_EQ(s.smmResumes, 0u);
  EXPECT_TRUE(s.mmAccess->calls.empty());
  EXPECT_TRUE(s.cpu.ipis.empty());
  EXPECT_EQ(ModulePpis(s), (std::vector<std::string>{kResume2, kScriptDone, kEndOfPei}));
  EXPECT_EQ(s.mmCommunication->MessageGuids(), std::vector<std::string>{kResumeEnd});
}

TEST(ResumeSmm, AnotherSignatureOpensRunsTheScriptDirectlyThenClosesAndLocks) {
  ResumeOptions options;
  options.smmSignature = false;
  options.mmRegions = 1;
  ResumeScenario s(options);
  const std::optional<HandOff> end = EnterAndResume(s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(s.smmResumes, 0u);
  EXPECT_EQ(s.mmAccess->calls, (std::vector<std::string>{"Open 0", "Open 1", "Close 0", "Close 1", "Lock 0", "Lock 1"}));
  EXPECT_TRUE(s.mmAccess->regions[0].locked);
  EXPECT_EQ(s.cpu.handOffs.front().entry, ResumeScenario::kExecutorEntry);
}

TEST(ResumeSmm, WithoutMmAccessTheSmmReadySignalIsStillRaised) {
  ResumeOptions options;
  options.mmAccess = false;
  ResumeScenario s(options);
  EnterAndResume(s);
  EXPECT_EQ(ModulePpis(s), (std::vector<std::string>{kResume2, kSmmReady, kScriptDone, kEndOfPei}));
  EXPECT_EQ(s.mmCommunication->MessageGuids(), (std::vector<std::string>{kSmmReady, kResumeEnd}));
}

TEST(ResumeSmm, X2apicSendsTheInterruptsThroughTheIcrMsr) {
  ResumeOptions options;
  options.x2apic = true;
  ResumeScenario s(options);
  s.cpu.apicId = 0x40;
  EnterAndResume(s);
  const std::vector<zema::Ipi> smis = {{0x000C4200, 0, true}, {0x00004200, 0x40, true}};
  EXPECT_EQ(s.cpu.ipis, smis);
}

struct TdxFailure {
  const char* name;
  std::uint64_t subFunction;
  bool tdcall;
};

class ResumeTdxFailureTest : public ::testing::TestWithParam<TdxFailure> {};

// Refused port and MSR requests end in the halt request (the run ends there); refused device-memory
// requests fall back to direct access and the resume goes on.
TEST_P(ResumeTdxFailureTest, PortsAndMsrsHaltDeviceMemoryFallsBack) {
  const TdxFailure& f = GetParam();
  ResumeOptions options;
  options.tdx = true;
  ResumeScenario s(options);
  (f.tdcall ? s.tdx->failTdcall : s.tdx->failRequest).insert(f.subFunction);
  s.RunEntry(S3ResumeEntry);
  const std::optional<HandOff>& entryEnd = s.entryEnd;
  if (f.subFunction == 30) {
    // The very first configuration access of the entry.
    ASSERT_TRUE(entryEnd.has_value());
    EXPECT_EQ(entryEnd->kind, HandOff::Kind::HostHalt);
    EXPECT_EQ(s.tdx->calls.size(), 2u);
    return;
  }
  ASSERT_FALSE(entryEnd.has_value());
  const std::optional<HandOff> end = s.Resume();
  ASSERT_TRUE(end.has_value());
  if (f.subFunction == 31) {
    // The first MSR read is the APIC mode before the SMIs: nothing after it happened.
    EXPECT_EQ(end->kind, HandOff::Kind::HostHalt);
    EXPECT_TRUE(s.cpu.ipis.empty());
    EXPECT_TRUE(s.cpu.cr3Loads.empty());
    return;
  }
  EXPECT_EQ(end->kind, HandOff::Kind::SwitchStack);
  EXPECT_EQ(end->entry, 0x1000u);
  EXPECT_EQ(s.tdx->Requests(12), 0u);
  EXPECT_EQ(s.cpu.ipis.size(), 2u);  // the ICR written directly
}

INSTANTIATE_TEST_SUITE_P(HostCalls, ResumeTdxFailureTest,
                         ::testing::Values(TdxFailure{"IoRefused", 30, false}, TdxFailure{"IoTdcallFails", 30, true},
                                           TdxFailure{"RdmsrRefused", 31, false}, TdxFailure{"MmioRefused", 48, false},
                                           TdxFailure{"MmioTdcallFails", 48, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
