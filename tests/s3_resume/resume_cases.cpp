// The resume module's cases, run by the host test program on the host build and by the image test
// program on the shipped s3_resume_module.efi (resume_module.h): the entry's chipset probing, the
// whole resume on every platform, its failures, the page tables it leaves, the saved-data table's
// edge cases, the SMM variants, refused host requests and the status-code reports.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>

#include "support/uefi/mm_access.h"
#include "support/uefi/mm_communication.h"
#include "support/uefi/pcd_service_ppi.h"
#include "support/uefi/s3_resume2.h"
#include "tests/common/named_case.h"
#include "tests/s3_resume/resume_module.h"
#include "tests/s3_resume/s3_test_util.h"

namespace {

using zema::testing::PrintTo;

using zema::ConfigWrite;
using zema::GuidText;
using zema::HandOff;
using zema::HostBridge;
using zema::ResumeOptions;
using zema::ResumeScenario;
using zema::StatusCodeReport;
using zema::TdxCall;
using zema::testing::Code;
using zema::testing::kMajor;
using zema::testing::kMinor;
using zema::testing::kProgress;
using zema::testing::ResumeModule;
using zema::testing::StartResumeModule;

const std::string kMmAccess = GuidText(EFI_PEI_MM_ACCESS_PPI_GUID);
const std::string kMmCommunication = GuidText(EFI_PEI_MM_COMMUNICATION_PPI_GUID);
const std::string kPcd = GuidText(PCD_SERVICE_PPI_GUID);
const std::string kResume2 = GuidText(EFI_PEI_S3_RESUME2_PPI_GUID);
const std::string kSmmReady = GuidText(S3_SMM_READY_GUID);
const std::string kScriptDone = GuidText(BOOT_SCRIPT_DONE_GUID);
const std::string kEndOfPei = GuidText(EFI_PEI_END_OF_PEI_PHASE_PPI_GUID);
const std::string kResumeEnd = GuidText(S3_RESUME_END_GUID);

constexpr UINT32 kPpiFlags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
constexpr std::uint32_t kOwnApicId = 3;  // the scenario's processor

const std::vector<StatusCodeReport> kCleanCodes = {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT),
                                                   Code(kProgress, EFI_SW_PEI_PC_OS_WAKE)};

// Every PPI installed, in order: the platform's (as the options give them), then the module's
// with the descriptor flags of a single terminated PPI, the signals without an interface.
void ExpectPpis(const ResumeScenario& s, const std::vector<std::string>& module) {
  std::vector<std::string> expected;
  if (s.options.mmAccess) expected.push_back(kMmAccess);
  if (s.options.mmCommunication) expected.push_back(kMmCommunication);
  if (s.options.pcd) expected.push_back(kPcd);
  const std::size_t platform = expected.size();
  expected.insert(expected.end(), kResume2);
  expected.insert(expected.end(), module.begin(), module.end());
  EXPECT_EQ(s.core.InstalledGuids(), expected);
  const auto& installed = s.core.Installed();
  for (std::size_t n = platform; n < installed.size(); n++) {
    SCOPED_TRACE(GuidText(*installed[n]->Guid));
    EXPECT_EQ(installed[n]->Flags, kPpiFlags);
    EXPECT_EQ(installed[n]->Ppi == nullptr, n != platform) << "only the resume PPI has an interface";
  }
}

// The module on a platform of these options (changed by `prepare` before the entry), entered
// and, when the entry succeeded, resumed.
struct Resumed {
  std::unique_ptr<ResumeModule> module;
  std::optional<HandOff> end;
  ResumeScenario& Platform() const { return module->Platform(); }
};

Resumed EnterAndResume(const ResumeOptions& options, const std::function<void(ResumeScenario&)>& prepare = {}) {
  Resumed run{StartResumeModule(options), std::nullopt};
  if (prepare) {
    prepare(run.Platform());
  }
  run.end = run.module->EnterAndResume();
  return run;
}

// The entry's configuration accesses and, in a TDX guest, their host requests.
struct PmCase {
  const char* name;
  HostBridge bridge;
  std::uint8_t enable;
  std::uint32_t base;
  std::vector<ConfigWrite> writes;  // the configuration writes, in order
};

struct PmLocation {
  std::uint32_t device, function, enable, base;
};

PmLocation LocationOf(HostBridge bridge) {
  return bridge == HostBridge::I440fx ? PmLocation{1, 3, 0x80, 0x40} : PmLocation{31, 0, 0x44, 0x40};
}

// Each port access of a TDX guest is one Instruction.IO request of its size, direction, port and
// value (0 for a read), in order: the chipset's log of what reached it is the same list.
void ExpectPortRequests(const ResumeScenario& s) {
  std::vector<TdxCall> requests, accesses;
  for (const TdxCall& call : s.tdx->calls) {
    if (call.leaf == 0 && call.subFunction == 30) {
      requests.push_back(call);
    }
  }
  for (const zema::PortAccess& access : s.chipset.ports) {
    accesses.push_back({0, 30, {access.size, access.write ? 1U : 0U, access.port, access.write ? access.value : 0}});
  }
  EXPECT_EQ(requests, accesses);
}

