// The machine itself: its tables, configuration table and HOB list, variables through the
// runtime services, ResetSystem and the guarded run, and image loading refusals.
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/common/machine_test.h"

namespace {

constexpr EFI_GUID kVendor = EFI_GUID_INIT(0x3C4D5E6F, 0x7A8B, 0x4C9D, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18);

// The standard's CRC-32, bit by bit and apart from the machine's own, so that a wrong table
// sealing cannot check itself.
std::uint32_t ReferenceCrc32(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320U : 0);
    }
  }
  return ~crc;
}

bool HeaderCrcHolds(const void* table, const EFI_TABLE_HEADER& header) {
  std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(table),
                                 static_cast<const std::uint8_t*>(table) + header.HeaderSize);
  std::memset(copy.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, sizeof(UINT32));
  return ReferenceCrc32(copy.data(), copy.size()) == header.CRC32;
}

TEST_F(MachineTest, TablesAreCompleteAndSealed) {
  // The reference gives the standard's check value.
  const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  ASSERT_EQ(ReferenceCrc32(check, sizeof check), 0xCBF43926U);
  EFI_SYSTEM_TABLE* st = machine.SystemTable();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(std::u16string(st->FirmwareVendor), u"ZEMA");
  EXPECT_EQ(st->BootServices, bs());
  EXPECT_EQ(st->RuntimeServices, rt());
  EXPECT_TRUE(HeaderCrcHolds(st, st->Hdr));
  EXPECT_TRUE(HeaderCrcHolds(bs(), bs()->Hdr));
  EXPECT_TRUE(HeaderCrcHolds(rt(), rt()->Hdr));
  // Every slot after the header is filled, except the one the standard reserves.
  const auto* slots =
      reinterpret_cast<void* const*>(reinterpret_cast<const std::uint8_t*>(bs()) + sizeof(EFI_TABLE_HEADER));
  for (std::size_t i = 0; i < (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*); ++i) {
    if (&slots[i] != reinterpret_cast<void* const*>(&bs()->Reserved)) {
      EXPECT_NE(slots[i], nullptr) << "boot services slot " << i;
    }
  }
  const auto* rtSlots =
      reinterpret_cast<void* const*>(reinterpret_cast<const std::uint8_t*>(rt()) + sizeof(EFI_TABLE_HEADER));
  for (std::size_t i = 0; i < (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*); ++i) {
    EXPECT_NE(rtSlots[i], nullptr) << "runtime services slot " << i;
  }
}

