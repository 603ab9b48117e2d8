// Module start-up, pool routines and configuration-table lookups on the emulated core.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "emulator/base/status_names.h"
#include "support/config_table.h"
#include "support/pool.h"
#include "support/startup.h"
#include "tests/common/machine_test.h"

namespace {

EFI_HANDLE EntryImage = nullptr;
EFI_SYSTEM_TABLE* EntryTable = nullptr;
int EntryCalls = 0;

// The module's own entry answers a status ImageEntry must pass through unchanged.
EFI_STATUS TestModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EntryImage = ImageHandle;
  EntryTable = SystemTable;
  EntryCalls++;
  return EFI_WARN_STALE_DATA;
}

}  // namespace

// This test program is a module that uses every start-up service.
const MODULE_STARTUP ModuleStartup = {
    .Services = MODULE_KEEPS_IMAGE | MODULE_USES_RUNTIME | MODULE_USES_DEVICE_PATH_UTIL | MODULE_USES_HII |
                MODULE_USES_CONFIG_ROUTING | MODULE_USES_HOB_LIST | MODULE_NEEDS_LOCATED,
    .Entry = TestModuleEntry,
};

namespace {

using zema::StatusName;

// Stand-ins for the protocols the start-up locates; only their addresses matter here.
struct LocatedInterfaces {
  std::array<std::uint8_t, 8> deviceUtil{}, hiiString{}, hiiDatabase{}, routing{};
};

constexpr EFI_GUID kTableA = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
constexpr EFI_GUID kTableB = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56);

class StartupTest : public MachineTest {
 protected:
  void SetUp() override {
    // Each test starts like a freshly loaded image.
    ModuleImage = nullptr;
    ModuleSystemTable = nullptr;
    ModuleBootServices = nullptr;
    ModuleRuntimeServices = nullptr;
    DevicePathUtilApi = nullptr;
    HiiStringApi = nullptr;
    HiiDatabaseApi = nullptr;
    ConfigRoutingApi = nullptr;
    HobListCache = nullptr;
    EntryImage = nullptr;
    EntryTable = nullptr;
    EntryCalls = 0;
  }

  void TearDown() override {
    for (auto [handle, guid, interface] : installed) {
      bs()->UninstallProtocolInterface(handle, guid, interface);
    }
    MachineTest::TearDown();
  }

