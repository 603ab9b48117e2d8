// What a previous boot leaves behind for the resume, and the components the module hands over to.
#include "emulator/pei/s3_scenario.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define VALGRIND_STACK_REGISTER(start, end) 0U
#define VALGRIND_STACK_DEREGISTER(id) ((void)(id))
#endif

#include "emulator/base/guid.h"
#include "emulator/base/text_format.h"
#include "emulator/core/fault_landing.h"
#include "s3_resume/s3_records.h"
#include "support/uefi/hob.h"
#include "support/uefi/mm_access.h"
#include "support/uefi/s3_resume2.h"

namespace zema {
namespace {

using StageEntry = VOID(EFIAPI*)(UINT64, UINT64);

template <typename T>
T* At(std::uint64_t address) {
  return reinterpret_cast<T*>(address);
}

// Calls the UEFI-convention entry(arg1, arg2) on the stack whose top is given, and comes back if it
// returns (the components that continue elsewhere do not).
__attribute__((naked)) void CallOnStack(std::uint64_t /*entry*/, std::uint64_t /*arg1*/, std::uint64_t /*arg2*/,
                                        std::uint64_t /*stack*/) {
  asm volatile(
      "push %rbp\n"
      "mov %rsp, %rbp\n"
      "mov %rcx, %rsp\n"
      "and $-16, %rsp\n"
      "sub $32, %rsp\n"  // the callee's home space
      "mov %rdi, %rax\n"
      "mov %rsi, %rcx\n"
      "call *%rax\n"
      "cld\n"  // the image's code may come back with the direction flag set
      "mov %rbp, %rsp\n"
      "pop %rbp\n"
      "ret\n");
}

// The stacks in the memory that code of a run goes on (module code, the emulator's services a real
// image calls, the emulated components): only there can frames be left.
struct StackRange {
  std::uint64_t base;
  std::uint64_t size;
};
constexpr StackRange kStacks[] = {{ResumeScenario::kScriptStack, ResumeScenario::kStackSize},
                                  {ResumeScenario::kSmmStack, ResumeScenario::kStackSize},
                                  {ResumeScenario::kPeiStack, ResumeScenario::kPeiStackSize}};

void ForgetFrames(PhysicalMemory& ram) {
  for (const StackRange& stack : kStacks) ram.ForgetStackFrames(stack.base, stack.size);
}

bool OnPeiStack(std::uint64_t address) {
  return address >= ResumeScenario::kPeiStack && address - ResumeScenario::kPeiStack < ResumeScenario::kPeiStackSize;
}

// The executor's real-mode routine: entering a 16-bit vector is where the run ends.
VOID EFIAPI RealModeJump(UINT64 vector, UINT64 zero) {
  EnteredFromImage();
  Processor* cpu = Processor::Current();
  cpu->HandOver({HandOff::Kind::RealModeJump, vector, zero}, cpu->returningEntries.contains(vector));
}

void AppendHob(std::vector<std::uint8_t>& bytes, std::uint16_t type, const void* body, std::size_t size) {
  const std::size_t length = (sizeof(EFI_HOB_GENERIC_HEADER) + size + 7) & ~std::size_t{7};
  const EFI_HOB_GENERIC_HEADER header{type, static_cast<UINT16>(length), 0};
  const std::size_t at = bytes.size();
  bytes.resize(at + length, 0);
  std::memcpy(&bytes[at], &header, sizeof header);
  if (size != 0) {
    std::memcpy(&bytes[at + sizeof header], body, size);
  }
}

}  // namespace

std::vector<std::uint64_t> ResumeHobList(std::optional<std::uint64_t> cpuStart, std::uint8_t width) {
  std::vector<std::uint8_t> bytes;
  if (cpuStart) {
    struct {
      EFI_GUID name;
      EFI_SMRAM_DESCRIPTOR smram;
    } body{S3_RESUME_ANCHOR_GUID, {0x7F000000, *cpuStart, ResumeScenario::kSmramSize, 0}};
    AppendHob(bytes, EFI_HOB_TYPE_GUID_EXTENSION, &body, sizeof body);
  }
  if (width != 0) {
    const UINT8 cpu[8] = {width, 16};
    AppendHob(bytes, EFI_HOB_TYPE_CPU, cpu, sizeof cpu);
  }
  AppendHob(bytes, EFI_HOB_TYPE_END_OF_HOB_LIST, nullptr, 0);
  std::vector<std::uint64_t> list(bytes.size() / 8);
  std::memcpy(list.data(), bytes.data(), bytes.size());
  return list;
}

PlatformMemory::PlatformMemory() {
  try {
    apicPage.emplace(0xFEE00000, 0x1000, false);
  } catch (const std::runtime_error&) {
  }
}

const std::vector<S3MemoryRange>& ResumeScenario::SurvivingRanges() {
  using T = S3MemoryType;
  static const std::vector<S3MemoryRange> ranges = {
      {SAVED_DATA_TABLE_ADDRESS, 0x1000, T::Reserved, "saved-data table"},
      {kContext, 0x1000, T::Reserved, "S3_CONTEXT"},
      // Outside SMRAM: the resume restores from them before it opens SMRAM.
      {kContextCopy, 0x2000, T::Reserved, "saved copies of the context and the two addresses"},
      {kExecutorImage, 0x1000, T::Reserved, "boot-script executor"},
      {kExecutorImageCopy, 0x1000, T::Reserved, "saved copy of the executor"},
      {kFacs, 0x1000, T::AcpiNvs, "FACS"},
      {kScriptStack, kStackSize, T::Reserved, "boot-script stack"},
      {kSmram, kSmramSize, T::Smram, "SMRAM: the SMM resume record, entry and stack"},
      {kPageTableArea, kPageTableAreaSize, T::Reserved, "page-table area"},
  };
  return ranges;
}

void ScrubForSleep(PlatformMemory& memory) {
  std::vector<S3MemoryRange> kept = ResumeScenario::SurvivingRanges();
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.base < b.base; });
  std::uint64_t at = memory.ram.Base();
  const std::uint64_t end = memory.ram.Base() + memory.ram.Size();
  for (const S3MemoryRange& range : kept) {
    if (at >= end) {
      return;
    }
    if (range.base > at) {
      std::memset(At<void>(at), kScrubByte, std::min(range.base, end) - at);
    }
    at = std::max(at, range.base + range.size);
  }
  if (at < end) {
    std::memset(At<void>(at), kScrubByte, end - at);
  }
}

