// Resume page tables: the plan (mask, page size, width, counts) and the tables walked as the
// processor would walk them.
#include <gtest/gtest.h>

#include <optional>

#include "s3_resume/page_tables.h"
#include "tests/common/named_case.h"
#include "tests/s3_resume/s3_test_util.h"

namespace {

using zema::testing::PrintTo;

using zema::ResumeOptions;
using zema::ResumeScenario;

constexpr UINT64 kArea = ResumeScenario::kPageTableArea;
constexpr UINT64 kAddressBits = 0x000FFFFFFFFFF000ULL;
constexpr UINT64 k1G = 1ULL << 30;
constexpr UINT64 k2M = 1ULL << 21;

const UINT64* Table(UINT64 entry) { return reinterpret_cast<const UINT64*>(entry & kAddressBits & ~0xFFFULL); }

// The physical address that Address translates to, or nothing when a level is not present.
// Bits outside the address field (the PCD mask) are stripped, as an encrypted guest would see them.
std::optional<UINT64> Translate(UINT64 address, UINT64 mask) {
  const UINT64 top = reinterpret_cast<const UINT64*>(kArea)[(address >> 39) & 511];
  if ((top & 1) == 0) return std::nullopt;
  const UINT64 second = Table(top & ~mask)[(address >> 30) & 511];
  if ((second & 1) == 0) return std::nullopt;
  if ((second & 0x80) != 0) return ((second & ~mask) & kAddressBits & ~(k1G - 1)) | (address & (k1G - 1));
  const UINT64 third = Table(second & ~mask)[(address >> 21) & 511];
  if ((third & 0x81) != 0x81) return std::nullopt;
  return ((third & ~mask) & kAddressBits & ~(k2M - 1)) | (address & (k2M - 1));
}

struct PlanCase {
  const char* name;
  bool fullWidth;
  std::uint8_t hobWidth;   // 0: no CPU HOB
  UINT32 highestExtended;  // EAX of CPUID 0x80000000
  std::uint8_t cpuidWidth;
  bool pages1G;
  UINT32 width;
  UINT64 top;
  UINT64 second;
};

class PageTablePlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PageTablePlanTest, CountsAndIdentityMapping) {
  const PlanCase& c = GetParam();
  ResumeOptions options;
  options.cpuHobWidth = c.hobWidth;
  options.cpuidWidth = c.cpuidWidth;
  options.pages1G = c.pages1G;
  ResumeScenario s(options);
  s.cpu.cpuid[0x80000000][0] = c.highestExtended;

  const PAGE_TABLE_PLAN plan = PlanResumePageTables(c.fullWidth);
  EXPECT_EQ(plan.Width, c.width);
  EXPECT_EQ(plan.TopLevelCount, c.top);
  EXPECT_EQ(plan.SecondLevelCount, c.second);
  EXPECT_EQ(plan.Use1GPages != 0, c.pages1G && c.highestExtended > 0x80000000U);

