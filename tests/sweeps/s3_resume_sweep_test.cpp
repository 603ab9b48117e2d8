// Allocation-failure sweeps of s3_resume_module.efi on the emulated PEI core's pool: the entry,
// and the whole resume (entry, then the resume PPI) on each kind of platform and wake. A failed
// allocation must end in the module's failure path: the major resume-failed code, then the dead
// loop; never a crash, never a wake.
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "emulator/cpu/cpu_trap.h"
#include "emulator/loader/pe_loader.h"
#include "support/uefi/s3_resume2.h"
#include "tests/common/alloc_sweep.h"
#include "tests/common/memcheck.h"
#include "tests/common/named_case.h"
#include "tests/s3_resume/s3_test_util.h"

namespace zema::testing {
namespace {

using zema::testing::PrintTo;

const std::filesystem::path kResumeImage = std::filesystem::path(ZEMA_FIRMWARE_DIR) / "s3_resume_module.efi";

// One boot of the image on a fresh scenario: the memory the previous boot left, the PEI core,
// the instruction trap armed on the image.
class S3ResumeSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = PeImage::LoadFile(kResumeImage);
    ASSERT_TRUE(loaded) << loaded.Message();
    image = *std::move(loaded);
  }
  void TearDown() override {
    trap.reset();
    scenario.reset();
  }
  void Fresh(const ResumeOptions& options) {
    trap.reset();
    scenario.reset();
    scenario.emplace(options);
    trap.emplace(scenario->cpu);
    std::string error;
    ASSERT_TRUE(trap->Arm(*image, &error)) << error;
    end.reset();
  }
  FaultSource Faults() {
    return PeiFaults([this]() -> PeiCore& { return scenario->core; });
  }
  EFI_STATUS Entry() {
    const EFI_STATUS status = scenario->RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(image->EntryPoint()));
    end = scenario->entryEnd;
    return status;
  }
  // What the previous boot saved: a failed resume must leave the copies as they were.
  std::string SavedData() {
    const auto bytes = [](std::uint64_t at, std::size_t size) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(at);
      return std::string(p, p + size);
    };
    return bytes(SAVED_DATA_TABLE_ADDRESS, SAVED_DATA_END_SLOT - SAVED_DATA_TABLE_ADDRESS) +
           bytes(ResumeScenario::kContextCopy, sizeof(S3_CONTEXT)) + bytes(ResumeScenario::kAddressCopies, 16) +
           bytes(ResumeScenario::kExecutorImageCopy, ResumeScenario::kExecutorImageSize);
  }
  std::unique_ptr<PeImage> image;
  std::optional<ResumeScenario> scenario;
  std::optional<InstructionTrap> trap;
  std::optional<HandOff> end;
};

// The entry runs on every boot: it must install the resume PPI whatever the pool does.
TEST_F(S3ResumeSweep, Entry) {
  ResumeOptions options;
  Sweep({
      .name = "s3 resume entry",
      .faults = Faults(),
      .arrange = [&] { Fresh(options); },
      .act = [&] { return Entry(); },
      .observe = [&] { return SavedData(); },
      .verify =
          [&](EFI_STATUS status, bool) {
            EXPECT_EQ(status, EFI_SUCCESS);
            EXPECT_FALSE(end.has_value()) << "the entry stopped: " << HandOffText(*end);
            VOID* ppi = nullptr;
            EXPECT_EQ(scenario->core.LocatePpi(EFI_PEI_S3_RESUME2_PPI_GUID, 0, nullptr, &ppi), EFI_SUCCESS);
            EXPECT_TRUE(scenario->core.StatusCodes().empty());
          },
  });
}

struct ResumeCase {
  const char* name;
  void (*configure)(ResumeOptions&);
  HandOff::Kind wake;
};

const ResumeCase kResumeCases[] = {
    {"LongMode", wake_platforms::AsIs, HandOff::Kind::SwitchStack},
    {"LongModeI440fx", wake_platforms::OnI440fx, HandOff::Kind::SwitchStack},
    {"LongModeTdx", wake_platforms::InTdx, HandOff::Kind::SwitchStack},
    {"LongModeX2Apic1G", wake_platforms::WithX2ApicAnd1GPages, HandOff::Kind::SwitchStack},
    {"ProtectedMode", wake_platforms::WithOspmFlagsClear, HandOff::Kind::CallIn32Bit},
    {"RealMode", wake_platforms::WithoutXWakingVector, HandOff::Kind::RealModeJump},
    {"NoSmm", wake_platforms::WithoutSmram, HandOff::Kind::SwitchStack},
    {"NoMmPpis", wake_platforms::WithoutMmPpis, HandOff::Kind::SwitchStack},
};

class S3ResumeFlowSweep : public S3ResumeSweep, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(S3ResumeFlowSweep, Resume) {
  // Memcheck does not deliver the trap's faults on the stacks the image switches to.
  if (UnderMemcheck()) {
    GTEST_SKIP() << "whole resumes are left to the sanitizer builds under memcheck";
  }
  const ResumeCase& c = GetParam();
  ResumeOptions options;
  c.configure(options);
  const std::size_t swept = Sweep({
      .name = std::string("s3 resume, ") + c.name,
      .faults = Faults(),
      .arrange = [&] { Fresh(options); },
      .act =
          [&] {
            const EFI_STATUS status = Entry();
            if (status != EFI_SUCCESS || end) {
              ADD_FAILURE() << "the entry answered " << StatusName(status);
              return EFI_LOAD_ERROR;
            }
            end = scenario->Resume();
            if (!end) {
              return EFI_NOT_STARTED;  // returned to the PEI core: neither wake nor failure path
            }
            return end->kind == c.wake ? EFI_SUCCESS : EFI_ABORTED;
          },
      .observe = [&] { return SavedData(); },
      .verify =
          [&](EFI_STATUS status, bool) {
            ASSERT_TRUE(end.has_value());
            const std::vector<StatusCodeReport>& codes = scenario->core.StatusCodes();
            if (status == EFI_SUCCESS) {
              EXPECT_EQ(codes, (std::vector<StatusCodeReport>{Code(kProgress, EFI_SW_PEI_PC_S3_BOOT_SCRIPT),
                                                              Code(kProgress, EFI_SW_PEI_PC_OS_WAKE)}))
                  << ::testing::PrintToString(CodeTexts(codes));
              return;
            }
            // The failure path: the report, then the dead loop, before the boot script ran.
            EXPECT_EQ(end->kind, HandOff::Kind::DeadLoop) << HandOffText(*end);
            EXPECT_EQ(codes, std::vector<StatusCodeReport>{Code(kMajor, EFI_SW_PEI_EC_S3_RESUME_FAILED)})
                << ::testing::PrintToString(CodeTexts(codes));
            EXPECT_EQ(scenario->resumeRecord, 0u) << "the executor ran without its record";
          },
      .failures = {EFI_ABORTED},
      .rearrangeForRetry = true,
  });
  EXPECT_GT(swept, 0u);
}

INSTANTIATE_TEST_SUITE_P(Platforms, S3ResumeFlowSweep, ::testing::ValuesIn(kResumeCases), ByName);

}  // namespace
}  // namespace zema::testing
