// Load and save of the stored record (host build of the module, on the emulated variable store):
// the flags that only the module's own callers see, and failures that leave the outputs alone.
#include "platform_settings/platform_config.h"

#include "support/startup.h"
#include "tests/common/machine_test.h"
#include "tests/common/named_case.h"

namespace {

using zema::testing::PrintTo;

using Bytes = std::vector<std::uint8_t>;

class PlatformConfigTest : public MachineTest {
 protected:
  void SetUp() override {
    ModuleBootServices = bs();
    ModuleRuntimeServices = rt();
  }
  void Store(const Bytes& data) {
    ASSERT_EQ(machine.Variables().SetVariable(PLATFORM_CONFIG_NAME, &PLATFORM_SETTINGS_FORMSET_GUID, 7, data.size(),
                                              data.data()),
              EFI_SUCCESS);
  }
};

struct LoadCase {
  const char* name;
  Bytes stored;
  UINT32 horizontal;
  UINT32 vertical;
  UINT64 flags;
};

const LoadCase kLoadCases[] = {
    {"Exact", {0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0}, 1024, 768, PLATFORM_CONFIG_HAS_RESOLUTION},
    {"SixBytesZeroFilled", {0x80, 0x07, 0, 0, 0x38, 0x04}, 1920, 1080, 0},
    {"TwelveBytes",
     {0x20, 0x03, 0, 0, 0x58, 0x02, 0, 0, 9, 9, 9, 9},
     800,
     600,
     PLATFORM_CONFIG_HAS_RESOLUTION | PLATFORM_CONFIG_EXTRA_DATA},
    {"ZeroByZero", Bytes(8, 0), 0, 0, PLATFORM_CONFIG_HAS_RESOLUTION},
    {"OneByte", {0x05}, 5, 0, 0},
};

class LoadPlatformConfigCases : public PlatformConfigTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadPlatformConfigCases, CopiesWhatIsStoredAndFlagsIt) {
  Store(GetParam().stored);
  // Filled with a pattern so that a byte not written shows.
  PLATFORM_CONFIG config = {0xAAAAAAAA, 0xAAAAAAAA};
  UINT64 flags = 0x1234;
  ASSERT_EQ(LoadPlatformConfig(&config, &flags), EFI_SUCCESS);
  EXPECT_EQ(config.HorizontalResolution, GetParam().horizontal);
  EXPECT_EQ(config.VerticalResolution, GetParam().vertical);
  EXPECT_EQ(flags, GetParam().flags);
}

INSTANTIATE_TEST_SUITE_P(Stored, LoadPlatformConfigCases, ::testing::ValuesIn(kLoadCases), zema::testing::ByName);

TEST_F(PlatformConfigTest, FailuresLeaveConfigAndFlagsAlone) {
  PLATFORM_CONFIG config = {1, 2};
  UINT64 flags = 3;
  EXPECT_EQ(LoadPlatformConfig(&config, &flags), EFI_NOT_FOUND);
  Store({0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0});
  machine.Pool().FailNth(1);
  EXPECT_EQ(LoadPlatformConfig(&config, &flags), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(config.HorizontalResolution, 1u);
  EXPECT_EQ(config.VerticalResolution, 2u);
  EXPECT_EQ(flags, 3u);
}

// A variable service that answers from a script: the first call with `first` (reporting 8 bytes
// when the buffer is too small), the second with `second`; what each call was given is kept.
struct GetVariableCall {
  bool attributesAsked;
  UINTN size;
  bool buffer;
};
EFI_STATUS gFirst = EFI_SUCCESS;
EFI_STATUS gSecond = EFI_SUCCESS;
std::vector<GetVariableCall> gCalls;
EFI_STATUS EFIAPI ScriptedGetVariable(CONST CHAR16*, CONST EFI_GUID*, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  gCalls.push_back({Attributes != nullptr, *DataSize, Data != nullptr});
  *DataSize = 8;
  return gCalls.size() == 1 ? gFirst : gSecond;
}

struct ServiceFailure {
  const char* name;
  EFI_STATUS first;
  EFI_STATUS second;
  std::size_t calls;
};

const ServiceFailure kServiceFailures[] = {
    {"FirstCall", EFI_DEVICE_ERROR, EFI_SUCCESS, 1},
    {"SecondCall", EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, 2},
    {"GrownBetweenTheCalls", EFI_BUFFER_TOO_SMALL, EFI_BUFFER_TOO_SMALL, 2},
};

class LoadPlatformConfigFailures : public PlatformConfigTest, public ::testing::WithParamInterface<ServiceFailure> {};

// The variable service's error comes back unchanged, the buffer of the second call is freed
// (the fixture finds no leak) and the outputs stay as they were.
TEST_P(LoadPlatformConfigFailures, PassTheErrorOnAndTouchNothing) {
  EFI_RUNTIME_SERVICES scripted = *rt();
  scripted.GetVariable = ScriptedGetVariable;
  ModuleRuntimeServices = &scripted;
  gFirst = GetParam().first;
  gSecond = GetParam().second;
  gCalls.clear();
  PLATFORM_CONFIG config = {1, 2};
  UINT64 flags = 3;
  EXPECT_EQ(LoadPlatformConfig(&config, &flags),
            GetParam().first == EFI_BUFFER_TOO_SMALL ? GetParam().second : GetParam().first);
  ModuleRuntimeServices = rt();
  EXPECT_EQ(config.HorizontalResolution, 1u);
  EXPECT_EQ(config.VerticalResolution, 2u);
  EXPECT_EQ(flags, 3u);
  ASSERT_EQ(gCalls.size(), GetParam().calls);
  // The size is asked for with no buffer and no attributes, then read into the reported size.
  EXPECT_FALSE(gCalls[0].attributesAsked);
  EXPECT_EQ(gCalls[0].size, 0u);
  EXPECT_FALSE(gCalls[0].buffer);
  if (gCalls.size() > 1) {
    EXPECT_EQ(gCalls[1].size, 8u);
    EXPECT_TRUE(gCalls[1].buffer);
  }
}

INSTANTIATE_TEST_SUITE_P(GetVariable, LoadPlatformConfigFailures, ::testing::ValuesIn(kServiceFailures),
                         zema::testing::ByName);

TEST_F(PlatformConfigTest, SaveWritesEightBytesNonVolatileDroppingWhatWasBeyond) {
  Store({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const PLATFORM_CONFIG config = {800, 600};
  ASSERT_EQ(SavePlatformConfig(&config), EFI_SUCCESS);
  const auto* variable = machine.Variables().Find(PLATFORM_CONFIG_NAME, PLATFORM_SETTINGS_FORMSET_GUID);
  ASSERT_NE(variable, nullptr);
  EXPECT_EQ(variable->attributes, 7u);
  EXPECT_EQ(variable->data, (Bytes{0x20, 0x03, 0, 0, 0x58, 0x02, 0, 0}));
  PLATFORM_CONFIG loaded = {};
  UINT64 flags = 0;
  ASSERT_EQ(LoadPlatformConfig(&loaded, &flags), EFI_SUCCESS);
  EXPECT_EQ(loaded.HorizontalResolution, 800u);
  EXPECT_EQ(loaded.VerticalResolution, 600u);
  EXPECT_EQ(flags, PLATFORM_CONFIG_HAS_RESOLUTION);
}

}  // namespace
