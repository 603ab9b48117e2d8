// Resume scenarios: what a previous boot leaves behind for an S3 resume (saved-data entries,
// S3_CONTEXT, the executor record and image, the FACS, the SMRAM anchor and record, the page-table
// area), the emulated processor, chipset, PEI core and PPIs of one boot around it, and emulated
// SMM resume code and boot-script executor that continue the flow through the records the module
// wrote. The memory lives apart from the boot, so that a sleep can end one boot and keep it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "emulator/cpu/chipset.h"
#include "emulator/cpu/processor.h"
#include "emulator/cpu/tdx_module.h"
#include "emulator/pei/pei_core.h"
#include "emulator/pei/pei_mm.h"
#include "emulator/pei/pei_pcd.h"
#include "emulator/pei/physical_memory.h"
#include "s3_resume/s3_records.h"
#include "support/uefi/acpi_facs.h"

namespace zema {

struct ResumeOptions {
  // A call into the image that has not returned after this many seconds is stopped and reported;
  // 0 waits for ever.
  unsigned watchdogSeconds = 0;
  HostBridge bridge = HostBridge::Q35;
  bool tdx = false;
  bool x2apic = false;
  // FACS: 64-bit wake offered and asked for by default.
  bool facs = true;
  std::uint32_t facsSignature = EFI_ACPI_FACS_SIGNATURE;
  std::uint8_t facsVersion = 2;
  std::uint32_t facsFlags = EFI_ACPI_FACS_64BIT_WAKE_SUPPORTED_F;
  std::uint32_t ospmFlags = EFI_ACPI_OSPM_64BIT_WAKE_F;
  std::uint64_t xWakingVector = 0x1000;
  std::uint32_t wakingVector = 0x2000;
  bool wakingVectorReturns = false;
  // SMM: the anchor HOB, the record's signature, the MM PPIs.
  bool smramHob = true;
  bool smmSignature = true;
  bool mmAccess = true;
  std::size_t mmRegions = 2;
  bool mmCommunication = true;
  // The PEI PCD database the PCD PPI serves (token 5 is the page-entry mask; an empty one has no
  // tokens); nothing: no PCD PPI.
  std::optional<PeiPcdDatabase> pcd = PeiPcdDatabase{};
  // Page tables: the CPU HOB width (0: no CPU HOB), CPUID.
  std::uint8_t cpuHobWidth = 39;
  std::uint8_t cpuidWidth = 39;
  bool pages1G = false;
  // The executor: its ScriptStatus, and whether it returns instead of continuing.
  std::uint64_t scriptStatus = 0;
  bool executorReturns = false;
  // The executor, ordinary code, reads the SMM resume record (SMRAM is closed and locked then).
  bool executorReadsSmram = false;
  // Saved-data entries left out, to fail a restore.
  bool saveAnchor = true;
  bool saveExecutorRecord = true;
  bool saveExecutorImage = true;  // without it the executor's home holds no entry (zero)
  // The boot path left the FACS in boot-services memory, which a sleep does not keep.
  bool facsInBootMemory = false;
};

// What survives a sleep: the emulated physical memory, and the xAPIC register page, reserved so
// that every access of a real image traps (left out when the process already holds that page:
// under the address sanitizer it lies in the shadow gap, where every access faults as well).
struct PlatformMemory {
  PlatformMemory();
  PhysicalMemory ram;
  std::optional<PhysicalMemory> apicPage;
};

// The kind of memory the boot path put a range in; only these keep their bytes across S3.
enum class S3MemoryType { Reserved, AcpiNvs, Smram };

struct S3MemoryRange {
  std::uint64_t base;
  std::uint64_t size;
  S3MemoryType type;
  const char* what;
};

// A sleep: every byte of memory outside the ranges the boot path kept is overwritten with
// kScrubByte, so that a resume relying on it fails visibly.
inline constexpr std::uint8_t kScrubByte = 0xDB;
void ScrubForSleep(PlatformMemory& memory);

// The boot a scenario's PEI core runs.
enum class PlatformBoot { Normal, S3Resume };

class ResumeScenario {
 public:
  // Addresses the previous boot used.
  static constexpr std::uint64_t kContext = 0x900000;
  static constexpr std::uint64_t kContextCopy = 0x901000;
  static constexpr std::uint64_t kAddressCopies = 0x902000;  // the two preserved 8-byte addresses
  static constexpr std::uint64_t kExecutorImage = 0x904000;  // the EXECUTOR_RECORD is its first word
  static constexpr std::uint64_t kExecutorImageCopy = 0x905000;
  static constexpr std::uint64_t kExecutorImageSize = 0x400;
  static constexpr std::uint64_t kExecutorEntry = kExecutorImage + 0x100;
  static constexpr std::uint64_t kFacs = 0x906000;
  // Roomy: a real image calls the emulator's services on these stacks.
  static constexpr std::uint64_t kScriptStack = 0x910000;
  static constexpr std::uint64_t kStackSize = 0x30000;
  // SMRAM, as the anchor HOB's descriptor gives it: the SMM resume record at its start, the SMM
  // code's entry and its stack.
  static constexpr std::uint64_t kSmram = 0x940000;
  static constexpr std::uint64_t kSmramSize = 0x40000;
  static constexpr std::uint64_t kSmmRecord = kSmram;
  static constexpr std::uint64_t kSmmEntry = kSmram + 0x1000;
  static constexpr std::uint64_t kSmmStack = kSmram + 0x2000;
  // The PEI core's stack, below 4 GB as the pre-memory phase's is: the resume PPI runs on it.
  static constexpr std::uint64_t kPeiStack = 0x1000000;
  static constexpr std::uint64_t kPeiStackSize = 0x40000;
  static constexpr std::uint64_t kPageTableArea = 0xA00000;
  static constexpr std::uint64_t kPageTableAreaSize = 0x400000;
  // What the page-table area holds before the module writes its tables.
  static constexpr std::uint8_t kStaleAreaByte = 0x5A;
  // Ordinary memory, for a boot path that wrongly leaves resume data there.
  static constexpr std::uint64_t kBootMemoryFacs = 0xE00000;
  // What the boot path keeps across S3, by memory type; ScrubForSleep overwrites the rest.
  static const std::vector<S3MemoryRange>& SurvivingRanges();

