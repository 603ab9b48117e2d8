// Allocation-failure sweeps of platform_settings_driver.efi: its entry, the graphics-output
// notification and the three configuration-access members.
#include "tests/common/alloc_sweep.h"
#include "tests/common/named_case.h"
#include "tests/platform_settings/platform_settings_fixture.h"

namespace zema::testing {
namespace {

using zema::testing::PrintTo;

using ModeTexts = std::vector<std::pair<std::u16string, std::uint32_t>>;

const Bytes kPreference1280x720 = {0x00, 0x05, 0, 0, 0xD0, 0x02, 0, 0};
const Bytes kPreference800x600 = {0x20, 0x03, 0, 0, 0x58, 0x02, 0, 0};
const std::vector<GraphicsMode> kModes = {{800, 600}, {1280, 720}};
const ModeTexts kOptions = {{u"800x600", 0}, {u"1280x720", 1}};
// The forms package without the resolution question.
constexpr std::size_t kBareForms = 174;

class PlatformSettingsSweep : public PlatformSettingsTest {
 protected:
  void TearDown() override {
    EndDriver();
    PlatformSettingsTest::TearDown();
  }
  FaultSource Faults() {
    return PoolFaults([this]() -> Machine& { return *machine; });
  }
  std::string State() {
    std::string text = MachineState(*machine) + "lists " + std::to_string(hii->Database().Handles().size()) + "\n";
    const std::optional<Bytes> stored = StoredVariable();
    text += "PlatformConfig:";
    for (std::uint8_t byte : stored.value_or(Bytes{})) {
      text += " " + std::to_string(byte);
    }
    return text + "\n";
  }
  // A fresh machine with the PCD service (and a stored preference); the pool as the driver finds it.
  void Prepare(const std::optional<Bytes>& stored) {
    EndDriver();
    Boot();
    if (stored) {
      StoreVariable(*stored);
    }
    StartPcd();
    beforeDriver = machine->Pool().LiveCount();
  }
  EFI_STATUS LoadAndStart() {
    image = nullptr;
    access = nullptr;
    EFI_STATUS status = machine->LoadImageFile(kFirmware / "platform_settings_driver.efi", &image);
    if (status == EFI_SUCCESS) {
      status = machine->Images().Start(image, nullptr, nullptr);
    }
    if (status == EFI_SUCCESS) {
      access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(
          machine->Protocols().InterfaceOf(image, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
    } else {
      image = nullptr;
    }
    return status;
  }
  // Unloads a started driver: every buffer it took is back.
  void EndDriver() {
    if (!machine || image == nullptr) {
      return;
    }
    EXPECT_EQ(machine->Images().Unload(image), EFI_SUCCESS);
    image = nullptr;
    access = nullptr;
    EXPECT_EQ(machine->Pool().LiveCount(), beforeDriver) << machine->Pool().LeakReport();
  }
  void ExpectOptions(bool faulted) {
    const ModeTexts options = Options();
    if (faulted && options.empty()) {
      // Abandoned: no half question reached the form.
      EXPECT_EQ(Package(EFI_HII_PACKAGE_FORMS).size(), kBareForms);
    } else {
      EXPECT_EQ(options, kOptions);
    }
  }
  // The header check builds its reference in a buffer: without it a request is not taken for the
  // driver's (EFI_NOT_FOUND). Anything else refused later must answer EFI_OUT_OF_RESOURCES.
  void ExpectNotFoundOnlyForTheHeader(EFI_STATUS status, std::uint64_t granted) {
    if (status == EFI_NOT_FOUND) {
      EXPECT_EQ(granted, 0u) << "EFI_NOT_FOUND after the header check had its buffer";
    }
  }
  std::size_t beforeDriver = 0;
};

const std::vector<EFI_STATUS> kHeaderFailures = {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND};

struct EntryCase {
  const char* name;
  std::optional<Bytes> stored;
  bool outputBefore;  // a graphics output is there before the driver starts
};

const EntryCase kEntryCases[] = {
    {"NoPreference", std::nullopt, false},
    {"StoredPreference", kPreference1280x720, false},
    {"StoredPreferenceAndOutput", kPreference1280x720, true},
};

class PlatformSettingsEntrySweep : public PlatformSettingsSweep, public ::testing::WithParamInterface<EntryCase> {};

// The entry is a degraded success in two ways: without a buffer for the stored preference it is
// not applied this boot (tokens keep their defaults), and without memory for the list the form
// has no resolution question (the notification stays armed). Registration failures unwind.
TEST_P(PlatformSettingsEntrySweep, Entry) {
  const EntryCase& c = GetParam();
  const std::size_t swept = Sweep({
      .name = std::string("platform settings entry, ") + c.name,
      .faults = Faults(),
      .arrange =
          [&] {
            Prepare(c.stored);
            if (c.outputBefore) {
              InstallOutput(kModes);
            }
          },
      .act = [&] { return LoadAndStart(); },
      .observe = [&] { return State(); },
      .undo = [&] { EndDriver(); },
      .verify =
          [&](EFI_STATUS status, bool faulted) {
            const bool applied = pcd->GetBool(49);
            if (applied || !faulted) {
              EXPECT_EQ(applied, c.stored.has_value());
              EXPECT_EQ(pcd->Get32(40), c.stored ? 1280u : 800u);
              EXPECT_EQ(pcd->Get32(41), c.stored ? 720u : 600u);
            } else {
              EXPECT_EQ(pcd->Get32(40), 800u);
            }
            if (status != EFI_SUCCESS) {
              return;
            }
            ASSERT_NE(access, nullptr);
            EXPECT_NE(machine->Protocols().InterfaceOf(image, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
            ASSERT_NE(Packages(), nullptr);
            if (c.outputBefore) {
              ExpectOptions(faulted);
            } else {
              EXPECT_TRUE(Options().empty());
            }
          },
      .degradedSuccess = true,
  });
  EXPECT_GT(swept, 0u);
}

INSTANTIATE_TEST_SUITE_P(Starts, PlatformSettingsEntrySweep, ::testing::ValuesIn(kEntryCases), ByName);

// An output installed after the start: a failed allocation abandons that output (the form
// stays as it was) and the next output builds the list. The retry installs that next output.
TEST_F(PlatformSettingsSweep, OutputInstalledAfterTheStart) {
  const std::size_t swept = Sweep({
      .name = "platform settings graphics-output notification",
      .faults = Faults(),
      .arrange =
          [&] {
            Prepare(kPreference1280x720);
            ASSERT_EQ(LoadAndStart(), EFI_SUCCESS);
            ASSERT_TRUE(Options().empty());
          },
      .act = [&] { return AddOutput(kModes).Install(); },
      .observe = [&] { return State(); },
      .verify =
          [&](EFI_STATUS status, bool faulted) {
            ASSERT_EQ(status, EFI_SUCCESS);
            ExpectOptions(faulted);
            // The store image matches the preference against whatever list was built.
            const FormState state = ExtractState();
            EXPECT_EQ(state.text, u"1280x720");
            EXPECT_EQ(state.index, Options().empty() ? 0u : 1u);
          },
      .degradedSuccess = true,
  });
  EXPECT_GT(swept, 0u);
}

struct ExtractCase {
  const char* name;
  std::optional<Bytes> stored;
  std::u16string request;  // empty: no request (the whole store)
};

const ExtractCase kExtractCases[] = {
    {"WholeStoreNoPreference", std::nullopt, u""},
    {"WholeStore", kPreference1280x720, u""},
    {"HeaderOnly", kPreference1280x720, kStoreHeader},
    {"OneField", kPreference1280x720, std::u16string(kStoreHeader) + u"&OFFSET=20&WIDTH=4"},
};

class PlatformSettingsExtractSweep : public PlatformSettingsSweep, public ::testing::WithParamInterface<ExtractCase> {};

// Every failure is a clean error with Progress inside the request and no results; every success
// answers what the clean run answered.
TEST_P(PlatformSettingsExtractSweep, ExtractConfig) {
  const ExtractCase& c = GetParam();
  Prepare(c.stored);
  ASSERT_EQ(LoadAndStart(), EFI_SUCCESS);
  InstallOutput(kModes);
  ASSERT_EQ(Options(), kOptions);
  const CHAR16* request = c.request.empty() ? nullptr : c.request.c_str();
  std::optional<std::u16string> clean;
  const std::size_t swept = Sweep({
      .name = std::string("platform settings ExtractConfig, ") + c.name,
      .faults = Faults(),
      .act =
          [&] {
            EFI_STRING progress = nullptr;
            EFI_STRING results = nullptr;
            const std::uint64_t first = machine->Pool().Allocations();
            const EFI_STATUS status = access->ExtractConfig(access, request, &progress, &results);
            ExpectNotFoundOnlyForTheHeader(status, machine->Pool().Allocations() - first);
            if (status != EFI_SUCCESS) {
              EXPECT_EQ(results, nullptr);
              if (request != nullptr) {
                EXPECT_TRUE(progress >= request && progress <= request + c.request.size());
              }
              return status;
            }
            EXPECT_EQ(progress, request == nullptr ? nullptr : request + c.request.size());
            if (results == nullptr) {
              ADD_FAILURE() << "success without results";
              return EFI_DEVICE_ERROR;
            }
            const std::u16string text = results;
            machine->BootServices()->FreePool(results);
            if (!clean) {
              clean = text;
            }
            EXPECT_TRUE(text == *clean) << "the results differ from the clean run's";
            return status;
          },
      .observe = [&] { return State(); },
      .failures = request == nullptr ? std::vector<EFI_STATUS>{EFI_OUT_OF_RESOURCES} : kHeaderFailures,
  });
  EXPECT_GT(swept, 0u);
  // The clean run's results are the store image of the preference.
  if (c.request.find(u"OFFSET") == std::u16string::npos) {
    const FormState state = ExtractState();
    EXPECT_EQ(state.text, c.stored ? u"1280x720" : u"Unset");
    EXPECT_EQ(state.index, c.stored ? 1u : 0u);
  } else {
    ASSERT_TRUE(clean);
    EXPECT_NE(clean->find(u"OFFSET=20&WIDTH=4&VALUE=00000001"), std::u16string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, PlatformSettingsExtractSweep, ::testing::ValuesIn(kExtractCases), ByName);

// A failed RouteConfig stores nothing and leaves Progress at the configuration's start.
TEST_F(PlatformSettingsSweep, RouteConfig) {
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "over a stored preference" : "no preference yet");
    Prepare(stored ? std::optional<Bytes>(kPreference800x600) : std::nullopt);
    ASSERT_EQ(LoadAndStart(), EFI_SUCCESS);
    InstallOutput(kModes);
    ASSERT_EQ(Options(), kOptions);
    std::u16string configuration;
    const std::size_t swept = Sweep({
        .name = std::string("platform settings RouteConfig, ") + (stored ? "replacing" : "creating"),
        .faults = Faults(),
        .act =
            [&] {
              EFI_STRING progress = nullptr;
              const std::uint64_t first = machine->Pool().Allocations();
              const EFI_STATUS status = RouteIndex(1, &progress, &configuration);
              ExpectNotFoundOnlyForTheHeader(status, machine->Pool().Allocations() - first);
              if (status != EFI_SUCCESS) {
                EXPECT_EQ(progress, configuration.c_str());
              }
              return status;
            },
        .observe = [&] { return State(); },
        .undo =
            [&] {
              EXPECT_EQ(StoredVariable(), kPreference1280x720);
              if (stored) {
                StoreVariable(kPreference800x600);
              } else {
                ASSERT_EQ(machine->Variables().SetVariable(kVariableName, &kFormSetGuid, 0, 0, nullptr), EFI_SUCCESS);
              }
            },
        .failures = kHeaderFailures,
    });
    EXPECT_GT(swept, 0u);
  }
}

// The callback allocates nothing: the clean run is all there is to sweep, and it must work.
TEST_F(PlatformSettingsSweep, Callback) {
  Prepare(std::nullopt);
  ASSERT_EQ(LoadAndStart(), EFI_SUCCESS);
  Sweep({
      .name = "platform settings Callback",
      .faults = Faults(),
      .act =
          [&] {
            EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
            EFI_IFR_TYPE_VALUE value = {};
            const EFI_STATUS status =
                access->Callback(access, EFI_BROWSER_ACTION_CHANGED, 3, EFI_IFR_TYPE_ACTION, &value, &request);
            EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT);
            return status;
          },
      .observe = [&] { return State(); },
  });
}

}  // namespace
}  // namespace zema::testing
