// One sleep and resume through the real image, reported as text.
#include "emulator/pei/sleep_resume.h"

#include <stdexcept>

#include "emulator/base/guid.h"
#include "emulator/base/status_names.h"
#include "emulator/base/text_format.h"
#include "emulator/core/fault_landing.h"
#include "emulator/core/trace_hook.h"
#include "emulator/devices/pcd_platform.h"
#include "emulator/loader/symbolizer.h"
#include "support/uefi/status_code.h"

namespace zema {
namespace {

// Runs an image through a normal boot, a sleep and a resume boot on one shared memory, and reports
// how the resume ended. SleepResumeRun holds that memory while Start replaces the boot running on
// it, so the order must be Boot, Sleep, Wake, as RunSleepResume keeps it. The normal boot must
// pass its checks before it leaves the resume data. Wake gathers status codes, SMRAM accesses,
// breaches and registers into a SleepResumeReport, which SleepResumeText prints. PeiImageBoot
// joins one boot's platform with the image and the guard on SMRAM.
constexpr const char* kImage = "s3_resume_module.efi";
constexpr std::uint32_t kEfer = 0xC0000080;

// A reported code matches on kind and value together. The kind here has no severity bits, so a
// report's type must be masked before it is compared.
struct CodeName {
  EFI_STATUS_CODE_TYPE kind;  // EFI_PROGRESS_CODE or EFI_ERROR_CODE
  EFI_STATUS_CODE_VALUE value;
  const char* name;
};

constexpr CodeName kCodeNames[] = {
    {EFI_ERROR_CODE, EFI_SW_PEI_EC_S3_RESUME_FAILED, "EFI_SW_PEI_EC_S3_RESUME_FAILED"},
    {EFI_PROGRESS_CODE, EFI_SW_PEI_PC_S3_BOOT_SCRIPT, "EFI_SW_PEI_PC_S3_BOOT_SCRIPT"},
    {EFI_ERROR_CODE, EFI_SW_PEI_EC_S3_BOOT_SCRIPT_ERROR, "EFI_SW_PEI_EC_S3_BOOT_SCRIPT_ERROR"},
    {EFI_ERROR_CODE, EFI_SW_PEI_EC_S3_OS_WAKE_ERROR, "EFI_SW_PEI_EC_S3_OS_WAKE_ERROR"},
    {EFI_PROGRESS_CODE, EFI_SW_PEI_PC_OS_WAKE, "EFI_SW_PEI_PC_OS_WAKE"},
};

// Severity lies outside the type mask, so it is tested on the whole type: 0x80000002 masks to
// EFI_ERROR_CODE and gives "error (major)". Major wins if both bits are set. An unknown type is
// printed unmasked, keeping its upper bits.
std::string KindText(EFI_STATUS_CODE_TYPE type) {
  switch (type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE:
      return "progress";
    case EFI_ERROR_CODE:
      return (type & EFI_ERROR_MAJOR) != 0   ? "error (major)"
             : (type & EFI_ERROR_MINOR) != 0 ? "error (minor)"
                                             : "error";
    case EFI_DEBUG_CODE:
      return "debug";
    default:
      return Format("type 0x%08X", type);
  }
}

// The registers come from the report, not the hand-off, so Wake must fill them in before it calls
// this.
std::string HandOffLine(const HandOff& h, const SleepResumeReport& r) {
  const std::string state = Format("CR3 0x%llx, GDT base 0x%llx limit 0x%x", static_cast<unsigned long long>(r.cr3),
                                   static_cast<unsigned long long>(r.gdtr.Base), r.gdtr.Limit);
  const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  switch (h.kind) {
    case HandOff::Kind::SwitchStack:
      return Format("64-bit waking vector 0x%llx entered with (0x%llx, 0x%llx), stack 0x%llx, %s", u(h.entry),
                    u(h.arg1), u(h.arg2), u(h.stack), state.c_str());
    case HandOff::Kind::CallIn32Bit:
      // The state bits are CR0 bit 31, EFER bit 8 and CR4 bit 5. The shift binds tighter than the
      // mask: an EFER of 0x500 shifted by 8 is 5, and 5 & 1 is 1, so LME is "on".
      return Format(
          "32-bit waking vector 0x%llx entered with (0x%llx, 0x%llx) through selector 0x%x, stack 0x%llx, "
          "paging %s, EFER.LME %s, CR4.PAE %s, %s",
          u(h.entry), u(h.arg1), u(h.arg2), h.selector, u(h.stack), (r.cr0 >> 31 & 1) != 0 ? "on" : "off",
          (r.efer >> 8 & 1) != 0 ? "on" : "off", (r.cr4 >> 5 & 1) != 0 ? "on" : "off", state.c_str());
    case HandOff::Kind::RealModeJump:
      return Format("real-mode waking vector 0x%llx entered through the boot-script executor's routine, %s", u(h.entry),
                    state.c_str());
    case HandOff::Kind::DeadLoop:
      return "stopped in the dead loop";
    case HandOff::Kind::HostHalt:
      return "halted by the TDX host request";
    case HandOff::Kind::Halt:
      return Format("halted at 0x%llx", u(h.entry));
  }
  // Reached only by a kind that has no case above.
  return HandOffText(h);
}

}  // namespace

// A code missing from kCodeNames keeps an empty name and still shows its number. The widths only
// pad: a longer text pushes the rest of the line to the right and is not cut.
std::string StatusCodeLine(const StatusCodeReport& code) {
  const char* name = "";
  for (const CodeName& known : kCodeNames) {
    if ((code.type & EFI_STATUS_CODE_TYPE_MASK) == known.kind && code.value == known.value) {
      name = known.name;
    }
  }
  return Format("%-14s 0x%08X %-36s caller %s", KindText(code.type).c_str(), code.value, name,
                GuidText(code.callerId).c_str());
}

// The trap is built from platform.cpu, so platform must be declared before trap in the class.
PeiImageBoot::PeiImageBoot(const ResumeOptions& options, std::shared_ptr<PlatformMemory> memory, PlatformBoot kind,
                           const PeImage& image)
    : platform(options, std::move(memory), kind), trap(platform.cpu), image_(image) {
  // The processor as reset leaves it: the pre-memory phase runs with interrupts off.
  platform.cpu.interruptsEnabled = false;
  // With the MM access PPI the chipset controls SMRAM: closed from reset until opened.
  if (platform.mmAccess != nullptr) {
    smram.emplace(ResumeScenario::kSmram, ResumeScenario::kSmramSize);
    platform.smram = &*smram;
    // The callback captures this object, so it must be cleared before the object goes; the
    // destructor does that.
    platform.mmAccess->onDecode = [this](bool open) { smram->SetOpen(open); };
  }
}

// Takes back the callback and the pointer into this object's guard before the members are
// destroyed, so the platform keeps neither while it is torn down.
PeiImageBoot::~PeiImageBoot() {
  if (platform.mmAccess != nullptr) {
    platform.mmAccess->onDecode = nullptr;
  }
  platform.smram = nullptr;
}

bool PeiImageBoot::Arm(std::string* error) { return trap.Arm(image_, error); }

EFI_STATUS PeiImageBoot::RunEntry() {
  return platform.RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(image_.EntryPoint()));
}

