// Coming back to a memory's bytes without mapping it again: the checkpoint that finds the chunks
// written since, and resume scenarios one after another on one memory (as the fuzz targets run
// them), each of which must start on the bytes a fresh scenario starts on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "emulator/pei/physical_memory.h"
#include "emulator/pei/s3_scenario.h"
#include "s3_resume/s3_records.h"

extern "C" EFI_STATUS EFIAPI S3ResumeEntry(EFI_PEI_FILE_HANDLE, PEI_SERVICES_POINTER);

namespace {

using zema::MemoryCheckpoint;
using zema::PhysicalMemory;

std::vector<std::uint8_t> BytesOf(const PhysicalMemory& memory) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(memory.Base());
  return {bytes, bytes + memory.Size()};
}

// Writes of each width and kind, the chunks they reach (offsets from the memory's base).
struct Write {
  const char* what;
  std::uint64_t offset;
  std::size_t size;
  std::vector<std::uint64_t> chunks;  // chunk numbers
};

const Write kWrites[] = {
    {"the first byte", 0, 1, {0}},
    {"a word across a chunk's end", 3 * MemoryCheckpoint::kChunk - 4, 8, {2, 3}},
    {"a block over three chunks", 9 * MemoryCheckpoint::kChunk + 16, 2 * MemoryCheckpoint::kChunk, {9, 10, 11}},
    {"the last byte",
     PhysicalMemory::kDefaultSize - 1,
     1,
     {PhysicalMemory::kDefaultSize / MemoryCheckpoint::kChunk - 1}},
};

class MemoryCheckpointTest : public ::testing::TestWithParam<Write> {};

TEST_P(MemoryCheckpointTest, RevertPutsBackWhatWasWrittenAndFindsWritesAgainAfterwards) {
  const Write& write = GetParam();
  PhysicalMemory memory;
  // Bytes that are not all zero, so that a chunk zeroed instead of copied back is seen.
  for (std::uint64_t at = 0; at < memory.Size(); at += 0x3F1) {
    reinterpret_cast<std::uint8_t*>(memory.Base())[at] = static_cast<std::uint8_t>(at >> 4);
  }
  const std::vector<std::uint8_t> before = BytesOf(memory);
  MemoryCheckpoint checkpoint(memory);
  std::vector<std::uint64_t> expected;
  for (const std::uint64_t chunk : write.chunks) expected.push_back(memory.Base() + chunk * MemoryCheckpoint::kChunk);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    // Reads write nothing.
    volatile std::uint64_t sum = 0;
    for (std::uint64_t at = 0; at < memory.Size(); at += MemoryCheckpoint::kChunk) {
      sum = sum + reinterpret_cast<const volatile std::uint8_t*>(memory.Base())[at];
    }
    EXPECT_TRUE(checkpoint.WrittenChunks().empty());
    std::memset(reinterpret_cast<void*>(memory.Base() + write.offset), 0xA5 + round, write.size);
    EXPECT_EQ(checkpoint.WrittenChunks(), expected) << write.what;
    checkpoint.Revert();
    EXPECT_TRUE(checkpoint.WrittenChunks().empty());
    EXPECT_TRUE(BytesOf(memory) == before) << write.what << " was not put back";
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, MemoryCheckpointTest, ::testing::ValuesIn(kWrites));

TEST(MemoryCheckpoint, TheMemoryIsWritableAsItStandsOnceTheCheckpointGoes) {
  PhysicalMemory memory;
  {
    MemoryCheckpoint checkpoint(memory);
    *reinterpret_cast<volatile std::uint32_t*>(memory.Base() + 0x20000) = 7;
  }
  *reinterpret_cast<volatile std::uint32_t*>(memory.Base() + 0x40000) = 9;  // no handler takes it now
  EXPECT_EQ(*reinterpret_cast<volatile std::uint32_t*>(memory.Base() + 0x20000), 7u);
  EXPECT_EQ(*reinterpret_cast<volatile std::uint32_t*>(memory.Base() + 0x40000), 9u);
}

// Resume data of several kinds: the reused memory starts each on its own bytes, also after a
// scenario of another kind ran on it.
zema::ResumeOptions WithoutFacs() {
  zema::ResumeOptions options;
  options.facs = false;
  return options;
}
zema::ResumeOptions BadSmmSignature() {
  zema::ResumeOptions options;
  options.smmSignature = false;
  options.saveExecutorRecord = false;
  return options;
}
zema::ResumeOptions Tdx() {
  zema::ResumeOptions options;
  options.tdx = true;
  return options;
}

constexpr EFI_GUID kExtraEntry = EFI_GUID_INIT(0x5EED0001, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);

// A test's own entry after the scenario's: it must land in the same slot as on fresh memory.
void AddExtraEntry(zema::ResumeScenario& s) { s.AddSavedEntry(kExtraEntry, 0x1000000, 0x1001000, 16, 0); }

std::vector<std::uint8_t> FreshBytes(const zema::ResumeOptions& options) {
  zema::ResumeScenario fresh(options);
  AddExtraEntry(fresh);
  return BytesOf(fresh.memory->ram);
}

TEST(ReusedResumeMemory, EachScenarioStartsOnTheBytesOfAFreshOneWhateverRanBefore) {
  const zema::ResumeOptions plain;
  // The same kind twice (put back from the checkpoint), another kind (left anew), a guest type
  // of its own on the same resume data, and back.
  const std::vector<zema::ResumeOptions> sequence = {
      plain, plain, WithoutFacs(), WithoutFacs(), Tdx(), BadSmmSignature(), plain};
  std::vector<std::vector<std::uint8_t>> fresh;
  for (const zema::ResumeOptions& options : sequence) fresh.push_back(FreshBytes(options));
  zema::ReusedResumeMemory memory;
  for (std::size_t n = 0; n < sequence.size(); n++) {
    SCOPED_TRACE(n);
    const std::unique_ptr<zema::ResumeScenario> s = memory.Fresh(sequence[n]);
    AddExtraEntry(*s);
    EXPECT_TRUE(BytesOf(s->memory->ram) == fresh[n]) << "scenario " << n << " does not start on fresh bytes";
    // A whole resume (page tables, stacks, restored data), then a stray write in every chunk.
    if (s->RunEntry(S3ResumeEntry) == EFI_SUCCESS) s->Resume();
    for (std::uint64_t at = s->memory->ram.Base(); at < s->memory->ram.Base() + s->memory->ram.Size();
         at += MemoryCheckpoint::kChunk) {
      auto* const stray = reinterpret_cast<volatile std::uint8_t*>(at + 0x777);
      *stray = static_cast<std::uint8_t>(*stray ^ 0x5C);
    }
    ASSERT_NE(memory.Checkpoint(), nullptr);
    EXPECT_EQ(memory.Checkpoint()->WrittenChunks().size(), s->memory->ram.Size() / MemoryCheckpoint::kChunk);
  }
}

TEST(ReusedResumeMemory, ANewScenarioWaitsForTheLastToGo) {
  zema::ReusedResumeMemory memory;
  const std::unique_ptr<zema::ResumeScenario> first = memory.Fresh({});
  EXPECT_THROW(memory.Fresh({}), std::logic_error);
}

}  // namespace