  BuildResumePageTables(kArea, c.fullWidth);
  const UINT64 covered = plan.Use1GPages ? c.top << 39 : (c.top * c.second) << 30;
  for (const UINT64 address : {UINT64{0}, UINT64{0x1234567}, covered / 2 + 0x1000, covered - 1}) {
    SCOPED_TRACE(::testing::Message() << "address 0x" << std::hex << address);
    EXPECT_EQ(Translate(address, 0), address);
  }
  // Nothing beyond what the plan covers is mapped, whatever the area held before.
  if (covered < (1ULL << 48)) {
    EXPECT_EQ(Translate(covered, 0), std::nullopt);
    EXPECT_EQ(Translate((1ULL << 48) - 1, 0), std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, PageTablePlanTest,
                         ::testing::Values(PlanCase{"FourGigabytes2M", false, 39, 0x80000008, 39, false, 32, 1, 4},
                                           PlanCase{"FourGigabytes1G", false, 39, 0x80000008, 39, true, 32, 1, 4},
                                           PlanCase{"CpuHob39", true, 39, 0x80000008, 40, false, 39, 1, 512},
                                           PlanCase{"CpuHob52CappedAt48", true, 52, 0x80000008, 40, true, 48, 512, 512},
                                           PlanCase{"CpuHob44With1G", true, 44, 0x80000008, 40, true, 44, 32, 512},
                                           PlanCase{"NoCpuHobFromCpuid", true, 0, 0x80000008, 37, false, 37, 1, 128},
                                           PlanCase{"NoCpuHobNoWidthLeaf", true, 0, 0x80000004, 40, true, 36, 1, 64},
                                           PlanCase{"NoExtendedLeavesNo1G", true, 0, 0x80000000, 40, true, 36, 1, 64},
                                           // A width below 4 GB is taken as 32 bits.
                                           PlanCase{"CpuHob20RaisedTo32", true, 20, 0x80000008, 40, false, 32, 1, 4}),
                         zema::testing::ByName);

TEST(ResumePageTables, FourGigabyteLayoutNamesItsTablesInOrder) {
  ResumeScenario s;
  BuildResumePageTables(kArea, FALSE);
  const UINT64* top = reinterpret_cast<const UINT64*>(kArea);
  const UINT64* second = reinterpret_cast<const UINT64*>(kArea + 0x1000);
  EXPECT_EQ(top[0], (kArea + 0x1000) | 3);
  for (UINT64 j = 0; j < 4; j++) {
    EXPECT_EQ(second[j], (kArea + 0x2000 + j * 0x1000) | 3);
    const UINT64* third = reinterpret_cast<const UINT64*>(kArea + 0x2000 + j * 0x1000);
    EXPECT_EQ(third[0], (j << 30) | 0x83);
    EXPECT_EQ(third[511], ((j << 30) + 511 * k2M) | 0x83);
  }
  for (UINT64 j = 4; j < 512; j++) {
    ASSERT_EQ(second[j], 0u) << j;
  }
  for (UINT64 i = 1; i < 512; i++) {
    ASSERT_EQ(top[i], 0u) << i;
  }
}

TEST(ResumePageTables, FullWidthClearsTheEntriesItDoesNotWrite) {
  ResumeOptions options;
  options.cpuHobWidth = 36;
  ResumeScenario s(options);  // the area is full of stale bytes
  BuildResumePageTables(kArea, TRUE);
  const UINT64* top = reinterpret_cast<const UINT64*>(kArea);
  const UINT64* second = reinterpret_cast<const UINT64*>(kArea + 0x1000);
  for (UINT64 i = 1; i < 512; i++) {
    ASSERT_EQ(top[i], 0u) << "top-level entry " << i;
  }
  for (UINT64 j = 64; j < 512; j++) {
    ASSERT_EQ(second[j], 0u) << "second-level entry " << j;
  }
}

struct MaskCase {
  const char* name;
  std::optional<std::uint64_t> token;
  UINT64 carried;
};

TEST(ResumePageTables, PcdMaskBitsThirtyToFiftyOneGoIntoEveryEntry) {
  const MaskCase cases[] = {
      {"bit 51", 0x0008000000000000ULL, 0x0008000000000000ULL},
      {"low bits contribute nothing", 0xFFF, 0},
      {"bits outside 30 to 51 dropped", 0xFFFFFFFFFFFFFFFFULL, 0x000FFFFFC0000000ULL},
      {"no PCD service", std::nullopt, 0},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeOptions options;
    options.pcd = c.token ? std::optional(zema::testing::PlatformPcdWithMask(*c.token)) : std::nullopt;
    options.pages1G = true;
    options.cpuHobWidth = 40;
    ResumeScenario s(options);
    const PAGE_TABLE_PLAN plan = PlanResumePageTables(TRUE);
    EXPECT_EQ(plan.PageEntryMask, c.carried);
    if (s.pcd) {
      s.pcd->calls.clear();
    }
    BuildResumePageTables(kArea, TRUE);
    const UINT64* top = reinterpret_cast<const UINT64*>(kArea);
    for (UINT64 i = 0; i < 2; i++) {
      EXPECT_EQ(top[i] & 0x000FFFFFC0000000ULL & ~kArea, c.carried & ~kArea);
      EXPECT_EQ(top[i] & ~c.carried, (kArea + 0x1000 * (i + 1)) | 3);
      const UINT64* second = Table(top[i] & ~c.carried);
      EXPECT_EQ(second[7], (((i * 512 + 7) << 30) | c.carried | 0x83));
    }
    if ((c.carried & ((1ULL << 40) - 1)) == 0) {  // a mask over address bits cannot be told apart
      EXPECT_EQ(Translate((1ULL << 40) - 1, c.carried), (1ULL << 40) - 1);
    }
    if (s.pcd) {
      EXPECT_EQ(s.pcd->calls, (std::vector<zema::PcdServicePpi::Call>{{8, 5}}));
    }
  }
}

}  // namespace
