// The emulated pre-memory platform itself: fixed mappings, PPI notifications, the PEI pool.
#include <gtest/gtest.h>

#include <stdexcept>

#include "emulator/pei_core.h"
#include "emulator/physical_memory.h"
#include "emulator/processor.h"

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

}  // namespace
