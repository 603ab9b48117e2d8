// The real s3_resume_module.efi entry, run in-process: its port I/O and CLI/STI fault and are
// carried out by the instruction trap on the emulated chipset.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "emulator/cpu/cpu_trap.h"
#include "support/uefi/s3_resume2.h"
#include "tests/common/machine_test.h"
#include "tests/s3_resume/s3_test_util.h"

namespace {

using zema::ConfigWrite;
using zema::HostBridge;
using zema::ResumeOptions;
using zema::ResumeScenario;

class ImageEntryTest : public MachineTest, public ::testing::WithParamInterface<HostBridge> {
 protected:
  EFI_PEIM_ENTRY_POINT2 LoadEntry() {
    mapped_ = nullptr;
    const std::string path = std::string(ZEMA_FIRMWARE_DIR) + "/s3_resume_module.efi";
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(machine.LoadImageFile(path, &image), EFI_SUCCESS) << machine.Images().LastLoadError();
    const zema::PeImage* mapped = machine.Images().Mapped(image);
    mapped_ = mapped;
    return mapped == nullptr ? nullptr : reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(mapped->EntryPoint());
  }
  const zema::PeImage* mapped_ = nullptr;
};

TEST_P(ImageEntryTest, EnablesThePmBlockWritesTheSignatureAndInstallsTheResumePpi) {
  const EFI_PEIM_ENTRY_POINT2 entry = LoadEntry();
  ASSERT_NE(entry, nullptr);
  ResumeOptions options;
  options.bridge = GetParam();
  ResumeScenario s(options);
  std::memset(reinterpret_cast<void*>(SAVED_DATA_TABLE_ADDRESS), 0, 4);
  s.chipset.addressLatch = 0x8000F8F0;
  zema::InstructionTrap trap(s.cpu);
  std::string error;
  ASSERT_TRUE(trap.Arm(*mapped_, &error)) << error;  // PUSHFQ tells the emulated interrupt flag

  EXPECT_EQ(s.RunEntry(entry), EFI_SUCCESS);

  const std::vector<ConfigWrite> writes =
      GetParam() == HostBridge::Q35 ? std::vector<ConfigWrite>{{0x8000F840, 4, 0x600}, {0x8000F844, 1, 0x80}}
                                    : std::vector<ConfigWrite>{{0x80000B40, 4, 0xB000}, {0x80000B80, 1, 0x01}};
  EXPECT_EQ(s.chipset.configWrites, writes);
  EXPECT_EQ(s.chipset.addressLatch, 0x8000F8F0u);
  EXPECT_TRUE(s.cpu.interruptsEnabled);
  EXPECT_GT(trap.Emulated(), 0u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(SAVED_DATA_TABLE_ADDRESS), "LBGS", 4), 0);

  EFI_PEI_S3_RESUME2_PPI* ppi = nullptr;
  ASSERT_EQ(s.core.LocatePpi(EFI_PEI_S3_RESUME2_PPI_GUID, 0, nullptr, reinterpret_cast<VOID**>(&ppi)), EFI_SUCCESS);
  EXPECT_NE(zema::PeImage::Containing(reinterpret_cast<const void*>(ppi->S3RestoreConfig2)), nullptr)
      << "the resume member is the image's own code";
}

INSTANTIATE_TEST_SUITE_P(Bridges, ImageEntryTest, ::testing::Values(HostBridge::Q35, HostBridge::I440fx),
                         [](const auto& info) {
                           return std::string(info.param == HostBridge::Q35 ? "Q35" : "I440fx");
                         });

// The handler before the trap's is the sanitizer's in an instrumented build, else the default
// one: the child ends as that handler ends it, not in any way the trap might choose.
TEST(InstructionTrapDeathTest, AFaultOutsideAnyImageGoesToThePreviousHandler) {
  const auto faultOutsideImages = [] {
    zema::Processor cpu;
    zema::InstructionTrap trap(cpu);
    *reinterpret_cast<volatile int*>(16) = 1;
  };
#if defined(__has_feature) && __has_feature(address_sanitizer)
  EXPECT_DEATH(faultOutsideImages(), "AddressSanitizer: SEGV");
#else
  EXPECT_EXIT(faultOutsideImages(), ::testing::KilledBySignal(SIGSEGV), "");
#endif
}

}  // namespace