// Every request of a TDX guest's run in the shape the host expects: ports as above; MSR reads
// only of the MSRs the guest may not read itself; device memory 4 bytes at a time at the shared
// alias of the xAPIC page (every store the processor saw went this way), after one TDG.VP.INFO.
void ExpectTdxRequestShapes(const ResumeScenario& s, bool x2apic) {
  ExpectPortRequests(s);
  constexpr std::uint64_t kShared = 1ULL << 51;  // the scenario's TDX module reports GPAW 52
  std::vector<std::pair<std::uint64_t, std::uint32_t>> stores;
  std::size_t infos = 0, mmio = 0, ownIdReads = 0;
  for (const TdxCall& call : s.tdx->calls) {
    SCOPED_TRACE(::testing::Message() << "leaf " << call.leaf << " sub-function " << call.subFunction);
    if (call.leaf == 1) {
      infos++;
      EXPECT_EQ(call.args, (std::array<std::uint64_t, 4>{}));
      continue;
    }
    ASSERT_EQ(call.leaf, 0u);
    switch (call.subFunction) {
      case 30:
        break;
      case 31: {
        const std::uint64_t index = call.args[0];
        const bool direct = index >= 0x808 && index <= 0x827 && ((0xFFFFFF0DU >> (index - 0x808)) & 1) != 0;
        EXPECT_FALSE(direct) << "MSR 0x" << std::hex << index << " is read directly";
        EXPECT_EQ(call.args[1] | call.args[2] | call.args[3], 0u);
        ownIdReads += index == 0x802 ? 1 : 0;
        break;
      }
      case 48:
        mmio++;
        EXPECT_EQ(call.args[0], 4u);
        EXPECT_LE(call.args[1], 1u);
        EXPECT_NE(call.args[2] & kShared, 0u) << "not the shared alias";
        EXPECT_EQ((call.args[2] & ~kShared) & ~0xFFFULL, s.cpu.ApicPage());
        if (call.args[1] == 0) {
          EXPECT_EQ(call.args[3], 0u);
        } else {
          stores.emplace_back(call.args[2] & ~kShared, static_cast<std::uint32_t>(call.args[3]));
        }
        break;
      default:
        ADD_FAILURE() << "a request a clean resume does not make";
    }
  }
  EXPECT_EQ(infos, mmio > 0 ? 1u : 0u) << "the shared bit is asked for once";
  EXPECT_EQ(stores, s.cpu.mmioWrites);
  EXPECT_EQ(ownIdReads, x2apic ? 1u : 0u);
  EXPECT_EQ(mmio == 0, x2apic) << "xAPIC registers are device memory, x2APIC ones MSRs";
}

// ---- the entry ----------------------------------------------------------------------------------

class EnablePmIoBlockTest : public ::testing::TestWithParam<std::tuple<PmCase, bool>> {};

TEST_P(EnablePmIoBlockTest, WritesBaseThenEnableOnlyWhenDisabled) {
  const auto& [c, tdx] = GetParam();
  ResumeOptions options;
  options.bridge = c.bridge;
  options.tdx = tdx;
  const auto module = StartResumeModule(options);
  ResumeScenario& s = module->Platform();
  const PmLocation at = LocationOf(c.bridge);
  s.chipset.ConfigWriteRaw(0, at.device, at.function, at.enable, 1, c.enable);
  s.chipset.ConfigWriteRaw(0, at.device, at.function, at.base, 4, c.base);
  s.chipset.addressLatch = 0x8000F8F0;
  s.cpu.interruptsEnabled = true;

  EXPECT_EQ(module->RunEntry(), EFI_SUCCESS);

  EXPECT_EQ(s.chipset.configWrites, c.writes);
  // Every bracket put the address port back and left interrupts as they were.
  EXPECT_EQ(s.chipset.addressLatch, 0x8000F8F0u);
  EXPECT_TRUE(s.cpu.interruptsEnabled);
  ExpectPpis(s, {});
  EXPECT_EQ(s.cpu.breaches, std::vector<std::string>{});
  if (tdx) {
    // The device ID is read with a 2-byte host request on 0xCFE, and no port instruction ran.
    EXPECT_EQ(s.tdx->calls.at(2), (TdxCall{0, 30, {2, 0, 0xCFE, 0}}));
    ExpectPortRequests(s);
  }
}

const PmCase kPmCases[] = {
    {"I440fxDisabled", HostBridge::I440fx, 0x00, 0x00000001, {{0x80000B40, 4, 0x0000B001}, {0x80000B80, 1, 0x01}}},
    {"I440fxDisabledKeepsOtherBits",
     HostBridge::I440fx,
     0x02,
     0xFFFFFFFF,
     {{0x80000B40, 4, 0xFFFFB03F}, {0x80000B80, 1, 0x03}}},
    {"I440fxEnabled", HostBridge::I440fx, 0x01, 0x00001234, {}},
    {"Q35Enabled", HostBridge::Q35, 0x80, 0x00000000, {}},
    {"Q35Disabled", HostBridge::Q35, 0x00, 0xFFFFFFFF, {{0x8000F840, 4, 0xFFFF067F}, {0x8000F844, 1, 0x80}}},
    {"OtherBridge", HostBridge::None, 0x00, 0x00000000, {}},
};

ZEMA_RESUME_INSTANTIATE(Bridges, EnablePmIoBlockTest,
                        ::testing::Combine(::testing::ValuesIn(kPmCases), ::testing::Bool()), [](const auto& info) {
                          return std::string(std::get<0>(info.param).name) +
                                 (std::get<1>(info.param) ? "Tdx" : "Ordinary");
                        });

ZEMA_RESUME_TEST(S3ResumeEntry, WritesAMissingTableSignatureAndLeavesTheSlots) {
  const auto module = StartResumeModule({});
  auto* table = reinterpret_cast<std::uint8_t*>(SAVED_DATA_TABLE_ADDRESS);
  std::memset(table, 0, 4);
  const std::vector<std::uint8_t> before(table + 4, table + 4096);
  EXPECT_EQ(module->RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(table, "LBGS", 4), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(table + 4, table + 4096), before);
}

// ---- the whole resume ---------------------------------------------------------------------------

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

class ResumeFlowTest : public ::testing::TestWithParam<std::tuple<HostBridge, bool, bool, WakeCase>> {};

