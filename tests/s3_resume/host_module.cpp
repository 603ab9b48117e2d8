// The shared cases' module in the host test program: the host build's library on the emulated
// processor's seam.
#include <stdexcept>

#include "s3_resume/pei_platform.h"
#include "s3_resume/resume_flow.h"
#include "tests/s3_resume/resume_module.h"

extern "C" EFI_STATUS EFIAPI S3ResumeEntry(EFI_PEI_FILE_HANDLE, PEI_SERVICES_POINTER);

namespace zema::testing {
namespace {

class HostResumeModule final : public ResumeModule {
 public:
  explicit HostResumeModule(const ResumeOptions& options) : platform_(options) {}

  ResumeScenario& Platform() override { return platform_; }
  EFI_STATUS RunEntry() override { return platform_.RunEntry(S3ResumeEntry); }
  std::optional<HandOff> Resume() override { return platform_.Resume(); }

  std::uint64_t Routine(std::string_view name) override {
    const std::pair<std::string_view, std::uint64_t> routines[] = {
        {"S3RestoreConfig2", reinterpret_cast<std::uint64_t>(&S3RestoreConfig2)},
        {"RunBootScriptStage", reinterpret_cast<std::uint64_t>(&RunBootScriptStage)},
        {"EnterWakingVector", reinterpret_cast<std::uint64_t>(&EnterWakingVector)},
        {"ReportResumeStatus", reinterpret_cast<std::uint64_t>(&ReportResumeStatus)},
    };
    for (const auto& [known, address] : routines) {
      if (known == name) {
        return address;
      }
    }
    throw std::invalid_argument("the host module has no routine " + std::string(name) + " for the tests");
  }
  EFI_STATUS ReportStatus(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) override {
    return ReportResumeStatus(type, value);
  }
  std::uint64_t HandOffStack(std::uint64_t newStack) const override { return newStack; }
  bool RunsIts32BitStub() const override { return false; }
  std::vector<std::string> ClosedSmramAccesses() const override { return {}; }

 private:
  ResumeScenario platform_;
};

}  // namespace

std::unique_ptr<ResumeModule> StartResumeModule(const ResumeOptions& options) {
  return std::make_unique<HostResumeModule>(options);
}

const char* ResumeSkipReason() { return nullptr; }

}  // namespace zema::testing
