// The emulated pre-memory platform itself: fixed mappings, PPI notifications, the PEI pool, the
// PCD PPI over the PEI databases pcdgen makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "emulator/cpu/processor.h"
#include "emulator/devices/pcd_platform.h"
#include "emulator/pei/pei_core.h"
#include "emulator/pei/pei_pcd.h"
#include "emulator/pei/physical_memory.h"
#include "support/uefi/pcd_service_ppi.h"
#include "tests/s3_resume/s3_test_util.h"
#include "tools/pcdgen/pcdgen.h"

namespace {

TEST(PhysicalMemory, ARangeAlreadyTakenIsAClearError) {
  zema::PhysicalMemory first;
  try {
    zema::PhysicalMemory second(zema::PhysicalMemory::kDefaultBase + 0x1000, 0x1000);
    FAIL() << "the second mapping of the same range succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("0x801000-0x801fff"), std::string::npos) << error.what();
  }
  *reinterpret_cast<volatile std::uint32_t*>(zema::PhysicalMemory::kDefaultBase) = 7;  // still mapped
}

constexpr EFI_GUID kWatched = EFI_GUID_INIT(0x0BADF00D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
std::vector<VOID*> notified;

EFI_STATUS EFIAPI OnPpi(CONST EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID* ppi) {
  notified.push_back(ppi);
  return EFI_SUCCESS;
}

TEST(PeiCore, NotificationsFireForPpisInstalledBeforeAndAfter) {
  zema::Processor cpu;
  zema::PeiCore core(cpu);
  int before = 1, after = 2;
  const EFI_PEI_PPI_DESCRIPTOR first = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kWatched,
                                        &before};
  const EFI_PEI_PPI_DESCRIPTOR second = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kWatched,
                                         &after};
  const EFI_PEI_NOTIFY_DESCRIPTOR notify = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kWatched, OnPpi};
  notified.clear();
  ASSERT_EQ(core.InstallPpi(&first), EFI_SUCCESS);
  ASSERT_EQ(core.Services()[0]->NotifyPpi(core.Services(), &notify), EFI_SUCCESS);
  ASSERT_EQ(core.InstallPpi(&second), EFI_SUCCESS);
  EXPECT_EQ(notified, (std::vector<VOID*>{&before, &after}));
  VOID* located = nullptr;
  EXPECT_EQ(core.LocatePpi(kWatched, 1, nullptr, &located), EFI_SUCCESS);
  EXPECT_EQ(located, &after);
  EXPECT_EQ(core.LocatePpi(kWatched, 2, nullptr, &located), EFI_NOT_FOUND);
}

TEST(PeiCore, AnUnterminatedListIsRefused) {
  zema::Processor cpu;
  zema::PeiCore core(cpu);
  std::vector<EFI_PEI_PPI_DESCRIPTOR> list(100, {EFI_PEI_PPI_DESCRIPTOR_PPI, &kWatched, nullptr});
  EXPECT_EQ(core.InstallPpi(list.data()), EFI_INVALID_PARAMETER);
}

TEST(PeiCore, PoolFailsTheChosenAllocationOnly) {
  zema::Processor cpu;
  zema::PeiCore core(cpu);
  core.FailAllocation(2);
  VOID* buffer = nullptr;
  EXPECT_EQ(core.AllocatePool(8, &buffer), EFI_SUCCESS);
  EXPECT_EQ(core.AllocatePool(8, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(core.AllocatePool(8, &buffer), EFI_SUCCESS);
  EXPECT_EQ(core.Allocations(), 2u);
}

// A PEI database of each kind of token pcdgen writes, with a SKU that overrides the first.
constexpr const char* kTokenFile = R"({
  "token_spaces": {"Test": "0C8E2F58-4E52-4C6D-9D3A-3C0E4D8E1A11"},
  "skus": [1, 2],
  "pei": [
    {"name": "Byte", "number": 1, "width": 1, "default": 171, "sku": {"1": 17}},
    {"name": "Word", "number": 2, "width": 2, "default": 48879},
    {"name": "Dword", "number": 3, "width": 4, "default": 3735928559},
    {"name": "Qword", "number": 4, "width": 8, "default": 81985529216486895},
    {"name": "Flag", "number": 5, "width": "bool", "default": true},
    {"name": "Text", "number": 6, "kind": "string", "width": "buffer", "default": "hi", "max_size": 8},
    {"name": "Stored", "number": 7, "kind": "variable", "width": 4, "default": 7,
     "variable": {"name": "Stored", "guid": "0C8E2F58-4E52-4C6D-9D3A-3C0E4D8E1A11", "offset": 0}},
    {"name": "Vital", "number": 8, "kind": "vpd", "width": 4, "default": 9, "vpd_offset": 16}
  ]
})";