ResumeScenario::ResumeScenario(const ResumeOptions& opts)
    : ResumeScenario(opts, std::make_shared<PlatformMemory>(), PlatformBoot::S3Resume) {
  LeaveResumeData();
}

ResumeScenario::ResumeScenario(const ResumeOptions& opts, std::shared_ptr<PlatformMemory> ram, PlatformBoot boot)
    : memory(std::move(ram)), chipset(opts.bridge), core(cpu), options(opts) {
  // A real image switches to these stacks; memcheck must know them as stacks to deliver the
  // trap's signals there.
  for (std::size_t n = 0; n < std::size(kStacks); n++) {
    stackIds_[n] = VALGRIND_STACK_REGISTER(kStacks[n].base, kStacks[n].base + kStacks[n].size);
  }
  core.bootMode = boot == PlatformBoot::S3Resume ? BOOT_ON_S3_RESUME : BOOT_WITH_FULL_CONFIGURATION;
  cpu.chipset = &chipset;
  // Earlier firmware writes the guest type at every boot.
  *At<std::uint8_t>(GUEST_TYPE_BYTE_ADDRESS) = options.tdx ? GUEST_TYPE_TDX : 0;
  if (options.tdx) {
    cpu.SetTdxCpuid(options.cpuidWidth, options.pages1G);
    tdx = std::make_unique<TdxModule>(cpu, 52);
  } else {
    cpu.SetOrdinaryCpuid(options.cpuidWidth, options.pages1G);
  }
  if (options.x2apic) {
    cpu.msrs[0x1B] |= 1ULL << 10;
  }
  cpu.apicId = 3;
  if (options.mmAccess) {
    mmAccess = std::make_unique<MmAccessPpi>(core, options.mmRegions);
  }
  if (options.mmCommunication) {
    mmCommunication = std::make_unique<MmCommunicationPpi>(core);
  }
  if (options.pcd) {
    pcd = std::make_unique<PcdServicePpi>(core, *options.pcd);
  }
  core.SetHobList(
      ResumeHobList(options.smramHob ? std::optional<std::uint64_t>(kSmmRecord) : std::nullopt, options.cpuHobWidth));

  // The SMM resume code continues where the module asked, with the arguments it named.
  // It runs in SMM, so it reads its record whatever the state of SMRAM; it leaves its own stack in
  // SMRAM for the one the module named, which SMRAM's closing spares.
  cpu.components[kSmmEntry] = [this](const HandOff&) {
    smmResumes++;
    std::uint64_t continueAt, arg1, arg2, stack;
    {
      const GuardedRange::Bypass inSmm(smram);
      smramOpenAtSmmEntry = smram == nullptr || smram->IsOpen();
      const auto* record = At<const SMM_RESUME_RECORD>(kSmmRecord);
      continueAt = record->ContinueAt;
      arg1 = record->ContinueArg1;
      arg2 = record->ContinueArg2;
      stack = record->ContinueStack;
    }
    ContinueThrough("the SMM resume code", continueAt, arg1, arg2, stack);
  };
  // The executor runs the script, then continues at ContinueAt with the same two arguments, on
  // the record's ContinueStack.
  cpu.components[kExecutorEntry] = [this](const HandOff& handOff) {
    resumeRecord = handOff.arg2;
    auto* record = At<RESUME_RECORD>(handOff.arg2);
    record->ScriptStatus = options.scriptStatus;
    record->RealModeJump = reinterpret_cast<UINT64>(&RealModeJump);
    if (options.executorReadsSmram) {
      smramSeenByExecutor = *At<volatile const std::uint64_t>(kSmmRecord);
    }
    if (options.executorReturns) {
      return;
    }
    if (onScriptDone) {
      onScriptDone(*record);
    }
    ContinueThrough("the boot-script executor", record->ContinueAt, handOff.arg1, handOff.arg2, record->ContinueStack);
  };
  if (options.wakingVectorReturns) {
    cpu.returningEntries = {options.xWakingVector, options.wakingVector};
  }
}