  // A resume boot on fresh memory, with what a previous boot leaves written straight into it
  // (no boot ran before it: the host library's tests and the runner's boot use this).
  explicit ResumeScenario(const ResumeOptions& options = {});
  // One boot of the platform on memory that lives across boots: a fresh processor, chipset, PEI
  // core with the platform's HOB list and PPIs, in the boot mode given. Nothing is left for a
  // resume until LeaveResumeData is called.
  ResumeScenario(const ResumeOptions& options, std::shared_ptr<PlatformMemory> memory, PlatformBoot boot);
  ~ResumeScenario();
  ResumeScenario(const ResumeScenario&) = delete;
  ResumeScenario& operator=(const ResumeScenario&) = delete;

  // The boot path's part before a sleep: the saved-data entries and what they name, the FACS,
  // the SMM resume record, the page-table area.
  void LeaveResumeData();

  // Runs a PEI entry (the host library's or an image's) with the scenario's services; a hand-off
  // that ended it early is kept in entryEnd (the status is then EFI_NOT_STARTED).
  EFI_STATUS RunEntry(EFI_PEIM_ENTRY_POINT2 entry);
  std::optional<HandOff> entryEnd;
  // Calls S3RestoreConfig2 of the installed resume PPI on the PEI core's stack; the hand-off that
  // ended the run. Call it only once ResumePpiInstalled().
  std::optional<HandOff> Resume();
  // Whether the entry installed the resume PPI (a damaged one may answer success without it).
  bool ResumePpiInstalled();

  // Saved-data entries: appends one slot to the table.
  void AddSavedEntry(const EFI_GUID& guid, std::uint64_t home, std::uint64_t copy, std::uint32_t size,
                     std::uint64_t attributes);

  // First: everything below runs on it and is dropped at a sleep, the memory itself is not.
  std::shared_ptr<PlatformMemory> memory;
  Processor cpu;
  Chipset chipset;
  std::unique_ptr<TdxModule> tdx;
  PeiCore core;
  std::unique_ptr<MmAccessPpi> mmAccess;
  std::unique_ptr<MmCommunicationPpi> mmCommunication;
  std::unique_ptr<PcdServicePpi> pcd;
  ResumeOptions options;
  // The RESUME_RECORD address the executor was handed, 0 before.
  std::uint64_t resumeRecord = 0;
  // Called with that record once the script has run, before the executor continues through it
  // (a test may spoil it, as a faulty module would have written it).
  std::function<void(RESUME_RECORD&)> onScriptDone;
  std::size_t smmResumes = 0;
  // SMRAM as ordinary code sees it, when the boot guards it (else it is plain memory); the
  // emulated SMM code reaches it regardless.
  GuardedRange* smram = nullptr;
  // Whether SMRAM was open when the SMM code was entered; the signature the executor read.
  bool smramOpenAtSmmEntry = false;
  std::uint64_t smramSeenByExecutor = 0;

 private:
  friend class ReusedResumeMemory;

  // The SMM code and the executor continue at a record's ContinueAt, with its two arguments, on
  // the ContinueStack it names; a stack outside the module's frames on the PEI core's stack is a
  // breach, and the component stops there.
  void ContinueThrough(const char* component, std::uint64_t at, std::uint64_t arg1, std::uint64_t arg2,
                       std::uint64_t stack);

  std::size_t slots_ = 0;
  unsigned stackIds_[3] = {};
};

// Resume scenarios one after another on one memory (a fuzz target's inputs), each starting on the
// bytes ResumeScenario(options) starts on: the memory is mapped and the resume data left once per
// kind of resume data, and what a scenario wrote is copied back from a checkpoint before the next.
class ReusedResumeMemory {
 public:
  ReusedResumeMemory() = default;
  ~ReusedResumeMemory();
  ReusedResumeMemory(const ReusedResumeMemory&) = delete;
  ReusedResumeMemory& operator=(const ReusedResumeMemory&) = delete;

  // A scenario as ResumeScenario(options) makes it; the one made before must be gone.
  std::unique_ptr<ResumeScenario> Fresh(const ResumeOptions& options);
  // The checkpoint of the memory, after the resume data was left (none before the first scenario).
  const MemoryCheckpoint* Checkpoint() const { return checkpoint_ ? &*checkpoint_ : nullptr; }

 private:
  std::shared_ptr<PlatformMemory> memory_;
  std::optional<MemoryCheckpoint> checkpoint_;
  ResumeOptions left_;  // whose resume data the checkpoint holds
  std::size_t slots_ = 0;
};

// A raw HOB list: the anchor GUID HOB with an SMRAM descriptor (when cpuStart is given), a CPU HOB
// (when width is not 0), the end HOB.
std::vector<std::uint64_t> ResumeHobList(std::optional<std::uint64_t> cpuStart, std::uint8_t width);

}  // namespace zema