// An empty result means either that no guarded access was recorded or that this boot has no guard,
// as without the MM access PPI. Repeats share one line, with a count such as "(3 times)" added
// only above 1.
std::vector<std::string> PeiImageBoot::ClosedSmramAccesses() const {
  std::vector<std::string> lines;
  if (!smram) {
    return lines;
  }
  for (const GuardedRange::Access& access : smram->ClosedAccesses()) {
    std::string line =
        Format("%s of 0x%llx by %s", access.write ? "write" : "read", static_cast<unsigned long long>(access.address),
               DescribeCode(reinterpret_cast<const void*>(access.code)).c_str());
    if (access.count > 1) {
      line += Format(" (%llu times)", static_cast<unsigned long long>(access.count));
    }
    lines.push_back(line);
  }
  return lines;
}

// The options come back even when loading fails, with the default empty PCD database, so the
// caller must look at error. On success error is left untouched, and an absent live or full
// database becomes an empty one.
ResumeOptions PlatformResumeOptions(const std::filesystem::path& firmwareDir, std::string* error) {
  ResumeOptions options;
  if (const Result<PcdPlatform> pcd = PcdPlatform::Load(firmwareDir / "pcd")) {
    options.pcd = PeiPcdDatabase{pcd->peiLive.value_or(std::vector<std::uint8_t>{}),
                                 pcd->peiFull.value_or(std::vector<std::uint8_t>{})};
  } else {
    *error = pcd.Message();
  }
  return options;
}