namespace {

// The options LeaveResumeData reads: scenarios that agree on them leave the same bytes.
bool SameResumeData(const ResumeOptions& a, const ResumeOptions& b) {
  return a.facs == b.facs && a.facsSignature == b.facsSignature && a.facsVersion == b.facsVersion &&
         a.facsFlags == b.facsFlags && a.ospmFlags == b.ospmFlags && a.xWakingVector == b.xWakingVector &&
         a.wakingVector == b.wakingVector && a.smmSignature == b.smmSignature && a.saveAnchor == b.saveAnchor &&
         a.saveExecutorRecord == b.saveExecutorRecord && a.saveExecutorImage == b.saveExecutorImage &&
         a.facsInBootMemory == b.facsInBootMemory;
}

}  // namespace

ReusedResumeMemory::~ReusedResumeMemory() {
  // The checkpoint's protection goes before the mapping does.
  checkpoint_.reset();
}

std::unique_ptr<ResumeScenario> ReusedResumeMemory::Fresh(const ResumeOptions& options) {
  if (memory_ != nullptr && memory_.use_count() != 1) {
    throw std::logic_error("a reused resume memory's last scenario still lives");
  }
  if (checkpoint_ && SameResumeData(left_, options)) {
    checkpoint_->Revert();
    auto scenario = std::make_unique<ResumeScenario>(options, memory_, PlatformBoot::S3Resume);
    scenario->slots_ = slots_;
    return scenario;
  }
  checkpoint_.reset();
  memory_.reset();
  memory_ = std::make_shared<PlatformMemory>();
  auto scenario = std::make_unique<ResumeScenario>(options, memory_, PlatformBoot::S3Resume);
  scenario->LeaveResumeData();
  left_ = options;
  slots_ = scenario->slots_;
  checkpoint_.emplace(memory_->ram);
  return scenario;
}

void ResumeScenario::LeaveResumeData() {
  // The saved-data table and what it names.
  *At<std::uint32_t>(SAVED_DATA_TABLE_ADDRESS) = SAVED_DATA_SIGNATURE;
  const std::uint64_t facsAddress = options.facsInBootMemory ? kBootMemoryFacs : kFacs;
  const S3_CONTEXT context{facsAddress * (options.facs ? 1 : 0), 0, kPageTableArea, kScriptStack, kStackSize};
  std::memcpy(At<void>(kContextCopy), &context, sizeof context);
  *At<std::uint64_t>(kAddressCopies) = kContext;
  *At<std::uint64_t>(kAddressCopies + 8) = kExecutorImage;
  *At<std::uint64_t>(kExecutorImageCopy) = kExecutorEntry;
  if (options.saveAnchor) {
    AddSavedEntry(S3_RESUME_ANCHOR_GUID, 0, kAddressCopies, 8, 0);
  }
  AddSavedEntry(S3_CONTEXT_SAVE_GUID, kContext, kContextCopy, sizeof context, RESTORE_IN_PLACE);
  if (options.saveExecutorRecord) {
    AddSavedEntry(EXECUTOR_RECORD_SAVE_GUID, 0, kAddressCopies + 8, 8, 0);
  }
  if (options.saveExecutorImage) {
    AddSavedEntry(EXECUTOR_IMAGE_SAVE_GUID, kExecutorImage, kExecutorImageCopy, kExecutorImageSize, RESTORE_IN_PLACE);
  }

  auto* facs = At<EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE>(facsAddress);
  facs->Signature = options.facsSignature;
  facs->Length = sizeof *facs;
  facs->FirmwareWakingVector = options.wakingVector;
  facs->Flags = options.facsFlags;
  facs->XFirmwareWakingVector = options.xWakingVector;
  facs->Version = options.facsVersion;
  facs->OspmFlags = options.ospmFlags;

  {
    // Written by the previous boot's SMM code.
    const GuardedRange::Bypass inSmm(smram);
    auto* smm = At<SMM_RESUME_RECORD>(kSmmRecord);
    smm->Signature = options.smmSignature ? SMM_RESUME_SIGNATURE : 0x4C4C554E;
    smm->SmmEntry = kSmmEntry;
    smm->SmmStackBase = kSmmStack;
    smm->SmmStackSize = kStackSize;
  }

  // Stale bytes in the reserved area: the module must not rely on it being clear.
  std::memset(At<void>(kPageTableArea), kStaleAreaByte, kPageTableAreaSize);
}