TEST_P(ResumeFlowTest, WakesTheOperatingSystem) {
  ZEMA_SKIP_WITHOUT_RESUMES();
  const auto& [bridge, tdx, x2apic, wake] = GetParam();
  ResumeOptions options;
  options.bridge = bridge;
  options.tdx = tdx;
  options.x2apic = x2apic;
  options.facsVersion = wake.version;
  options.facsFlags = wake.flags;
  options.ospmFlags = wake.ospm;
  options.xWakingVector = wake.xVector;
  options.cpuHobWidth = 39;
  const auto module = StartResumeModule(options);
  ResumeScenario& s = module->Platform();
  s.cpu.Idtr.Limit = 0x1FF;  // the PEI core's IDT, as the executor must not keep its own
  const IA32_DESCRIPTOR peiIdtr = s.cpu.Idtr;

  const std::optional<HandOff> end = module->EnterAndResume();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(s.cpu.breaches, std::vector<std::string>{});
  EXPECT_EQ(module->ClosedSmramAccesses(), std::vector<std::string>{});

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

  // SMM resumed, then SMRAM closed and locked region by region, SMIs to the others and to itself
  // by its own APIC ID, through the ICR of the APIC's mode.
  EXPECT_EQ(s.smmResumes, 1u);
  const std::vector<std::string> regionCalls = {"Open 0",  "Open 1", "Open 2", "Close 0", "Close 1",
                                                "Close 2", "Lock 0", "Lock 1", "Lock 2"};
  EXPECT_EQ(s.mmAccess->calls, regionCalls);
  EXPECT_TRUE(s.mmAccess->regions[0].locked && s.mmAccess->regions[1].locked);
  EXPECT_FALSE(s.mmAccess->regions[0].open || s.mmAccess->regions[1].open);
  const std::vector<zema::Ipi> smis = {{0x000C4200, 0, x2apic}, {0x00004200, kOwnApicId, x2apic}};
  EXPECT_EQ(s.cpu.ipis, smis);

  // The SMM record was told where to continue.
  {
    const zema::GuardedRange::Bypass inSmm(s.smram);
    SMM_RESUME_RECORD smm;
    std::memcpy(&smm, reinterpret_cast<const void*>(ResumeScenario::kSmmRecord), sizeof smm);
    EXPECT_EQ(+smm.ContinueAt, module->Routine("RunBootScriptStage"));
    EXPECT_EQ(+smm.ContinueArg1, ResumeScenario::kContext);
    EXPECT_EQ(+smm.ContinueArg2, ResumeScenario::kExecutorImage);
    EXPECT_EQ(+smm.CodeSelector, 0x38);  // the PEI core's code selector, in use then
  }

  // CR3, GDT and each data segment switched, CS kept; the executor got the context, the record
  // and its stack.
  EXPECT_EQ(s.cpu.cr3Loads, std::vector<std::uint64_t>{ResumeScenario::kPageTableArea});
  EXPECT_EQ(+s.cpu.Gdtr.Limit, 0x47);
  const std::vector<UINT64> gdt(reinterpret_cast<const UINT64*>(s.cpu.Gdtr.Base),
                                reinterpret_cast<const UINT64*>(s.cpu.Gdtr.Base) + 9);
  EXPECT_EQ(gdt, (std::vector<UINT64>{0, 0, 0x00CF9B000000FFFFULL, 0x00CF93000000FFFFULL, 0, 0x008F9B000000FFFFULL,
                                      0x008F93000000FFFFULL, 0x00AF9B000000FFFFULL, 0}));
  EXPECT_EQ(s.cpu.ds, 0x18);
  EXPECT_EQ(s.cpu.es, 0x18);
  EXPECT_EQ(s.cpu.fs, 0x18);
  EXPECT_EQ(s.cpu.gs, 0x18);
  EXPECT_EQ(s.cpu.ss, 0x18);
  // CS is not reloaded before the waking vector; the image's 32-bit wake far-returns into 0x10.
  EXPECT_EQ(s.cpu.cs, wake.mode == Wake::Protected && module->RunsIts32BitStub() ? 0x10 : 0x38);
  const std::vector<HandOff>& handOffs = s.cpu.handOffs;
  ASSERT_EQ(handOffs.size(), 3u);
  EXPECT_EQ(handOffs[0], (HandOff{HandOff::Kind::SwitchStack, ResumeScenario::kSmmEntry, ResumeScenario::kContext, 0,
                                  module->HandOffStack(ResumeScenario::kSmmStack + ResumeScenario::kStackSize)}));
  EXPECT_EQ(handOffs[1],
            (HandOff{HandOff::Kind::SwitchStack, ResumeScenario::kExecutorEntry, ResumeScenario::kContext,
                     s.resumeRecord, module->HandOffStack(ResumeScenario::kScriptStack + ResumeScenario::kStackSize)}));
  const auto* record = reinterpret_cast<const RESUME_RECORD*>(s.resumeRecord);
  EXPECT_EQ(+record->CodeSelector, 0x10);
  EXPECT_EQ(+record->ContinueAt, module->Routine("EnterWakingVector"));
  EXPECT_EQ(+record->SavedIdtrLimit, peiIdtr.Limit);
  EXPECT_EQ(+record->SavedIdtrBase, +peiIdtr.Base);
  EXPECT_EQ(+s.cpu.Idtr.Base, +peiIdtr.Base);
  EXPECT_EQ(+s.cpu.Idtr.Limit, peiIdtr.Limit);

  EXPECT_EQ(s.core.StatusCodes(), kCleanCodes)
      << ::testing::PrintToString(zema::testing::CodeTexts(s.core.StatusCodes()));
  ExpectPpis(s, {kSmmReady, kScriptDone, kEndOfPei});
  EFI_PEI_S3_RESUME2_PPI* resume2 = nullptr;
  ASSERT_EQ(s.core.LocatePpi(EFI_PEI_S3_RESUME2_PPI_GUID, 0, nullptr, reinterpret_cast<VOID**>(&resume2)), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(resume2->S3RestoreConfig2), module->Routine("S3RestoreConfig2"));
  EXPECT_EQ(s.mmCommunication->MessageGuids(), (std::vector<std::string>{kSmmReady, kResumeEnd}));
  for (const zema::MmCommunicationPpi::Message& message : s.mmCommunication->messages) {
    EXPECT_EQ(message.messageLength, 0u);
    EXPECT_EQ(message.size, sizeof(EFI_MM_COMMUNICATE_HEADER));
  }

  // The waking vector in its mode; full-width tables only for a 64-bit wake.
  const auto* top = reinterpret_cast<const UINT64*>(ResumeScenario::kPageTableArea);
  const auto* second = reinterpret_cast<const UINT64*>(ResumeScenario::kPageTableArea + 0x1000);
  const std::vector<std::string> leftLongMode = {"CR0.PG off", "EFER.LME off", "CR4.PAE off"};
  switch (wake.mode) {
    case Wake::Long:
      EXPECT_EQ(*end, (HandOff{HandOff::Kind::SwitchStack, 0x1000, 0, 0, end->stack}));
      EXPECT_NE(second[511], 0u);
      EXPECT_EQ(s.cpu.modeChanges, std::vector<std::string>{});
      break;
    case Wake::Protected:
      EXPECT_EQ(*end, (HandOff{HandOff::Kind::CallIn32Bit, 0x1000, 0, 0, end->stack, 0x10}));
      EXPECT_LT(end->stack, 1ULL << 32);
      EXPECT_FALSE(s.cpu.interruptsEnabled);
      EXPECT_EQ(second[4], 0u);
      // The stub leaves long mode in its order: paging, then long mode, then PAE.
      EXPECT_EQ(s.cpu.modeChanges, module->RunsIts32BitStub() ? leftLongMode : std::vector<std::string>{});
      break;
    case Wake::Real:
      EXPECT_EQ(*end, (HandOff{HandOff::Kind::RealModeJump, 0x2000, 0}));
      EXPECT_EQ(second[4], 0u);
      EXPECT_EQ(s.cpu.modeChanges, std::vector<std::string>{});
      break;
  }
  EXPECT_EQ(top[1], 0u);
  if (tdx) {
    ExpectTdxRequestShapes(s, x2apic);
  }
}

