// The module entry, chipset probing, status codes, the anchor HOB and MM messages.
#include <gtest/gtest.h>

#include <cstring>

#include "s3_resume/pei_platform.h"
#include "support/uefi/mm_communication.h"
#include "support/uefi/s3_resume2.h"
#include "tests/s3_resume/s3_test_util.h"

extern "C" EFI_STATUS EFIAPI S3ResumeEntry(EFI_PEI_FILE_HANDLE, PEI_SERVICES_POINTER);

namespace {

using zema::ConfigWrite;
using zema::HostBridge;
using zema::ResumeOptions;
using zema::ResumeScenario;
using zema::testing::Code;

struct PmCase {
  const char* name;
  HostBridge bridge;
  std::uint8_t enable;
  std::uint32_t base;
  std::vector<ConfigWrite> writes;  // the configuration writes, in order
};

struct PmLocation {
  std::uint32_t device, function, enable, base;
};

PmLocation LocationOf(HostBridge bridge) {
  return bridge == HostBridge::I440fx ? PmLocation{1, 3, 0x80, 0x40} : PmLocation{31, 0, 0x44, 0x40};
}

class EnablePmIoBlockTest : public ::testing::TestWithParam<std::tuple<PmCase, bool>> {};

TEST_P(EnablePmIoBlockTest, WritesBaseThenEnableOnlyWhenDisabled) {
  const auto& [c, tdx] = GetParam();
  ResumeOptions options;
  options.bridge = c.bridge;
  options.tdx = tdx;
  ResumeScenario s(options);
  const PmLocation at = LocationOf(c.bridge);
  s.chipset.ConfigWriteRaw(0, at.device, at.function, at.enable, 1, c.enable);
  s.chipset.ConfigWriteRaw(0, at.device, at.function, at.base, 4, c.base);
  s.chipset.addressLatch = 0x8000F8F0;
  s.cpu.interruptsEnabled = true;

  EXPECT_EQ(s.RunEntry(S3ResumeEntry), EFI_SUCCESS);

  EXPECT_EQ(s.chipset.configWrites, c.writes);
  // Every bracket put the address port back and left interrupts as they were.
  EXPECT_EQ(s.chipset.addressLatch, 0x8000F8F0u);
  EXPECT_TRUE(s.cpu.interruptsEnabled);
  EXPECT_EQ(s.core.InstalledGuids().back(), zema::GuidText(EFI_PEI_S3_RESUME2_PPI_GUID));
  if (tdx) {
    // The device ID is read with a 2-byte host request on 0xCFE, and no port instruction ran.
    const auto& first = s.tdx->calls.at(2);
    EXPECT_EQ(first, (zema::TdxCall{0, 30, {2, 0, 0xCFE, 0}}));
    // The host's requests are the only way to the ports (both reach the chipset's log).
    EXPECT_EQ(s.chipset.ports.size(), s.tdx->Requests(30));
  }
}

const PmCase kPmCases[] = {
    {"I440fxDisabled", HostBridge::I440fx, 0x00, 0x00000001,
     {{0x80000B40, 4, 0x0000B001}, {0x80000B80, 1, 0x01}}},
    {"I440fxDisabledKeepsOtherBits", HostBridge::I440fx, 0x02, 0xFFFFFFFF,
     {{0x80000B40, 4, 0xFFFFB03F}, {0x80000B80, 1, 0x03}}},
    {"I440fxEnabled", HostBridge::I440fx, 0x01, 0x00001234, {}},
    {"Q35Enabled", HostBridge::Q35, 0x80, 0x00000000, {}},
    {"Q35Disabled", HostBridge::Q35, 0x00, 0xFFFFFFFF, {{0x8000F840, 4, 0xFFFF067F}, {0x8000F844, 1, 0x80}}},
    {"OtherBridge", HostBridge::None, 0x00, 0x00000000, {}},
};

INSTANTIATE_TEST_SUITE_P(Bridges, EnablePmIoBlockTest,
                         ::testing::Combine(::testing::ValuesIn(kPmCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Tdx" : "Ordinary");
                         });

TEST(S3ResumeEntry, WritesAMissingTableSignatureAndLeavesTheSlots) {
  ResumeScenario s;
  auto* table = reinterpret_cast<std::uint8_t*>(SAVED_DATA_TABLE_ADDRESS);
  std::memset(table, 0, 4);
  std::vector<std::uint8_t> before(table + 4, table + 4096);
  EXPECT_EQ(s.RunEntry(S3ResumeEntry), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(table, "LBGS", 4), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(table + 4, table + 4096), before);
}

struct ReportCase {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS serviceAnswer;
  EFI_STATUS expected;
  bool reported;
};

TEST(ReportResumeStatus, ReportsTheThreeKindsAndHidesAMissingListener) {
  const ReportCase cases[] = {
      {0x80000002, EFI_SUCCESS, EFI_SUCCESS, true},   {0x00000001, EFI_SUCCESS, EFI_SUCCESS, true},
      {0x00000003, EFI_SUCCESS, EFI_SUCCESS, true},   {0x00000004, EFI_SUCCESS, EFI_UNSUPPORTED, false},
      {0x80000000, EFI_SUCCESS, EFI_UNSUPPORTED, false},
      {0x00000001, EFI_NOT_AVAILABLE_YET, EFI_SUCCESS, true},
      {0x00000001, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, true},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type 0x" << std::hex << c.type);
    ResumeScenario s;
    s.core.statusCodeResult = c.serviceAnswer;
    EXPECT_EQ(ReportResumeStatus(c.type, 0x03031005), c.expected);
    const std::vector<zema::StatusCodeReport> expected =
        c.reported ? std::vector{Code(c.type, 0x03031005)} : std::vector<zema::StatusCodeReport>{};
    EXPECT_EQ(s.core.StatusCodes(), expected);
  }
}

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
