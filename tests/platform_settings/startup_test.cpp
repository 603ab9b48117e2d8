// The start-up of platform_settings_driver.efi after pcd_driver.efi: the stored preference
// handed to the PCD service, the form published, the failure paths, unload, and a choice made
// in the form applied at the next boot.
#include <algorithm>

#include "tests/common/named_case.h"
#include "tests/platform_settings/platform_settings_fixture.h"

namespace zema::testing {
namespace {

using zema::testing::PrintTo;

struct Tokens {
  std::uint32_t horizontal;
  std::uint32_t vertical;
  bool applied;
};

struct StoredCase {
  const char* name;
  std::optional<Bytes> stored;
  Tokens expected;
};

class StartupTokens : public PlatformSettingsTest, public ::testing::WithParamInterface<StoredCase> {};

// Tokens 40, 41 and 49 default to 800, 600 and false on the default platform.
const StoredCase kStoredCases[] = {
    {"Absent", std::nullopt, {800, 600, false}},
    {"Stored1280x720", Bytes{0x00, 0x05, 0, 0, 0xD0, 0x02, 0, 0}, {1280, 720, true}},
    {"SixBytesIsNoPreference", Bytes{0x80, 0x07, 0, 0, 0x38, 0x04}, {800, 600, false}},
    {"LongerCountsFirstEight", Bytes{0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0, 1, 2, 3, 4}, {1024, 768, true}},
    {"ZeroByZeroIsAPreference", Bytes(8, 0), {0, 0, true}},
};

TEST_P(StartupTokens, AppliesOnlyACompletePreference) {
  Boot();
  if (GetParam().stored) {
    StoreVariable(*GetParam().stored);
  }
  BootAndStart();
  EXPECT_EQ(pcd->Get32(40), GetParam().expected.horizontal);
  EXPECT_EQ(pcd->Get32(41), GetParam().expected.vertical);
  EXPECT_EQ(pcd->GetBool(49), GetParam().expected.applied);
  // The form is published in every case.
  EXPECT_NE(Packages(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Entry, StartupTokens, ::testing::ValuesIn(kStoredCases), ByName);

// The set notifications of the PCD service see the three writes, in their order.
struct TokenWrite {
  UINTN token;
  UINTN size;
  std::uint64_t value;
  bool operator==(const TokenWrite&) const = default;
};
std::vector<TokenWrite> gWrites;
VOID EFIAPI RecordWrite(CONST EFI_GUID*, UINTN token, VOID* data, UINTN size) {
  std::uint64_t value = 0;
  std::memcpy(&value, data, std::min<UINTN>(size, sizeof value));
  gWrites.push_back({token, size, value});
}

TEST_F(PlatformSettingsTest, PreferenceIsSetWidthHeightThenApplied) {
  Boot();
  StoreVariable({0x00, 0x05, 0, 0, 0xD0, 0x02, 0, 0});
  StartPcd();
  gWrites.clear();
  for (UINTN token : {40, 41, 49}) {
    ASSERT_EQ(pcd->CallbackOnSet(nullptr, token, RecordWrite), EFI_SUCCESS);
  }
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(gWrites, (std::vector<TokenWrite>{{40, 4, 1280}, {41, 4, 720}, {49, 1, 1}}));
}

TEST_F(PlatformSettingsTest, WithoutPcdServiceStillPublishesTheForm) {
  Boot();
  StoreVariable({0x00, 0x05, 0, 0, 0xD0, 0x02, 0, 0});
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_NE(Packages(), nullptr);
  EXPECT_NE(access, nullptr);
}

TEST_F(PlatformSettingsTest, PublishesDevicePathAndBothPackagesOnTheImageHandle) {
  BootAndStart();
  const auto* path =
      static_cast<const std::uint8_t*>(machine->Protocols().InterfaceOf(image, EFI_DEVICE_PATH_PROTOCOL_GUID));
  ASSERT_NE(path, nullptr);
  const Bytes expected = {0x01, 0x04, 0x14, 0x00, 0xDF, 0xC5, 0xDC, 0xD9, 0x07, 0x40, 0x5E, 0x43,
                          0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2, 0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(Bytes(path, path + expected.size()), expected);
  HiiPackageList* list = Packages();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->driver, image);
  ASSERT_EQ(list->packages.size(), 2u);
  EXPECT_EQ(PackageType(list->packages[0]), EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(PackageType(list->packages[1]), EFI_HII_PACKAGE_FORMS);
}

TEST_F(PlatformSettingsTest, FailedRegistrationRemovesWhatWasInstalled) {
  Boot();
  StartPcd();
  StoreVariable({0x00, 0x05, 0, 0, 0xD0, 0x02, 0, 0});
  // The registration's copy of the list (header, both packages, end) cannot be allocated.
  machine->Pool().FailSize(20 + 995 + 174 + 4);
  const EFI_STATUS status = StartDriver();
  machine->Pool().ClearInjection();
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(machine->Protocols().InterfaceOf(image, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(machine->Protocols().InterfaceOf(image, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Packages(), nullptr);
  // The preference was applied before anything was installed, and stays.
  EXPECT_EQ(pcd->Get32(40), 1280u);
  EXPECT_TRUE(pcd->GetBool(49));
}

// A boot service of the entry made to fail with a status of its own; the real one otherwise.
EFI_STATUS gServiceFailure = EFI_SUCCESS;
EFI_STATUS EFIAPI FailingInstall(EFI_HANDLE*, ...) { return gServiceFailure; }
EFI_STATUS EFIAPI FailingCreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*) { return gServiceFailure; }
EFI_STATUS EFIAPI FailingRegisterNotify(CONST EFI_GUID*, EFI_EVENT, VOID**) { return gServiceFailure; }

struct EntryFailure {
  const char* name;
  void (*patch)(EFI_BOOT_SERVICES&);
  EFI_STATUS status;
};

const EntryFailure kEntryFailures[] = {
    {"Install", [](EFI_BOOT_SERVICES& bs) { bs.InstallMultipleProtocolInterfaces = FailingInstall; }, EFI_DEVICE_ERROR},
    {"CreateEvent", [](EFI_BOOT_SERVICES& bs) { bs.CreateEvent = FailingCreateEvent; }, EFI_OUT_OF_RESOURCES},
    {"RegisterProtocolNotify", [](EFI_BOOT_SERVICES& bs) { bs.RegisterProtocolNotify = FailingRegisterNotify; },
     EFI_INVALID_PARAMETER},
};

class EntryFailures : public PlatformSettingsTest, public ::testing::WithParamInterface<EntryFailure> {};

// The failing service's status comes back; what the entry installed, registered or created
// before is gone again, and the preference applied before all of it stays applied.
TEST_P(EntryFailures, ReturnTheStatusAndUndoTheRest) {
  Boot();
  StartPcd();
  StoreVariable({0x00, 0x05, 0, 0, 0xD0, 0x02, 0, 0});
  ASSERT_EQ(machine->LoadImageFile(kFirmware / "platform_settings_driver.efi", &image), EFI_SUCCESS)
      << machine->LastLoadError();
  const std::size_t events = machine->Events().Count();
  const EFI_BOOT_SERVICES saved = *machine->BootServices();
  gServiceFailure = GetParam().status;
  GetParam().patch(*machine->BootServices());
  const EFI_STATUS status = machine->Images().Start(image, nullptr, nullptr);
  *machine->BootServices() = saved;
  EXPECT_EQ(status, GetParam().status);
  EXPECT_EQ(machine->Protocols().InterfaceOf(image, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(machine->Protocols().InterfaceOf(image, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Packages(), nullptr);
  EXPECT_EQ(machine->Events().Count(), events);
  EXPECT_EQ(pcd->Get32(40), 1280u);
  EXPECT_EQ(pcd->Get32(41), 720u);
  EXPECT_TRUE(pcd->GetBool(49));
}

INSTANTIATE_TEST_SUITE_P(Entry, EntryFailures, ::testing::ValuesIn(kEntryFailures), ByName);

// A protocol the start-up locates is missing: the driver refuses to start, but only after the
// stored preference reached the PCD service, and leaves nothing behind.
struct MissingCase {
  const char* name;
  const EFI_GUID* guid;
  void* (*interface)(HiiPlatform&);
};

const MissingCase kMissingCases[] = {
    {"DevicePathUtilities", &EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID,
     [](HiiPlatform& hii) -> void* { return hii.DevicePaths().Utilities(); }},
    {"HiiString", &EFI_HII_STRING_PROTOCOL_GUID, [](HiiPlatform& hii) -> void* { return hii.Strings().Protocol(); }},
    {"HiiDatabase", &EFI_HII_DATABASE_PROTOCOL_GUID,
     [](HiiPlatform& hii) -> void* { return hii.Database().Protocol(); }},
    {"ConfigRouting", &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID,
     [](HiiPlatform& hii) -> void* { return hii.Routing().Protocol(); }},
};

class MissingProtocol : public PlatformSettingsTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingProtocol, AppliesThePreferenceThenRefuses) {
  Boot();
  StartPcd();
  StoreVariable({0x00, 0x05, 0, 0, 0xD0, 0x02, 0, 0});
  void* const interface = GetParam().interface(*hii);
  ASSERT_EQ(machine->Protocols().Uninstall(hii->Handle(), GetParam().guid, interface), EFI_SUCCESS);
  const std::size_t live = machine->Pool().LiveCount();
  EXPECT_EQ(StartDriver(), EFI_NOT_FOUND);
  EXPECT_EQ(pcd->Get32(40), 1280u);
  EXPECT_EQ(pcd->Get32(41), 720u);
  EXPECT_TRUE(pcd->GetBool(49));
  EXPECT_TRUE(machine->Protocols().HandlesWith(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
  EXPECT_EQ(Packages(), nullptr);
  EXPECT_EQ(machine->Pool().LiveCount(), live) << machine->Pool().LeakReport();
  EFI_HANDLE handle = hii->Handle();
  ASSERT_EQ(machine->Protocols().Install(&handle, GetParam().guid, interface), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Entry, MissingProtocol, ::testing::ValuesIn(kMissingCases), ByName);

TEST_F(PlatformSettingsTest, UnloadRemovesEverythingAndFreesTheList) {
  for (bool withOutput : {false, true}) {
    SCOPED_TRACE(withOutput ? "after the list was built" : "while waiting for an output");
    Boot();
    StartPcd();
    const std::size_t before = machine->Pool().LiveCount();
    const std::size_t events = machine->Events().Count();
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    if (withOutput) {
      InstallOutput({{800, 600}, {1024, 768}});
      ASSERT_EQ(Options().size(), 2u);
    }
    ASSERT_EQ(machine->Images().Unload(image), EFI_SUCCESS);
    EXPECT_EQ(Packages(), nullptr);
    EXPECT_EQ(machine->Protocols().InterfaceOf(image, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID), nullptr);
    EXPECT_EQ(machine->Pool().LiveCount(), before) << machine->Pool().LeakReport();
    // No notification is left behind: a later output reaches nothing of the driver.
    EXPECT_EQ(machine->Events().Count(), events);
    InstallOutput({{640, 480}});
    EXPECT_EQ(Packages(), nullptr);
    EXPECT_EQ(machine->Pool().LiveCount(), before) << machine->Pool().LeakReport();
    // The next Boot() drops this machine before TearDown could look at it.
    EXPECT_TRUE(machine->Faults().empty());
  }
}

TEST_F(PlatformSettingsTest, ChoiceMadeInTheFormIsAppliedAtTheNextBoot) {
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("ps_reboot_" + std::to_string(::getpid()) + ".json");
  std::filesystem::remove(file);
  Boot(file);
  BootAndStart();
  InstallOutput({{800, 600}, {1024, 768}, {1920, 1080}});
  EFI_STRING progress = nullptr;
  std::u16string configuration;
  ASSERT_EQ(RouteIndex(2, &progress, &configuration), EFI_SUCCESS);
  // Stored at once, applied only at the next boot.
  EXPECT_EQ(pcd->Get32(40), 800u);
  EXPECT_FALSE(pcd->GetBool(49));

  Boot(file);
  BootAndStart();
  EXPECT_EQ(pcd->Get32(40), 1920u);
  EXPECT_EQ(pcd->Get32(41), 1080u);
  EXPECT_TRUE(pcd->GetBool(49));
  InstallOutput({{800, 600}, {1920, 1080}});
  const FormState state = ExtractState();
  EXPECT_EQ(state.text, u"1920x1080");
  EXPECT_EQ(state.index, 1u);
  Shutdown();
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace zema::testing