ZEMA_RESUME_INSTANTIATE(Platforms, ResumeFlowTest,
                        ::testing::Combine(::testing::Values(HostBridge::Q35, HostBridge::I440fx), ::testing::Bool(),
                                           ::testing::Bool(), ::testing::ValuesIn(kWakeCases)),
                        [](const auto& info) {
                          return std::string(std::get<0>(info.param) == HostBridge::Q35 ? "Q35" : "I440fx") +
                                 (std::get<1>(info.param) ? "Tdx" : "Ordinary") +
                                 (std::get<2>(info.param) ? "X2apic" : "Xapic") + std::get<3>(info.param).name;
                        });

// ---- failures -----------------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  void (*configure)(ResumeOptions&);
  void (*prepare)(ResumeScenario&);
  std::vector<StatusCodeReport> codes;
  std::vector<std::string> ppis;  // installed by the module after the resume PPI
  HandOff::Kind end;
};

const FailureCase kFailures[] = {
    {"AnchorMissing",
     [](ResumeOptions& o) { o.saveAnchor = false; },
     [](ResumeScenario&) {},
     {Code(kMajor, EFI_SW_PEI_EC_S3_RESUME_FAILED)},
     {},
     HandOff::Kind::DeadLoop},
    {"ExecutorRecordMissing",
     [](ResumeOptions& o) { o.saveExecutorRecord = false; },
     [](ResumeScenario&) {},
     {Code(kMajor, EFI_SW_PEI_EC_S3_RESUME_FAILED)},
     {},
     HandOff::Kind::DeadLoop},
    {"ResumeRecordNotAllocated",
     [](ResumeOptions&) {},
     [](ResumeScenario& s) { s.core.FailAllocation(1); },
     {Code(kMajor, EFI_SW_PEI_EC_S3_RESUME_FAILED)},
     {kSmmReady},
     HandOff::Kind::DeadLoop},
    {"ExecutorReturns",
     [](ResumeOptions& o) { o.executorReturns = true; },
     [](ResumeScenario&) {},
     {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT)},
     {kSmmReady},
     HandOff::Kind::DeadLoop},
    {"BootScriptError",
     [](ResumeOptions& o) { o.scriptStatus = 5; },
     [](ResumeScenario&) {},
     {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT), Code(kMinor, EFI_SW_PEI_EC_S3_BOOT_SCRIPT_ERROR),
      Code(kProgress, EFI_SW_PEI_PC_OS_WAKE)},
     {kSmmReady, kScriptDone, kEndOfPei},
     HandOff::Kind::SwitchStack},
    {"NoFacs",
     [](ResumeOptions& o) { o.facs = false; },
     [](ResumeScenario&) {},
     {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT), Code(kMajor, EFI_SW_PEI_EC_S3_OS_WAKE_ERROR)},
     {kSmmReady, kScriptDone},
     HandOff::Kind::DeadLoop},
    {"FacsSignatureWrong",
     [](ResumeOptions& o) { o.facsSignature = 0x54445352; },
     [](ResumeScenario&) {},
     {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT), Code(kMajor, EFI_SW_PEI_EC_S3_OS_WAKE_ERROR)},
     {kSmmReady, kScriptDone},
     HandOff::Kind::DeadLoop},
    {"BothVectorsZero",
     [](ResumeOptions& o) {
       o.xWakingVector = 0;
       o.wakingVector = 0;
     },
     [](ResumeScenario&) {},
     {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT), Code(kMajor, EFI_SW_PEI_EC_S3_OS_WAKE_ERROR)},
     {kSmmReady, kScriptDone},
     HandOff::Kind::DeadLoop},
    {"LongVectorReturns",
     [](ResumeOptions& o) { o.wakingVectorReturns = true; },
     [](ResumeScenario&) {},
     {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT), Code(kProgress, EFI_SW_PEI_PC_OS_WAKE),
      Code(kMajor, EFI_SW_PEI_EC_S3_OS_WAKE_ERROR)},
     {kSmmReady, kScriptDone, kEndOfPei},
     HandOff::Kind::DeadLoop},
    {"RealModeVectorReturns",
     [](ResumeOptions& o) {
       o.xWakingVector = 0;
       o.wakingVectorReturns = true;
     },
     [](ResumeScenario&) {},
     {Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT), Code(kProgress, EFI_SW_PEI_PC_OS_WAKE),
      Code(kMajor, EFI_SW_PEI_EC_S3_OS_WAKE_ERROR)},
     {kSmmReady, kScriptDone, kEndOfPei},
     HandOff::Kind::DeadLoop},
    // With the status service not listening yet, the flow goes on all the same.
    {"NoStatusListener",
     [](ResumeOptions&) {},
     [](ResumeScenario& s) { s.core.statusCodeResult = EFI_NOT_AVAILABLE_YET; },
     kCleanCodes,
     {kSmmReady, kScriptDone, kEndOfPei},
     HandOff::Kind::SwitchStack},
};

class ResumeFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ResumeFailureTest, ReportsExactlyItsStatusCodes) {
  ZEMA_SKIP_WITHOUT_RESUMES();
  const FailureCase& c = GetParam();
  ResumeOptions options;
  c.configure(options);
  const Resumed run = EnterAndResume(options, c.prepare);
  const ResumeScenario& s = run.Platform();
  const std::optional<HandOff>& end = run.end;
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, c.end) << zema::HandOffText(*end);
  EXPECT_EQ(s.core.StatusCodes(), c.codes) << ::testing::PrintToString(zema::testing::CodeTexts(s.core.StatusCodes()));
  ExpectPpis(s, c.ppis);
  EXPECT_EQ(s.cpu.breaches, std::vector<std::string>{});
}

ZEMA_RESUME_INSTANTIATE(Failures, ResumeFailureTest, ::testing::ValuesIn(kFailures), zema::testing::ByName);

ZEMA_RESUME_TEST(ResumeFailure, AMissingAddressStopsBeforeAddressZeroIsUsed) {
  ZEMA_SKIP_WITHOUT_RESUMES();
  ResumeOptions options;
  options.saveAnchor = false;
  const Resumed run = EnterAndResume(options);
  const ResumeScenario& s = run.Platform();
  EXPECT_TRUE(s.cpu.cr3Loads.empty());
  EXPECT_TRUE(s.mmAccess->calls.empty());
  EXPECT_EQ(s.core.Allocations(), 0u);
}

// The executor continues on the stack the record names, and only on one in the module's frames
// on the PEI core's stack: a record naming another is refused before the third stage runs.
ZEMA_RESUME_TEST(ResumeExecutor, ContinuesOnlyOnAStackInTheModulesFrames) {
  ZEMA_SKIP_WITHOUT_RESUMES();
  const std::uint64_t ownFrame = reinterpret_cast<std::uint64_t>(__builtin_frame_address(0));
  for (const std::uint64_t spoilt : {std::uint64_t{0}, ResumeScenario::kScriptStack + 0x1000, ownFrame}) {
    SCOPED_TRACE(::testing::Message() << "ContinueStack 0x" << std::hex << spoilt);
    const Resumed run = EnterAndResume({}, [spoilt](ResumeScenario& s) {
      s.onScriptDone = [spoilt](RESUME_RECORD& record) { record.ContinueStack = spoilt; };
    });
    const ResumeScenario& s = run.Platform();
    ASSERT_TRUE(run.end.has_value());
    EXPECT_EQ(*run.end, (HandOff{HandOff::Kind::Halt, run.module->Routine("EnterWakingVector")}));
    ASSERT_EQ(s.cpu.breaches.size(), 1u);
    EXPECT_EQ(s.cpu.breaches[0].rfind(zema::Format("the boot-script executor was told to continue on stack 0x%llx,",
                                                   static_cast<unsigned long long>(spoilt)),
                                      0),
              0u)
        << s.cpu.breaches[0];
    ExpectPpis(s, {kSmmReady});
  }
}

// ---- the page tables ----------------------------------------------------------------------------

struct TableCase {
  const char* name;
  bool fullWidth;          // a 64-bit wake: the tables cover the whole address width
  std::uint8_t hobWidth;   // 0: no CPU HOB
  UINT32 highestExtended;  // EAX of CPUID 0x80000000
  std::uint8_t cpuidWidth;
  bool pages1G;         // CPUID offers 1 GB pages
  std::uint64_t token;  // PCD token 5
  UINT32 width;
  bool use1G;
  UINT64 mask;
};

constexpr std::uint64_t kBit51 = 1ULL << 51;

const TableCase kTables[] = {
    {"FourGigabytes2MMasked", false, 39, 0x80000008, 39, false, kBit51, 32, false, kBit51},
    {"FourGigabytes1GMasked", false, 39, 0x80000008, 39, true, kBit51, 32, true, kBit51},
    {"CpuHob39", true, 39, 0x80000008, 40, false, 0, 39, false, 0},
    {"CpuHob48With1GMasked", true, 48, 0x80000008, 40, true, kBit51, 48, true, kBit51},
    {"CpuHob52CappedAt48With1G", true, 52, 0x80000008, 40, true, 0, 48, true, 0},
    {"NarrowWidthFromCpuid", true, 0, 0x80000008, 34, false, 0, 34, false, 0},
    {"NoWidthLeaf", true, 0, 0x80000004, 40, false, 0, 36, false, 0},
    {"NoExtendedLeavesNo1G", true, 0, 0x80000000, 40, true, 0, 36, false, 0},
    {"LowMaskBitsContributeNothing", false, 39, 0x80000008, 39, false, 0xFFF, 32, false, 0},
    {"MaskKeepsBits30To51", false, 39, 0x80000008, 39, true, ~0ULL, 32, true, 0x000FFFFFC0000000ULL},
};

