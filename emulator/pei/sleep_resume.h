// Sleep and resume through the real s3_resume_module image as two boots of the platform: a normal
// boot runs the image's entry and the boot path leaves its resume data; the sleep drops all that
// a reset loses (processor, chipset, PEI core, the image instance) and scrubs memory that S3 does
// not keep; the resume boot starts a fresh platform and a fresh load of the image, runs its entry
// and its resume PPI in-process, with the instruction trap carrying out its privileged
// instructions, until it enters the waking vector or stops. The runner's s3 command prints the
// report.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/cpu/cpu_trap.h"
#include "emulator/cpu/processor.h"
#include "emulator/loader/pe_loader.h"
#include "emulator/pei/s3_scenario.h"

namespace zema {

// One boot of the pre-memory platform with the resume module's image, as the runner and a sleep's
// two boots make it: a fresh platform whose processor leaves reset with interrupts off, the
// instruction trap armed on the image before any of its code runs, and SMRAM guarded (closed from
// reset) when the MM access PPI controls it. The image must outlive the boot.
class PeiImageBoot {
 public:
  PeiImageBoot(const ResumeOptions& options, std::shared_ptr<PlatformMemory> memory, PlatformBoot kind,
               const PeImage& image);
  ~PeiImageBoot();
  PeiImageBoot(const PeiImageBoot&) = delete;
  PeiImageBoot& operator=(const PeiImageBoot&) = delete;

  // Arms the trap on the image; false with *error saying why.
  bool Arm(std::string* error);
  // The image's entry with the platform's PEI services (ResumeScenario::RunEntry).
  EFI_STATUS RunEntry();
  // Accesses to closed SMRAM, one line per instruction and kind: "read of ADDRESS by CODE".
  std::vector<std::string> ClosedSmramAccesses() const;

  // Members in this order: the SMRAM guard goes first (its handler stands on the trap's), the
  // trap next, the platform whose processor it drives last.
  ResumeScenario platform;
  InstructionTrap trap;
  std::optional<GuardedRange> smram;

 private:
  const PeImage& image_;
};

// The resume options of the default platform: its PEI PCD database from firmwareDir/pcd (pcdgen's
// output for platform/pcd_tokens.json); without it, an empty database, with *error saying why.
ResumeOptions PlatformResumeOptions(const std::filesystem::path& firmwareDir, std::string* error);

struct SleepResumeReport {
  // EFI_SUCCESS when the waking vector was entered; EFI_ABORTED when the module stopped (dead loop
  // or halt) after its failure report; EFI_SECURITY_VIOLATION when it got that far but ordinary
  // code touched SMRAM while it was closed; EFI_PROTOCOL_ERROR when it got that far but broke a
  // rule of the processor or of a component (breaches); EFI_LOAD_ERROR when nothing ran (see
  // error); otherwise the entry's status.
  EFI_STATUS status = EFI_NOT_STARTED;
  EFI_STATUS entryStatus = EFI_NOT_STARTED;
  // The status codes the module reported, one line each: kind, value, name, caller.
  std::vector<std::string> statusCodes;
  // Accesses to closed SMRAM, one line per instruction and kind: "read of ADDRESS by CODE".
  std::vector<std::string> closedSmramAccesses;
  // The platform's breaches of the resume boot (Processor::breaches).
  std::vector<std::string> breaches;
  // Where the run ended and the processor state then (mode, vector, stack, CR3, GDT).
  std::string handOff;
  std::optional<HandOff> end;
  // Processor state at the end, for tests.
  std::uint64_t cr0 = 0, cr3 = 0, cr4 = 0, efer = 0;
  IA32_DESCRIPTOR gdtr{};
  std::string error;
};

// The two boots step by step, so that each can be looked at in between.
class SleepResumeRun {
 public:
  // Maps the platform's memory; throws std::runtime_error when it is taken.
  SleepResumeRun(std::filesystem::path firmwareDir, const ResumeOptions& options);
  ~SleepResumeRun();
  SleepResumeRun(const SleepResumeRun&) = delete;
  SleepResumeRun& operator=(const SleepResumeRun&) = delete;

  // The normal boot: a fresh platform, the image's entry, then the boot path's resume data;
  // false with *error saying why.
  bool Boot(std::string* error);
  // The sleep: drops the running boot and scrubs what S3 does not keep.
  void Sleep();
  // The resume boot: a fresh platform in the S3 boot mode, a fresh load of the image, its entry,
  // then S3RestoreConfig2.
  SleepResumeReport Wake();

  // The boot that runs (none after Sleep), its image instance, and the memory under both.
  ResumeScenario* Platform() { return boot_ ? &boot_->boot.platform : nullptr; }
  const PeImage* Image() const { return boot_ ? boot_->image.get() : nullptr; }
  PlatformMemory& Memory() { return *memory_; }

 private:
  struct RunningBoot {
    RunningBoot(const ResumeOptions& options, std::shared_ptr<PlatformMemory> memory, PlatformBoot kind,
                std::unique_ptr<PeImage> loaded)
        : image(std::move(loaded)), boot(options, std::move(memory), kind, *image) {}
    std::unique_ptr<PeImage> image;  // first: the boot's trap writes into it until it goes
    PeiImageBoot boot;
  };
  // Starts a boot with a fresh load of the image and runs its entry; false with *error.
  bool Start(PlatformBoot kind, std::string* error, EFI_STATUS* entryStatus);

  std::filesystem::path firmwareDir_;
  ResumeOptions options_;
  std::shared_ptr<PlatformMemory> memory_;
  std::unique_ptr<RunningBoot> boot_;
};

// Runs one sleep and resume with firmwareDir/s3_resume_module.efi on the platform the options make.
SleepResumeReport RunSleepResume(const std::filesystem::path& firmwareDir, const ResumeOptions& options = {});

// The report as the runner prints it: the status-code trace, then the hand-off.
std::string SleepResumeText(const SleepResumeReport& report);

// One status code as a trace line.
std::string StatusCodeLine(const StatusCodeReport& code);

}  // namespace zema
