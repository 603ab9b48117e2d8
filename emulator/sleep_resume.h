// Sleep and resume through the real s3_resume_module image: the boot path leaves its resume data
// (a ResumeScenario), then the resume boot runs the image's entry and its resume PPI in-process,
// with the instruction trap carrying out its privileged instructions, until it enters the waking
// vector or stops. The machine runner's s3 command prints the report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emulator/processor.h"
#include "emulator/s3_scenario.h"

namespace zema {

struct SleepResumeReport {
  // EFI_SUCCESS when the waking vector was entered; EFI_ABORTED when the module stopped (dead loop
  // or halt) after its failure report; EFI_LOAD_ERROR when nothing ran (see error); otherwise the
  // entry's status.
  EFI_STATUS status = EFI_NOT_STARTED;
  EFI_STATUS entryStatus = EFI_NOT_STARTED;
  // The status codes the module reported, one line each: kind, value, name, caller.
  std::vector<std::string> statusCodes;
  // Where the run ended and the processor state then (mode, vector, stack, CR3, GDT).
  std::string handOff;
  std::optional<HandOff> end;
  // Processor state at the end, for tests.
  std::uint64_t cr0 = 0, cr3 = 0, cr4 = 0, efer = 0;
  IA32_DESCRIPTOR gdtr{};
  std::string error;
};

// Runs one sleep and resume with firmwareDir/s3_resume_module.efi on the platform the options make.
SleepResumeReport RunSleepResume(const std::filesystem::path& firmwareDir, const ResumeOptions& options = {});

// The report as the runner prints it: the status-code trace, then the hand-off.
std::string SleepResumeText(const SleepResumeReport& report);

// One status code as a trace line.
std::string StatusCodeLine(const StatusCodeReport& code);

}  // namespace zema