// Every entry of every table in the area against the layout: top-level entries name the
// second-level tables in the pages that follow, in order; 1 GB pages fill whole second-level
// tables, 2 MB pages the third-level tables that follow each second-level one; the mask is ORed
// into each entry; entries no table names are 0; the page after the last table is untouched.
void ExpectPageTables(UINT64 area, UINT32 width, bool use1G, UINT64 mask) {
  const UINT64 topCount = width <= 39 ? 1 : 1ULL << (width - 39);
  const UINT64 secondCount = width <= 39 ? 1ULL << (width - 30) : 512;
  std::size_t wrong = 0;
  const auto expect = [&wrong](UINT64 table, UINT64 index, UINT64 value) {
    const UINT64 entry = reinterpret_cast<const UINT64*>(table)[index];
    if (entry != value && wrong++ < 5) {
      ADD_FAILURE() << std::hex << "table 0x" << table << " entry " << std::dec << index << std::hex << ": 0x" << entry
                    << " instead of 0x" << value;
    }
  };
  UINT64 next = area + 0x1000;
  UINT64 address = 0;
  for (UINT64 i = 0; i < topCount; i++) {
    const UINT64 second = next;
    expect(area, i, second | mask | 0x03);
    next += 0x1000;
    if (use1G) {
      for (UINT64 k = 0; k < 512; k++, address += 1ULL << 30) {
        expect(second, k, address | mask | 0x83);
      }
      continue;
    }
    for (UINT64 j = 0; j < secondCount; j++) {
      const UINT64 third = next;
      expect(second, j, third | mask | 0x03);
      next += 0x1000;
      for (UINT64 k = 0; k < 512; k++, address += 1ULL << 21) {
        expect(third, k, address | mask | 0x83);
      }
    }
    for (UINT64 j = secondCount; j < 512; j++) {
      expect(second, j, 0);
    }
  }
  for (UINT64 i = topCount; i < 512; i++) {
    expect(area, i, 0);
  }
  const auto* after = reinterpret_cast<const std::uint8_t*>(next);
  EXPECT_TRUE(std::all_of(after, after + 0x1000, [](std::uint8_t b) { return b == ResumeScenario::kStaleAreaByte; }))
      << "the page after the last table was written";
  EXPECT_EQ(wrong, 0u) << "entries in all";
}

class ResumePageTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(ResumePageTableTest, EveryEntryAsTheLayoutNamesIt) {
  ZEMA_SKIP_WITHOUT_RESUMES();
  const TableCase& c = GetParam();
  ResumeOptions options;
  options.cpuHobWidth = c.hobWidth;
  options.cpuidWidth = c.cpuidWidth;
  options.pages1G = c.pages1G;
  options.ospmFlags = c.fullWidth ? EFI_ACPI_OSPM_64BIT_WAKE_F : 0;
  options.pcd = zema::testing::PlatformPcdWithMask(c.token);
  const Resumed run =
      EnterAndResume(options, [&c](ResumeScenario& s) { s.cpu.cpuid[0x80000000][0] = c.highestExtended; });
  const ResumeScenario& s = run.Platform();
  const std::optional<HandOff>& end = run.end;
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, c.fullWidth ? HandOff::Kind::SwitchStack : HandOff::Kind::CallIn32Bit);
  EXPECT_EQ(s.cpu.cr3Loads, std::vector<std::uint64_t>{ResumeScenario::kPageTableArea});
  ExpectPageTables(ResumeScenario::kPageTableArea, c.width, c.use1G, c.mask);
  // The mask is the PCD token's, asked for once.
  EXPECT_EQ(s.pcd->calls, (std::vector<zema::PcdServicePpi::Call>{{8, 5}}));
}

ZEMA_RESUME_INSTANTIATE(Layouts, ResumePageTableTest, ::testing::ValuesIn(kTables), zema::testing::ByName);

// ---- the saved-data table -----------------------------------------------------------------------

SAVED_DATA_ENTRY* Slot(std::size_t n) {
  return reinterpret_cast<SAVED_DATA_ENTRY*>(SAVED_DATA_FIRST_SLOT + n * sizeof(SAVED_DATA_ENTRY));
}

// The slots the previous boot filled: the anchor, the context, the executor's record and image.
constexpr std::size_t kContextSlot = 1;
constexpr std::size_t kExecutorImageSlot = 3;
constexpr std::size_t kSlots = 92;
constexpr UINT64 kFillerHome = 0xF00000;
constexpr UINT64 kFillerCopy = 0xF80000;
constexpr EFI_GUID kFillerGuid = EFI_GUID_INIT(0xF111E500, 0x5A5A, 0x4C4C, 0x80, 1, 2, 3, 4, 5, 6, 7);

struct SavedDataCase {
  const char* name;
  // After the previous boot left its data, before the entry.
  void (*prepare)();
  bool wakes;
  // After the resume (may be none).
  void (*verify)();
};