TEST_F(MachineTest, ServicesNotEmulatedAnswerUnsupportedAndAreLogged) {
  EFI_PHYSICAL_ADDRESS memory = 0;
  EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &memory), EFI_UNSUPPORTED);
  EXPECT_EQ(rt()->GetTime(nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(machine.CallCount("AllocatePages"), 1u);
  EXPECT_EQ(machine.CallCount("GetTime"), 1u);
  EXPECT_EQ(machine.Calls().back().status, EFI_UNSUPPORTED);
}

TEST_F(MachineTest, ConfigurationTableChanges) {
  int first = 0;
  int second = 0;
  EFI_SYSTEM_TABLE* st = machine.SystemTable();
  ASSERT_EQ(bs()->InstallConfigurationTable(&kVendor, &first), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  ASSERT_EQ(bs()->InstallConfigurationTable(&kVendor, &second), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 1u) << "a second install replaces";
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &second);
  EXPECT_TRUE(HeaderCrcHolds(st, st->Hdr));
  ASSERT_EQ(bs()->InstallConfigurationTable(&kVendor, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, 0u);
  EXPECT_EQ(bs()->InstallConfigurationTable(&kVendor, nullptr), EFI_NOT_FOUND);
}

TEST_F(MachineTest, HobListIsWalkableFromTheConfigurationTable) {
  const std::uint8_t data[] = {1, 2, 3, 4, 5};
  void* list = machine.InstallHobList(zema::HobBuilder().AddGuidHob(kVendor, data).Cpu(39, 16));
  EFI_SYSTEM_TABLE* st = machine.SystemTable();
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_TRUE(zema::SameGuid(st->ConfigurationTable[0].VendorGuid, EFI_HOB_LIST_GUID));
  ASSERT_EQ(st->ConfigurationTable[0].VendorTable, list);

  std::vector<UINT16> types;
  const auto* hob = static_cast<const std::uint8_t*>(list);
  const EFI_HOB_GUID_TYPE* guidHob = nullptr;
  const EFI_HOB_CPU* cpu = nullptr;
  for (;;) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    types.push_back(header->HobType);
    ASSERT_EQ(header->HobLength % 8, 0u);
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      guidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
    } else if (header->HobType == EFI_HOB_TYPE_CPU) {
      cpu = reinterpret_cast<const EFI_HOB_CPU*>(hob);
    } else if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      // The hand-off HOB's end pointer (its last member) names this HOB.
      std::uint64_t end = 0;
      std::memcpy(&end, static_cast<const std::uint8_t*>(list) + 48, sizeof end);
      EXPECT_EQ(end, reinterpret_cast<std::uintptr_t>(hob));
      break;
    }
    hob += header->HobLength;
  }
  EXPECT_EQ(types, (std::vector<UINT16>{EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_CPU,
                                        EFI_HOB_TYPE_END_OF_HOB_LIST}));
  ASSERT_NE(guidHob, nullptr);
  EXPECT_TRUE(zema::SameGuid(guidHob->Name, kVendor));
  EXPECT_EQ(std::memcmp(guidHob + 1, data, sizeof data), 0);
  EXPECT_EQ(guidHob->Header.HobLength, 32u);
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->SizeOfMemorySpace, 39u);
}

// ---- Variables ---------------------------------------------------------------------------------

constexpr UINT32 kNvAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

TEST_F(MachineTest, VariablesGoThroughTheRuntimeServices) {
  const std::uint32_t value = 0x12345678;
  ASSERT_EQ(rt()->SetVariable(u"Probe", &kVendor, kNvAttributes, sizeof value, &value), EFI_SUCCESS);
  UINTN size = 0;
  EXPECT_EQ(rt()->GetVariable(u"Probe", &kVendor, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof value);
  std::uint32_t read = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(rt()->GetVariable(u"Probe", &kVendor, &attributes, &size, &read), EFI_SUCCESS);
  EXPECT_EQ(read, value);
  EXPECT_EQ(attributes, kNvAttributes);
  size = 0;
  EXPECT_EQ(rt()->GetVariable(u"Missing", &kVendor, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(machine.Variables().Count(), 1u);
}

TEST(MachineVariables, NonVolatileVariablesSurviveThroughTheBackingFile) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("zema-machine-vars-" + std::to_string(::getpid()) + ".json");
  std::filesystem::remove(file);
  const std::uint8_t data[] = {9, 8, 7};
  {
    zema::Machine first(zema::MachineOptions{.variableFile = file});
    ASSERT_EQ(first.RuntimeServices()->SetVariable(u"Kept", &kVendor, kNvAttributes, sizeof data, data), EFI_SUCCESS);
    ASSERT_EQ(
        first.RuntimeServices()->SetVariable(u"Gone", &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof data, data),
        EFI_SUCCESS);
    zema::testing::ExpectMachineClean(first);
  }
  zema::Machine second(zema::MachineOptions{.variableFile = file});
  std::uint8_t read[3] = {};
  UINTN size = sizeof read;
  EXPECT_EQ(second.RuntimeServices()->GetVariable(u"Kept", &kVendor, nullptr, &size, read), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(read, data, sizeof data), 0);
  size = sizeof read;
  EXPECT_EQ(second.RuntimeServices()->GetVariable(u"Gone", &kVendor, nullptr, &size, read), EFI_NOT_FOUND);
  zema::testing::ExpectMachineClean(second);
  std::filesystem::remove(file);
}

// ---- Reset and the guarded run -----------------------------------------------------------------

struct ResetFromNotify {
  EFI_RUNTIME_SERVICES* rt;
};

VOID EFIAPI ResetInNotify(EFI_EVENT, VOID* context) {
  static_cast<ResetFromNotify*>(context)->rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
}

TEST_F(MachineTest, ResetSystemEndsTheGuardedRun) {
  bool after = false;
  const char reason[] = "health";
  EXPECT_TRUE(machine.RunGuarded([&] {
    rt()->ResetSystem(EfiResetCold, EFI_DEVICE_ERROR, sizeof reason, const_cast<char*>(reason));
    after = true;
  }));
  EXPECT_FALSE(after);
  ASSERT_EQ(machine.Resets().size(), 1u);
  EXPECT_EQ(machine.Resets()[0].type, EfiResetCold);
  EXPECT_EQ(machine.Resets()[0].status, EFI_DEVICE_ERROR);
  EXPECT_EQ(machine.Resets()[0].data.size(), sizeof reason);
  EXPECT_FALSE(machine.Calls().back().returned);
  EXPECT_EQ(machine.Calls().back().arguments,
            (std::vector<std::uint64_t>{EfiResetCold, EFI_DEVICE_ERROR, sizeof reason, zema::AsArgument(reason)}));
  EXPECT_FALSE(machine.RunGuarded([] {}));
  EXPECT_EQ(machine.Resets().size(), 1u);
}

TEST_F(MachineTest, ResetInsideANotificationLeavesTheLevelAsItWas) {
  ResetFromNotify context{rt()};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ResetInNotify, &context, &event), EFI_SUCCESS);
  EXPECT_TRUE(machine.RunGuarded([&] { bs()->SignalEvent(event); }));
  EXPECT_EQ(machine.Events().Tpl(), TPL_APPLICATION);
  EXPECT_EQ(machine.Resets().size(), 1u);
  bs()->CloseEvent(event);
}

