// The resume module as the shared cases (resume_cases.cpp) run it: the host build's library in
// the host test program, the shipped s3_resume_module.efi under the instruction trap in the image
// test program. Each program links one maker of StartResumeModule, and the cases are instantiated
// under its name (ZEMA_RESUME_BUILD: Host or Image), so both run the same table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/pei/s3_scenario.h"

namespace zema::testing {

class ResumeModule {
 public:
  virtual ~ResumeModule() = default;

  // The platform the module runs on: fresh memory with what a previous boot leaves for a resume.
  virtual ResumeScenario& Platform() = 0;
  // S3ResumeEntry with the platform's PEI services.
  virtual EFI_STATUS RunEntry() = 0;
  // S3RestoreConfig2 of the installed PPI; the hand-off that ended it.
  virtual std::optional<HandOff> Resume() = 0;
  // The entry, and when it succeeded the resume.
  std::optional<HandOff> EnterAndResume() {
    const EFI_STATUS status = RunEntry();
    EXPECT_EQ(status, EFI_SUCCESS);
    if (status != EFI_SUCCESS) {
      return std::nullopt;
    }
    return Resume();
  }

  // The address of one of the module's routines, named as in its sources ("RunBootScriptStage").
  virtual std::uint64_t Routine(std::string_view name) = 0;
  // The module's own ReportResumeStatus, called as its other routines call it.
  virtual EFI_STATUS ReportStatus(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) = 0;
  // The stack recorded for a hand-off made with SwitchStackAndCall(..., NewStack): the host
  // build's seam records NewStack, the image's call is seen where its entry finds the stack
  // pointer (below the 32-byte home area and the return address).
  virtual std::uint64_t HandOffStack(std::uint64_t newStack) const = 0;
  // Whether the module's own 32-bit stub leaves long mode on the processor (the image's does; the
  // host build's seam only records the call).
  virtual bool RunsIts32BitStub() const = 0;
  // Ordinary code's accesses to closed SMRAM (the image's boot guards SMRAM).
  virtual std::vector<std::string> ClosedSmramAccesses() const = 0;
};

// The test program's maker: the module on a ResumeScenario made from the options.
std::unique_ptr<ResumeModule> StartResumeModule(const ResumeOptions& options);
// Why this process cannot run whole resumes of this module, or nullptr.
const char* ResumeSkipReason();

}  // namespace zema::testing

// The shared cases carry the build's name, so that both programs' tests have names of their own.
#define ZEMA_RESUME_CAT_(a, b) a##b
#define ZEMA_RESUME_CAT(a, b) ZEMA_RESUME_CAT_(a, b)
#define ZEMA_RESUME_INSTANTIATE_(prefix, ...) INSTANTIATE_TEST_SUITE_P(prefix, __VA_ARGS__)
#define ZEMA_RESUME_INSTANTIATE(prefix, ...) \
  ZEMA_RESUME_INSTANTIATE_(ZEMA_RESUME_CAT(ZEMA_RESUME_BUILD, prefix), __VA_ARGS__)
#define ZEMA_RESUME_TEST_(suite, name) TEST(suite, name)
#define ZEMA_RESUME_TEST(suite, name) ZEMA_RESUME_TEST_(ZEMA_RESUME_CAT(suite, ZEMA_RESUME_BUILD), name)
#define ZEMA_SKIP_WITHOUT_RESUMES()                               \
  if (const char* reason = ::zema::testing::ResumeSkipReason()) { \
    GTEST_SKIP() << reason;                                       \
  }