ResumeScenario::~ResumeScenario() {
  for (std::size_t n = std::size(kStacks); n-- > 0;) VALGRIND_STACK_DEREGISTER(stackIds_[n]);
}

void ResumeScenario::AddSavedEntry(const EFI_GUID& guid, std::uint64_t home, std::uint64_t copy, std::uint32_t size,
                                   std::uint64_t attributes) {
  const std::uint64_t slot = SAVED_DATA_FIRST_SLOT + slots_ * sizeof(SAVED_DATA_ENTRY);
  if (SAVED_DATA_END_SLOT - slot < sizeof(SAVED_DATA_ENTRY)) {
    throw std::length_error("the saved-data table has no free slot left");
  }
  const SAVED_DATA_ENTRY entry{guid, home, copy, size, attributes};
  std::memcpy(At<void>(slot), &entry, sizeof entry);
  slots_++;
}

EFI_STATUS ResumeScenario::RunEntry(EFI_PEIM_ENTRY_POINT2 entry) {
  EFI_STATUS status = EFI_NOT_STARTED;
  entryEnd = cpu.Run([&] {
    status = entry(nullptr, core.Services());
    ClearDirectionFlag();
  });
  ForgetFrames(memory->ram);
  return status;
}

void ResumeScenario::ContinueThrough(const char* component, std::uint64_t at, std::uint64_t arg1, std::uint64_t arg2,
                                     std::uint64_t stack) {
  // A position in a frame the module still holds: on the stack the PEI core called it on.
  if (!OnPeiStack(stack)) {
    cpu.Breach(
        Format("%s was told to continue on stack 0x%llx, outside the module's frames on the PEI core's "
               "stack (0x%llx to 0x%llx)",
               component, static_cast<unsigned long long>(stack), static_cast<unsigned long long>(kPeiStack),
               static_cast<unsigned long long>(kPeiStack + kPeiStackSize)));
    cpu.HandOver({HandOff::Kind::Halt, at}, false);
    return;
  }
  if (OnPeiStack(reinterpret_cast<std::uint64_t>(__builtin_frame_address(0)))) {
    // The host build's hand-off kept the PEI core's stack: the frames below ours are the module's
    // own, so the call is made from here.
    reinterpret_cast<StageEntry>(at)(arg1, arg2);
  } else {
    CallOnStack(at, arg1, arg2, stack);
  }
}

bool ResumeScenario::ResumePpiInstalled() {
  VOID* ppi = nullptr;
  return !EFI_ERROR(core.LocatePpi(EFI_PEI_S3_RESUME2_PPI_GUID, 0, nullptr, &ppi));
}

std::optional<HandOff> ResumeScenario::Resume() {
  EFI_PEI_S3_RESUME2_PPI* ppi = nullptr;
  if (EFI_ERROR(core.LocatePpi(EFI_PEI_S3_RESUME2_PPI_GUID, 0, nullptr, reinterpret_cast<VOID**>(&ppi)))) {
    throw std::logic_error("the S3 resume PPI is not installed: run the entry first");
  }
  std::optional<HandOff> end = cpu.Run([ppi] {
    CallOnStack(reinterpret_cast<std::uint64_t>(ppi->S3RestoreConfig2), reinterpret_cast<std::uint64_t>(ppi), 0,
                kPeiStack + kPeiStackSize);
  });
  ForgetFrames(memory->ram);
  return end;
}

}  // namespace zema