const SavedDataCase kSavedData[] = {
    // The executor's entry moved behind a free slot is never found: nothing restores it.
    {"AnEntryAfterTheFirstFreeSlotIsNotFound",
     [] {
       std::memcpy(Slot(kExecutorImageSlot + 1), Slot(kExecutorImageSlot), sizeof(SAVED_DATA_ENTRY));
       std::memset(Slot(kExecutorImageSlot), 0, sizeof(SAVED_DATA_ENTRY));
     },
     false, nullptr},
    // The anchor's 16 bytes do not fit the 8-byte address: nothing is copied, the address stays 0.
    {"AnEntryLargerThanTheBufferIsNotCopied", [] { Slot(0)->Size = 16; }, false, nullptr},
    // The executor's entry without RESTORE_IN_PLACE is copied home neither alone nor with the rest.
    {"AnEntryWithoutTheInPlaceAttributeStaysAway", [] { Slot(kExecutorImageSlot)->Attributes = 0; }, false, nullptr},
    // The context already at its home: its page is read-only, so a copy would fault.
    {"AnEntryAtItsOwnHomeIsNotCopied",
     [] {
       std::memcpy(reinterpret_cast<void*>(ResumeScenario::kContext),
                   reinterpret_cast<const void*>(ResumeScenario::kContextCopy), sizeof(S3_CONTEXT));
       Slot(kContextSlot)->CopyAddress = ResumeScenario::kContext;
       ASSERT_EQ(::mprotect(reinterpret_cast<void*>(ResumeScenario::kContext), 0x1000, PROT_READ), 0);
     },
     true, nullptr},
    // All 92 slots in use, the last restoring 16 bytes; an entry past the end bound is no entry.
    {"AFullTableStopsAtTheEndBound",
     [] {
       std::memcpy(reinterpret_cast<void*>(kFillerCopy), "preserved bytes!", 16);
       for (std::size_t n = kExecutorImageSlot + 1; n < kSlots; n++) {
         *Slot(n) = {kFillerGuid, kFillerHome + 0x20 * n, kFillerCopy, 16, RESTORE_IN_PLACE};
       }
       const SAVED_DATA_ENTRY beyond{kFillerGuid, kFillerHome, kFillerCopy, 16, RESTORE_IN_PLACE};
       std::memcpy(reinterpret_cast<void*>(SAVED_DATA_END_SLOT), &beyond, 36);
     },
     true,
     [] {
       EXPECT_EQ(std::string(reinterpret_cast<const char*>(kFillerHome + 0x20 * (kSlots - 1)), 16), "preserved bytes!");
       EXPECT_EQ(std::string(reinterpret_cast<const char*>(kFillerHome), 16), std::string(16, '\0'));
     }},
};

class SavedDataResumeTest : public ::testing::TestWithParam<SavedDataCase> {};

TEST_P(SavedDataResumeTest, RestoresWhatTheTableNamesAndNothingElse) {
  ZEMA_SKIP_WITHOUT_RESUMES();
  const SavedDataCase& c = GetParam();
  const Resumed run = EnterAndResume({}, [&c](ResumeScenario&) { c.prepare(); });
  const ResumeScenario& s = run.Platform();
  const std::optional<HandOff>& end = run.end;
  ::mprotect(reinterpret_cast<void*>(ResumeScenario::kContext), 0x1000, PROT_READ | PROT_WRITE);
  ASSERT_TRUE(end.has_value());
  if (c.wakes) {
    EXPECT_EQ(*end, (HandOff{HandOff::Kind::SwitchStack, 0x1000, 0, 0, end->stack}));
    EXPECT_EQ(s.core.StatusCodes(), kCleanCodes);
  } else {
    EXPECT_EQ(end->kind, HandOff::Kind::DeadLoop);
    EXPECT_EQ(s.core.StatusCodes(), std::vector<StatusCodeReport>{Code(kMajor, EFI_SW_PEI_EC_S3_RESUME_FAILED)});
    EXPECT_TRUE(s.cpu.cr3Loads.empty());
  }
  if (c.verify != nullptr) {
    c.verify();
  }
}

ZEMA_RESUME_INSTANTIATE(Entries, SavedDataResumeTest, ::testing::ValuesIn(kSavedData), zema::testing::ByName);

// ---- SMM variants -------------------------------------------------------------------------------

ZEMA_RESUME_TEST(ResumeSmm, WithoutTheAnchorHobNoSmramIsTouchedAndTheScriptRunsDirectly) {
  ZEMA_SKIP_WITHOUT_RESUMES();
  ResumeOptions options;
  options.smramHob = false;
  const Resumed run = EnterAndResume(options);
  const ResumeScenario& s = run.Platform();
  ASSERT_TRUE(run.end.has_value());
  EXPECT_EQ(run.end->entry, 0x1000u);
  EXPECT_EQ(s.smmResumes, 0u);
  EXPECT_TRUE(s.mmAccess->calls.empty());
  EXPECT_TRUE(s.cpu.ipis.empty());
  ExpectPpis(s, {kScriptDone, kEndOfPei});
  EXPECT_EQ(s.mmCommunication->MessageGuids(), std::vector<std::string>{kResumeEnd});
}

ZEMA_RESUME_TEST(ResumeSmm, AnotherSignatureOpensRunsTheScriptDirectlyThenClosesAndLocks) {
  ZEMA_SKIP_WITHOUT_RESUMES();
  ResumeOptions options;
  options.smmSignature = false;
  options.mmRegions = 1;
  const Resumed run = EnterAndResume(options);
  const ResumeScenario& s = run.Platform();
  ASSERT_TRUE(run.end.has_value());
  EXPECT_EQ(s.smmResumes, 0u);
  EXPECT_EQ(s.mmAccess->calls,
            (std::vector<std::string>{"Open 0", "Open 1", "Close 0", "Close 1", "Lock 0", "Lock 1"}));
  EXPECT_TRUE(s.mmAccess->regions[0].locked);
  EXPECT_EQ(s.cpu.handOffs.front().entry, ResumeScenario::kExecutorEntry);
}

ZEMA_RESUME_TEST(ResumeSmm, WithoutMmAccessTheSmmReadySignalIsStillRaised) {
  ZEMA_SKIP_WITHOUT_RESUMES();
  ResumeOptions options;
  options.mmAccess = false;
  const Resumed run = EnterAndResume(options);
  const ResumeScenario& s = run.Platform();
  ExpectPpis(s, {kSmmReady, kScriptDone, kEndOfPei});
  EXPECT_EQ(s.mmCommunication->MessageGuids(), (std::vector<std::string>{kSmmReady, kResumeEnd}));
}