// The PPI as module code reaches it: located in the core, its members called with token numbers.
class PcdPpiTest : public ::testing::Test {
 protected:
  void Serve(zema::PeiPcdDatabase database) {
    pcd.emplace(core, std::move(database));
    ASSERT_EQ(core.LocatePpi(PCD_SERVICE_PPI_GUID, 0, nullptr, reinterpret_cast<VOID**>(&ppi)), EFI_SUCCESS);
  }
  static zema::PeiPcdDatabase Built(const char* text) {
    const zema::pcdgen::Databases built = zema::pcdgen::BuildFromText(text);
    return {built.peiLive, built.peiFull};
  }

  zema::Processor cpu;
  zema::PeiCore core{cpu};
  std::optional<zema::PcdServicePpi> pcd;
  PCD_SERVICE_PPI* ppi = nullptr;
};

TEST_F(PcdPpiTest, EachWidthReadsItsToken) {
  Serve(Built(kTokenFile));
  EXPECT_EQ(pcd->TokenCount(), 8u);
  EXPECT_EQ(ppi->Get8(1), 0xAB);
  EXPECT_EQ(ppi->Get16(2), 0xBEEF);
  EXPECT_EQ(ppi->Get32(3), 0xDEADBEEFU);
  EXPECT_EQ(ppi->Get64(4), 0x0123456789ABCDEFULL);
  EXPECT_EQ(ppi->Get8(5), 1);
  // A string token reads its buffer in the pool, a variable-backed one its default slot.
  EXPECT_EQ(ppi->Get16(6), 'h' | 'i' << 8);
  EXPECT_EQ(ppi->Get32(7), 7u);
  // The width asked for is read at the record: two bytes of the 32-bit token.
  EXPECT_EQ(ppi->Get16(3), 0xBEEF);
  EXPECT_EQ(pcd->calls,
            (std::vector<zema::PcdServicePpi::Call>{{1, 1}, {2, 2}, {4, 3}, {8, 4}, {1, 5}, {2, 6}, {4, 7}, {2, 3}}));
}

TEST_F(PcdPpiTest, WhatThePreMemoryPhaseCannotServeReadsZero) {
  Serve(Built(kTokenFile));
  EXPECT_EQ(ppi->Get32(8), 0u);  // a VPD token: no VPD area before memory
  EXPECT_EQ(ppi->Get64(0), 0u);  // no token
  EXPECT_EQ(ppi->Get8(9), 0);    // past the last token
  EXPECT_EQ(ppi->Get64(~UINTN{0}), 0u);
}

TEST_F(PcdPpiTest, SetSkuAppliesItsRecordOnly) {
  Serve(Built(kTokenFile));
  ppi->SetSku(2);  // listed, but no token overrides it: no record, no change
  EXPECT_EQ(ppi->Get8(1), 0xAB);
  ppi->SetSku(1);
  EXPECT_EQ(ppi->Get8(1), 0x11);
  EXPECT_EQ(ppi->Get16(2), 0xBEEF);
  ppi->SetSku(7);
  EXPECT_EQ(ppi->Get8(1), 0x11);
}

TEST_F(PcdPpiTest, AnEmptyOrTruncatedDatabaseHasNoTokens) {
  Serve({});
  EXPECT_EQ(pcd->TokenCount(), 0u);
  EXPECT_EQ(ppi->Get64(5), 0u);
  ppi->SetSku(1);
  pcd.reset();
  // The header promises tokens whose table is cut off.
  zema::PeiPcdDatabase cut = Built(kTokenFile);
  cut.live.resize(100);
  Serve(cut);
  EXPECT_EQ(ppi->Get8(1), 0);
  EXPECT_EQ(ppi->Get64(4), 0u);
}

// The platform's own databases, as the build writes them for the machine: token 5 is the
// page-entry mask of its token file.
TEST_F(PcdPpiTest, ServesThePlatformsTokenFile) {
  const zema::Result<zema::PcdPlatform> platform = zema::PcdPlatform::Load(std::string(ZEMA_FIRMWARE_DIR) + "/pcd");
  ASSERT_TRUE(platform.ok()) << platform.Message();
  ASSERT_TRUE(platform->peiLive.has_value());
  Serve({*platform->peiLive, platform->peiFull.value_or(std::vector<std::uint8_t>{})});
  EXPECT_EQ(pcd->TokenCount(), 5u);
  EXPECT_EQ(ppi->Get64(5), 0u);
  pcd.reset();
  Serve(zema::testing::PlatformPcdWithMask(0x0008000000000000ULL));
  EXPECT_EQ(ppi->Get64(5), 0x0008000000000000ULL);
}

// A folder without the DXE database is refused, the file it lacks named.
TEST(PcdPlatformLoad, AFolderWithoutTheDxeDatabaseIsRefusedByName) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("zema-no-pcd-" + std::to_string(getpid()));
  const zema::Result<zema::PcdPlatform> platform = zema::PcdPlatform::Load(folder);
  ASSERT_FALSE(platform);
  EXPECT_EQ(platform.Message(),
            "cannot read " + (folder / "dxe.bin").string() + " (the host build makes it with pcdgen)");
}

}  // namespace