  void Install(const EFI_GUID* guid, void* interface) {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(bs()->InstallProtocolInterface(&handle, guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    installed.push_back({handle, guid, interface});
  }

  void InstallAllLocated() {
    Install(&EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, located.deviceUtil.data());
    Install(&EFI_HII_STRING_PROTOCOL_GUID, located.hiiString.data());
    Install(&EFI_HII_DATABASE_PROTOCOL_GUID, located.hiiDatabase.data());
    Install(&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, located.routing.data());
  }

  // Start-up without going through ImageEntry's lookups, for the routines that only need the tables.
  void UseTables() {
    ModuleSystemTable = machine.SystemTable();
    ModuleBootServices = machine.BootServices();
  }

  struct Installed {
    EFI_HANDLE handle;
    const EFI_GUID* guid;
    void* interface;
  };
  std::vector<Installed> installed;
  LocatedInterfaces located;
  EFI_HANDLE imageHandle = reinterpret_cast<EFI_HANDLE>(0x1234);
};

TEST_F(StartupTest, EntryStoresTablesLocatesProtocolsAndPassesTheModuleStatusThrough) {
  InstallAllLocated();
  std::vector<std::uint64_t> hobs = {0};
  ASSERT_EQ(machine.InstallConfigurationTable(&EFI_HOB_LIST_GUID, hobs.data()), EFI_SUCCESS);

  EXPECT_EQ(StatusName(ImageEntry(imageHandle, machine.SystemTable())), StatusName(EFI_WARN_STALE_DATA));
  EXPECT_EQ(EntryCalls, 1);
  EXPECT_EQ(EntryImage, imageHandle);
  EXPECT_EQ(EntryTable, machine.SystemTable());
  EXPECT_EQ(ModuleImage, imageHandle);
  EXPECT_EQ(ModuleSystemTable, machine.SystemTable());
  EXPECT_EQ(ModuleBootServices, machine.BootServices());
  EXPECT_EQ(ModuleRuntimeServices, machine.RuntimeServices());
  EXPECT_EQ(static_cast<void*>(DevicePathUtilApi), located.deviceUtil.data());
  EXPECT_EQ(static_cast<void*>(HiiStringApi), located.hiiString.data());
  EXPECT_EQ(static_cast<void*>(HiiDatabaseApi), located.hiiDatabase.data());
  EXPECT_EQ(static_cast<void*>(ConfigRoutingApi), located.routing.data());
  EXPECT_TRUE(ModuleProtocolsLocated);
  // The HOB list is cached at start-up.
  EXPECT_EQ(HobListCache, hobs.data());
  EXPECT_EQ(machine.CallCount("LocateProtocol"), 4u);
}

// A module that calls through its located protocols must not start without any one of them.
TEST_F(StartupTest, MissingLocatedProtocolStopsBeforeTheModuleEntry) {
  const EFI_GUID* guids[] = {&EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, &EFI_HII_STRING_PROTOCOL_GUID,
                             &EFI_HII_DATABASE_PROTOCOL_GUID, &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID};
  for (const EFI_GUID* missing : guids) {
    SCOPED_TRACE(zema::GuidText(*missing));
    for (const EFI_GUID* guid : guids) {
      if (guid != missing) {
        Install(guid, located.routing.data());
      }
    }
    EntryCalls = 0;
    ModuleProtocolsLocated = TRUE;
    EXPECT_EQ(StatusName(ImageEntry(imageHandle, machine.SystemTable())), StatusName(EFI_NOT_FOUND));
    EXPECT_EQ(EntryCalls, 0);
    EXPECT_FALSE(ModuleProtocolsLocated) << "a module that checks for itself is told";
    for (auto [handle, guid, interface] : installed) {
      bs()->UninstallProtocolInterface(handle, guid, interface);
    }
    installed.clear();
  }
}

TEST_F(StartupTest, FindConfigurationTableTakesTheFirstMatchAndClearsTheResultWhenAbsent) {
  UseTables();
  int first = 0, second = 0;
  ASSERT_EQ(machine.InstallConfigurationTable(&kTableA, &first), EFI_SUCCESS);
  // The emulated core replaces an entry of the same GUID, so the duplicate is written in place.
  std::vector<EFI_CONFIGURATION_TABLE> entries(
      machine.SystemTable()->ConfigurationTable,
      machine.SystemTable()->ConfigurationTable + machine.SystemTable()->NumberOfTableEntries);
  entries.push_back({kTableA, &second});
  EFI_SYSTEM_TABLE copy = *machine.SystemTable();
  copy.ConfigurationTable = entries.data();
  copy.NumberOfTableEntries = entries.size();
  ModuleSystemTable = &copy;

  void* found = &second;
  EXPECT_EQ(FindConfigurationTable(&kTableA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);

  found = &second;
  EXPECT_EQ(StatusName(FindConfigurationTable(&kTableB, &found)), StatusName(EFI_NOT_FOUND));
  EXPECT_EQ(found, nullptr);
}

TEST_F(StartupTest, CachedHobListScansAgainUntilTheListAppears) {
  UseTables();
  EXPECT_EQ(CachedHobList(), nullptr);
  std::vector<std::uint64_t> hobs = {0};
  ASSERT_EQ(machine.InstallConfigurationTable(&EFI_HOB_LIST_GUID, hobs.data()), EFI_SUCCESS);
  EXPECT_EQ(CachedHobList(), hobs.data());
  // Once found it stays, whatever the table says later.
  ASSERT_EQ(machine.InstallConfigurationTable(&EFI_HOB_LIST_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CachedHobList(), hobs.data());
}

TEST_F(StartupTest, PoolRoutinesReturnNothingWhenTheAllocationFails) {
  UseTables();
  const std::uint8_t source[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  machine.Pool().FailNth(1);
  EXPECT_EQ(PoolAlloc(16), nullptr);
  machine.Pool().FailNth(1);
  EXPECT_EQ(PoolAllocZeroed(16), nullptr);
  machine.Pool().FailNth(1);
  EXPECT_EQ(PoolAllocCopy(sizeof(source), source), nullptr);
  EXPECT_EQ(machine.Pool().LiveCount(), 0u);
}

TEST_F(StartupTest, PoolRoutinesFillTheirBuffers) {
  UseTables();
  const std::uint8_t source[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  auto* copy = static_cast<std::uint8_t*>(PoolAllocCopy(sizeof(source), source));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, source, sizeof(source)), 0);

  auto* zeroed = static_cast<std::uint8_t*>(PoolAllocZeroed(37));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(zeroed, zeroed + 37), std::vector<std::uint8_t>(37, 0));

  // Size 0 gives what AllocatePool gives for it, and the guards around it stay intact.
  void* empty = PoolAllocZeroed(0);
  machine.Pool().CheckGuards();
  EXPECT_TRUE(machine.Pool().Faults().empty()) << machine.Pool().FaultReport();
  PoolFree(empty);
  PoolFree(zeroed);
  PoolFree(copy);
}

TEST_F(StartupTest, HandleDevicePathAnswersNothingForAHandleWithoutOne) {
  UseTables();
  const std::uint8_t endNode[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  std::uint8_t other = 0;
  EFI_HANDLE withPath = nullptr, withoutPath = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&withPath, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                           const_cast<std::uint8_t*>(endNode)),
            EFI_SUCCESS);
  ASSERT_EQ(bs()->InstallProtocolInterface(&withoutPath, &kTableA, EFI_NATIVE_INTERFACE, &other), EFI_SUCCESS);
  EXPECT_EQ(static_cast<const void*>(HandleDevicePath(withPath)), endNode);
  EXPECT_EQ(HandleDevicePath(withoutPath), nullptr);
  bs()->UninstallProtocolInterface(withPath, &EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<std::uint8_t*>(endNode));
  bs()->UninstallProtocolInterface(withoutPath, &kTableA, &other);
}

}  // namespace