SleepResumeRun::SleepResumeRun(std::filesystem::path firmwareDir, const ResumeOptions& options)
    : firmwareDir_(std::move(firmwareDir)), options_(options), memory_(std::make_shared<PlatformMemory>()) {}

SleepResumeRun::~SleepResumeRun() = default;

// On false, entryStatus tells the cases apart: a load or arm failure leaves the caller's value,
// while a fault in the entry sets EFI_ABORTED. True means only that the entry ended without a
// fault; its own status may still be an error.
bool SleepResumeRun::Start(PlatformBoot kind, std::string* error, EFI_STATUS* entryStatus) {
  // The old boot is destroyed before another is built on the same memory, and it is gone even if
  // loading then fails.
  boot_.reset();
  const std::filesystem::path path = firmwareDir_ / kImage;
  // Loaded again at every boot: a new instance with the globals its file gives.
  Result<std::unique_ptr<PeImage>> loaded = PeImage::LoadFile(path);
  if (!loaded) {
    *error = path.string() + ": " + loaded.Message();
    return false;
  }
  std::unique_ptr<PeImage> image = *std::move(loaded);
  // The image moves into the same object as the boot that runs it, so the two are replaced
  // together.
  boot_ = std::make_unique<RunningBoot>(options_, memory_, kind, std::move(image));
  if (!boot_->boot.Arm(error)) {
    return false;
  }
  // A damaged image's fault (or endless loop) ends the boot with its report, not the process.
  if (const std::optional<std::string> fault =
          RunLanded([&] { *entryStatus = boot_->boot.RunEntry(); }, options_.watchdogSeconds)) {
    *error = "the entry faulted: " + *fault;
    *entryStatus = EFI_ABORTED;
    return false;
  }
  return true;
}

bool SleepResumeRun::Boot(std::string* error) {
  EFI_STATUS status = EFI_NOT_STARTED;
  if (!Start(PlatformBoot::Normal, error, &status)) {
    return false;
  }
  const ResumeScenario& platform = boot_->boot.platform;
  // Tested before the status, because an early hand-off also yields EFI_NOT_STARTED and would
  // otherwise be reported as the entry's answer.
  if (platform.entryEnd) {
    *error = "the normal boot's entry stopped: " + HandOffText(*platform.entryEnd);
    return false;
  }
  if (status != EFI_SUCCESS) {
    *error = "the normal boot's entry answered " + StatusName(status);
    return false;
  }
  const std::vector<std::string> touched = boot_->boot.ClosedSmramAccesses();
  if (!touched.empty()) {
    *error = "the normal boot touched closed SMRAM: " + touched.front();
    return false;
  }
  if (!platform.cpu.breaches.empty()) {
    *error = "the normal boot broke a rule of the platform: " + platform.cpu.breaches.front();
    return false;
  }
  // Comes after all the checks, so a boot that failed one leaves no resume data.
  boot_->boot.platform.LeaveResumeData();
  return true;
}

// The boot is dropped first because its processor, core and PPIs run on the memory being scrubbed.
// Only the bytes in the surviving ranges reach the next Start.
void SleepResumeRun::Sleep() {
  boot_.reset();
  ScrubForSleep(*memory_);
}