TEST(MachineDeathTest, ResetOutsideAGuardedRunAborts) {
  EXPECT_DEATH(
      {
        zema::Machine machine;
        machine.RuntimeServices()->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
      },
      "ResetSystem.*outside Machine::RunGuarded");
}

TEST(MachineNesting, InnerMachineIsCurrentUntilDestroyed) {
  zema::Machine outer;
  EXPECT_EQ(&zema::Machine::Current(), &outer);
  {
    zema::Machine inner;
    EXPECT_EQ(&zema::Machine::Current(), &inner);
    void* buffer = nullptr;
    ASSERT_EQ(outer.BootServices()->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_SUCCESS);
    EXPECT_EQ(inner.Pool().LiveCount(), 1u) << "services find the current machine, whatever table they came from";
    inner.BootServices()->FreePool(buffer);
  }
  EXPECT_EQ(&zema::Machine::Current(), &outer);
  EXPECT_EQ(outer.Pool().LiveCount(), 0u);
}

// ---- Image loading refusals --------------------------------------------------------------------

TEST_F(MachineTest, LoaderRefusalIsALoadErrorWithItsReason) {
  std::vector<std::uint8_t> garbage(512, 0x5A);
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(bs()->LoadImage(FALSE, nullptr, nullptr, garbage.data(), garbage.size(), &image), EFI_LOAD_ERROR);
  EXPECT_EQ(image, nullptr);
  EXPECT_FALSE(machine.LastLoadError().empty());
  EXPECT_EQ(machine.LoadImageFile("/nonexistent/zema.efi", &image), EFI_NOT_FOUND);
  EXPECT_NE(machine.LastLoadError().find("/nonexistent/zema.efi"), std::string::npos) << machine.LastLoadError();
  // A parent must be an image handle.
  EFI_HANDLE notAnImage = nullptr;
  int marker = 0;
  ASSERT_EQ(bs()->InstallProtocolInterface(&notAnImage, &kVendor, EFI_NATIVE_INTERFACE, &marker), EFI_SUCCESS);
  EXPECT_EQ(bs()->LoadImage(FALSE, notAnImage, nullptr, garbage.data(), garbage.size(), &image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(machine.Images().Count(), 0u);
}

}  // namespace
