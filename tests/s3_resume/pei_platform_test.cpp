// The anchor HOB and MM messages (the entry, chipset probing and status codes are shared cases:
// resume_cases.cpp).
#include <gtest/gtest.h>

#include <cstring>

#include "s3_resume/pei_platform.h"
#include "support/uefi/mm_communication.h"
#include "tests/s3_resume/s3_test_util.h"

namespace {

using zema::ResumeOptions;
using zema::ResumeScenario;

// A list of raw HOBs given as (type, length) headers padded with zeros, then the anchor, then the end.
std::vector<std::uint64_t> ListWith(std::uint16_t firstType, std::uint16_t firstLength) {
  std::vector<std::uint64_t> tail = zema::ResumeHobList(ResumeScenario::kSmmRecord, 0);
  std::vector<std::uint64_t> list(4, 0);
  const EFI_HOB_GENERIC_HEADER header{firstType, firstLength, 0};
  std::memcpy(list.data(), &header, sizeof header);
  list.insert(list.end(), tail.begin(), tail.end());
  return list;
}

TEST(FindSmramHob, FindsTheAnchorAfterOtherHobs) {
  ResumeScenario s;
  s.core.SetHobList(ListWith(EFI_HOB_TYPE_CPU, 32));
  const EFI_HOB_GUID_TYPE* hob = FindSmramHob();
  ASSERT_NE(hob, nullptr);
  EXPECT_TRUE(zema::SameGuid(hob->Name, S3_RESUME_ANCHOR_GUID));
}

TEST(FindSmramHob, AHobShorterThanItsHeaderEndsTheWalk) {
  for (const std::uint16_t length : {0, 4}) {
    SCOPED_TRACE(length);
    ResumeScenario s;
    s.core.SetHobList(ListWith(EFI_HOB_TYPE_CPU, length));
    EXPECT_EQ(FindSmramHob(), nullptr);
  }
}

TEST(FindSmramHob, AnAnchorTooShortForItsDescriptorIsNotUsed) {
  ResumeScenario s;
  std::vector<std::uint64_t> list = zema::ResumeHobList(ResumeScenario::kSmmRecord, 0);
  std::vector<std::uint64_t> shortened(list.begin(), list.begin() + 4);  // header, name and CpuStart's half
  EFI_HOB_GENERIC_HEADER header{EFI_HOB_TYPE_GUID_EXTENSION, 32, 0};
  std::memcpy(shortened.data(), &header, sizeof header);
  const std::vector<std::uint64_t> end = zema::ResumeHobList(std::nullopt, 0);
  shortened.insert(shortened.end(), end.begin(), end.end());
  s.core.SetHobList(shortened);
  EXPECT_EQ(FindSmramHob(), nullptr);
}

TEST(SendMmSignal, SendsTheBareHeaderOrReportsTheMissingPpi) {
  {
    ResumeScenario s;
    EXPECT_EQ(SendMmSignal(&S3_RESUME_END_GUID), EFI_SUCCESS);
    ASSERT_EQ(s.mmCommunication->messages.size(), 1u);
    EXPECT_EQ(s.mmCommunication->MessageGuids()[0], zema::GuidText(S3_RESUME_END_GUID));
    EXPECT_EQ(s.mmCommunication->messages[0].messageLength, 0u);
    EXPECT_EQ(s.mmCommunication->messages[0].size, sizeof(EFI_MM_COMMUNICATE_HEADER));
  }
  ResumeOptions options;
  options.mmCommunication = false;
  ResumeScenario s(options);
  EXPECT_EQ(SendMmSignal(&S3_RESUME_END_GUID), EFI_NOT_FOUND);
}

}  // namespace
