// Any saved-data table and FACS into the resume flow (host build of the module on the emulated
// platform): the table's signature and slots and the FACS bytes come from the input. The table's
// addresses and sizes are trusted by design, so the harness folds those of the input's slots into
// a scratch window of physical memory; everything else (GUIDs, sizes within the window,
// attributes, free slots, a table full to its end bound, the FACS fields) is the input's.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "emulator/pei/s3_scenario.h"
#include "fuzz/s3_resume/resume_end.h"
#include "s3_resume/s3_records.h"
#include "support/uefi/s3_resume2.h"
#include "support/uefi/status_code.h"

extern "C" EFI_STATUS EFIAPI S3ResumeEntry(EFI_PEI_FILE_HANDLE, PEI_SERVICES_POINTER);

namespace {

// Above the PEI core's stack: a restore into it would overwrite the frames of the running module.
constexpr std::uint64_t kScratch = zema::ResumeScenario::kPeiStack + zema::ResumeScenario::kPeiStackSize;
constexpr std::uint64_t kScratchSize = 0x400000;
constexpr std::uint32_t kMaxSize = 0x2000;
static_assert(kScratch + kScratchSize <= zema::PhysicalMemory::kDefaultBase + zema::PhysicalMemory::kDefaultSize);
constexpr std::size_t kSlots = (SAVED_DATA_END_SLOT - SAVED_DATA_FIRST_SLOT) / sizeof(SAVED_DATA_ENTRY);

std::uint64_t Fold(std::uint64_t address) { return kScratch + address % (kScratchSize - kMaxSize); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Byte 0: how many of the scenario's four entries stay (they carry the real addresses); byte 1
  // bit 0: keep the table's signature. Then the FACS (64 bytes), then further slots.
  if (size < 2) {
    return 0;
  }
  // One memory for every input, the scenario's bytes put back before each.
  static zema::ReusedResumeMemory memory;
  const std::unique_ptr<zema::ResumeScenario> scenario = memory.Fresh(zema::ResumeOptions{});
  zema::ResumeScenario& s = *scenario;
  auto* slots = reinterpret_cast<SAVED_DATA_ENTRY*>(SAVED_DATA_FIRST_SLOT);
  const std::size_t kept = data[0] % 5;
  std::memset(slots + kept, 0, (4 - kept) * sizeof(SAVED_DATA_ENTRY));
  if ((data[1] & 1) == 0) {
    std::memset(reinterpret_cast<void*>(SAVED_DATA_TABLE_ADDRESS), 0, 4);
  }
  std::size_t at = 2;
  const std::size_t facsBytes = std::min<std::size_t>(size - at, 64);
  std::memcpy(reinterpret_cast<void*>(zema::ResumeScenario::kFacs), data + at, facsBytes);
  at += facsBytes;
  for (std::size_t slot = kept; slot < kSlots && size - at >= sizeof(SAVED_DATA_ENTRY); slot++) {
    SAVED_DATA_ENTRY entry;
    std::memcpy(&entry, data + at, sizeof entry);
    at += sizeof entry;
    entry.HomeAddress = Fold(entry.HomeAddress);
    entry.CopyAddress = Fold(entry.CopyAddress);
    entry.Size %= kMaxSize;
    // The two preserved addresses are pointers the resume follows as they are: only the scenario's
    // own entries may carry those names.
    if (std::memcmp(&entry.Guid, &S3_RESUME_ANCHOR_GUID, sizeof(EFI_GUID)) == 0 ||
        std::memcmp(&entry.Guid, &EXECUTOR_RECORD_SAVE_GUID, sizeof(EFI_GUID)) == 0) {
      entry.Guid.Data4[7] ^= 0xFF;
    }
    std::memcpy(&slots[slot], &entry, sizeof entry);
  }
  // The bytes past the end bound are not the table's: a walk that reads them would find this GUID.
  std::memset(reinterpret_cast<void*>(SAVED_DATA_END_SLOT), 0xEE,
              SAVED_DATA_TABLE_ADDRESS + 0x1000 - SAVED_DATA_END_SLOT);

  if (s.RunEntry(S3ResumeEntry) != EFI_SUCCESS) {
    __builtin_trap();
  }
  zema::fuzzing::ExpectResumeEnd(s, s.Resume());
  return 0;
}