SleepResumeReport SleepResumeRun::Wake() {
  SleepResumeReport report;
  if (!Start(PlatformBoot::S3Resume, &report.error, &report.entryStatus)) {
    // EFI_ABORTED is what Start sets for a faulted entry; other failures to start become
    // EFI_LOAD_ERROR.
    report.status = report.entryStatus == EFI_ABORTED ? EFI_ABORTED : EFI_LOAD_ERROR;
    return report;
  }
  ResumeScenario& s = boot_->boot.platform;
  report.end = s.entryEnd;
  // Resume is called only if the entry returned success without a hand-off. Otherwise the code
  // below still collects what the boot reported.
  if (!report.end && report.entryStatus == EFI_SUCCESS) {
    if (!s.ResumePpiInstalled()) {
      report.status = EFI_NOT_FOUND;
      report.error = "the entry answered EFI_SUCCESS but installed no S3 resume PPI";
      return report;
    }
    if (const std::optional<std::string> fault =
            RunLanded([&] { report.end = s.Resume(); }, options_.watchdogSeconds)) {
      report.status = EFI_ABORTED;
      report.error = "the resume faulted: " + *fault;
      report.handOff = "the resume faulted";
      // Returns before anything is collected, so a faulted resume carries no status codes or
      // registers.
      return report;
    }
  }
  for (const StatusCodeReport& code : s.core.StatusCodes()) {
    report.statusCodes.push_back(StatusCodeLine(code));
  }
  report.closedSmramAccesses = boot_->boot.ClosedSmramAccesses();
  report.breaches = s.cpu.breaches;
  // The result if the system wakes: closed SMRAM accesses outrank breaches, and success needs both
  // lists empty.
  const EFI_STATUS reached = !report.closedSmramAccesses.empty() ? EFI_SECURITY_VIOLATION
                             : !report.breaches.empty()          ? EFI_PROTOCOL_ERROR
                                                                 : EFI_SUCCESS;
  report.cr0 = s.cpu.cr0;
  report.cr3 = s.cpu.cr3;
  report.cr4 = s.cpu.cr4;
  // Looked up with find so that reading adds no entry; an EFER that was never stored counts as 0,
  // which prints LME as "off".
  const auto efer = s.cpu.msrs.find(kEfer);
  report.efer = efer == s.cpu.msrs.end() ? 0 : efer->second;
  report.gdtr = s.cpu.Gdtr;
  // Without a hand-off, an entry error stands as the result. If the entry succeeded, Resume came
  // back without one, and that is EFI_ABORTED.
  if (!report.end) {
    report.status = report.entryStatus == EFI_SUCCESS ? EFI_ABORTED : report.entryStatus;
    report.handOff = report.entryStatus == EFI_SUCCESS ? "the resume returned to the PEI core"
                                                       : "the entry answered " + StatusName(report.entryStatus);
    return report;
  }
  const HandOff::Kind kind = report.end->kind;
  // Only the three waking-vector kinds count as a wake. A 32-bit wake with one breach gives
  // EFI_PROTOCOL_ERROR, while a dead loop gives EFI_ABORTED whatever the lists hold.
  const bool woke =
      kind == HandOff::Kind::SwitchStack || kind == HandOff::Kind::CallIn32Bit || kind == HandOff::Kind::RealModeJump;
  report.status = woke ? reached : EFI_ABORTED;
  report.handOff = HandOffLine(*report.end, report);
  return report;
}

SleepResumeReport RunSleepResume(const std::filesystem::path& firmwareDir, const ResumeOptions& options) {
  SleepResumeReport report;
  // Optional so that construction can sit inside the try while the run outlives it. Exceptions
  // from Boot, Sleep or Wake are not caught here.
  std::optional<SleepResumeRun> run;
  try {
    run.emplace(firmwareDir, options);
  } catch (const std::exception& failure) {
    report.status = EFI_LOAD_ERROR;
    report.error = failure.what();
    return report;
  }
  {
    // The enclosing block destroys this phase before the "resume" phase is created.
    TracePhase phase("sleep");
    if (!run->Boot(&report.error)) {
      report.status = EFI_LOAD_ERROR;
      return report;
    }
    run->Sleep();
  }
  TracePhase phase("resume");
  return run->Wake();
}

// An error replaces the whole report with one line, so the hand-off and result are not printed
// then. Without an error, an empty status code list shows "(none)", while the SMRAM and rules
// sections are left out when empty.
std::string SleepResumeText(const SleepResumeReport& report) {
  if (!report.error.empty()) {
    return "s3: " + report.error + "\n";
  }
  std::string text = "s3: sleep, then resume through " + std::string(kImage) + "\nstatus codes:\n";
  for (const std::string& line : report.statusCodes) {
    text += "  " + line + "\n";
  }
  if (report.statusCodes.empty()) {
    text += "  (none)\n";
  }
  if (!report.closedSmramAccesses.empty()) {
    text += "SMRAM touched while closed:\n";
    for (const std::string& line : report.closedSmramAccesses) {
      text += "  " + line + "\n";
    }
  }
  if (!report.breaches.empty()) {
    text += "rules of the platform broken:\n";
    for (const std::string& line : report.breaches) {
      text += "  " + line + "\n";
    }
  }
  text += "hand-off: " + report.handOff + "\n";
  text += "result: " + StatusName(report.status) + "\n";
  return text;
}

}  // namespace zema