ZEMA_RESUME_TEST(ResumeSmm, X2apicSendsTheInterruptsThroughTheIcrMsr) {
  ZEMA_SKIP_WITHOUT_RESUMES();
  ResumeOptions options;
  options.x2apic = true;
  const Resumed run = EnterAndResume(options, [](ResumeScenario& s) { s.cpu.apicId = 0x40; });
  const ResumeScenario& s = run.Platform();
  const std::vector<zema::Ipi> smis = {{0x000C4200, 0, true}, {0x00004200, 0x40, true}};
  EXPECT_EQ(s.cpu.ipis, smis);
  EXPECT_EQ(s.cpu.msrWrites, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0x830, 0x000C4200},
                                                                                   {0x830, 0x40ULL << 32 | 0x4200}}));
}

// ---- refused host requests ----------------------------------------------------------------------

struct TdxFailure {
  const char* name;
  std::uint64_t subFunction;
  bool tdcall;
};

class ResumeTdxFailureTest : public ::testing::TestWithParam<TdxFailure> {};

// Refused port and MSR requests end in the halt request (the run ends there); refused device-memory
// requests fall back to direct access and the resume goes on.
TEST_P(ResumeTdxFailureTest, PortsAndMsrsHaltDeviceMemoryFallsBack) {
  ZEMA_SKIP_WITHOUT_RESUMES();
  const TdxFailure& f = GetParam();
  ResumeOptions options;
  options.tdx = true;
  const auto module = StartResumeModule(options);
  ResumeScenario& s = module->Platform();
  (f.tdcall ? s.tdx->failTdcall : s.tdx->failRequest).insert(f.subFunction);
  module->RunEntry();
  const std::optional<HandOff>& entryEnd = s.entryEnd;
  if (f.subFunction == 30) {
    // The very first configuration access of the entry.
    ASSERT_TRUE(entryEnd.has_value());
    EXPECT_EQ(entryEnd->kind, HandOff::Kind::HostHalt);
    EXPECT_EQ(s.tdx->calls, (std::vector<TdxCall>{{0, 30, {4, 0, 0xCF8, 0}}, {0, 12, {0, 0, 0, 0}}}));
    return;
  }
  ASSERT_FALSE(entryEnd.has_value());
  const std::optional<HandOff> end = module->Resume();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(s.cpu.breaches, std::vector<std::string>{});
  if (f.subFunction == 31) {
    // The first MSR read is the APIC mode before the SMIs: nothing after it happened.
    EXPECT_EQ(end->kind, HandOff::Kind::HostHalt);
    EXPECT_EQ(s.tdx->calls.back(), (TdxCall{0, 12, {0, 0, 0, 0}}));
    EXPECT_TRUE(s.cpu.ipis.empty());
    EXPECT_TRUE(s.cpu.cr3Loads.empty());
    return;
  }
  EXPECT_EQ(end->kind, HandOff::Kind::SwitchStack);
  EXPECT_EQ(end->entry, 0x1000u);
  EXPECT_EQ(s.tdx->Requests(12), 0u);
  EXPECT_EQ(s.cpu.ipis.size(), 2u);  // the ICR written directly
}

ZEMA_RESUME_INSTANTIATE(HostCalls, ResumeTdxFailureTest,
                        ::testing::Values(TdxFailure{"IoRefused", 30, false}, TdxFailure{"IoTdcallFails", 30, true},
                                          TdxFailure{"RdmsrRefused", 31, false}, TdxFailure{"MmioRefused", 48, false},
                                          TdxFailure{"MmioTdcallFails", 48, true}),
                        zema::testing::ByName);

// ---- status codes -------------------------------------------------------------------------------

struct ReportCase {
  const char* name;
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS serviceAnswer;
  EFI_STATUS expected;
  bool reported;
};

const ReportCase kReports[] = {
    {"ErrorMajor", 0x80000002, EFI_SUCCESS, EFI_SUCCESS, true},
    {"Progress", 0x00000001, EFI_SUCCESS, EFI_SUCCESS, true},
    {"Debug", 0x00000003, EFI_SUCCESS, EFI_SUCCESS, true},
    {"TypeFour", 0x00000004, EFI_SUCCESS, EFI_UNSUPPORTED, false},
    {"TypeZeroWithFlags", 0x80000000, EFI_SUCCESS, EFI_UNSUPPORTED, false},
    // No listener yet (0xA000000000000002, a status of the PI range) is no failure of the report ...
    {"NotAvailableYet", 0x00000001, 0xA000000000000002ULL, EFI_SUCCESS, true},
    // ... while a status that only resembles it is handed back as it is.
    {"AnotherStatusOfCodeTwo", 0x00000001, 0x8000000020000002ULL, 0x8000000020000002ULL, true},
    {"DeviceError", 0x00000001, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, true},
};

class ReportResumeStatusTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportResumeStatusTest, ReportsTheThreeKindsAndHidesAMissingListener) {
  const ReportCase& c = GetParam();
  const auto module = StartResumeModule({});
  ResumeScenario& s = module->Platform();
  s.core.statusCodeResult = c.serviceAnswer;
  EXPECT_EQ(module->ReportStatus(c.type, 0x03031005), c.expected);
  const std::vector<StatusCodeReport> expected =
      c.reported ? std::vector{Code(c.type, 0x03031005)} : std::vector<StatusCodeReport>{};
  EXPECT_EQ(s.core.StatusCodes(), expected);
}

ZEMA_RESUME_INSTANTIATE(Types, ReportResumeStatusTest, ::testing::ValuesIn(kReports), zema::testing::ByName);

}  // namespace
