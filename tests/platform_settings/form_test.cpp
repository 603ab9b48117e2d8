// The form of platform_settings_driver.efi: its constant packages, the resolution list built
// from emulated graphics outputs, and the configuration-access protocol called as the form
// browser calls it.
#include "tests/common/named_case.h"
#include "tests/platform_settings/platform_settings_fixture.h"

namespace zema::testing {
namespace {

using zema::testing::PrintTo;

constexpr std::uint8_t kScope = 0x80;  // scope bit of the length byte

TEST_F(PlatformSettingsTest, FormsPackageHasItsOpcodesWhereTheLayoutPutsThem) {
  BootAndStart();
  const Bytes forms = Package(EFI_HII_PACKAGE_FORMS);
  ASSERT_EQ(forms.size(), 174u);
  EXPECT_EQ(Read32(forms.data()), 174u | (EFI_HII_PACKAGE_FORMS << 24));
  struct Expected {
    std::size_t offset;
    std::uint8_t op;
    std::uint8_t lengthByte;
  };
  const Expected expected[] = {
      {4, EFI_IFR_FORM_SET_OP, 39 | kScope},
      {43, EFI_IFR_DEFAULTSTORE_OP, 6},
      {49, EFI_IFR_DEFAULTSTORE_OP, 6},
      {55, EFI_IFR_VARSTORE_OP, 36},
      {91, EFI_IFR_FORM_OP, 6 | kScope},
      {97, EFI_IFR_STRING_OP, 16 | kScope},
      {113, EFI_IFR_END_OP, 2},
      {115, EFI_IFR_GUID_OP, 21},
      {136, EFI_IFR_ACTION_OP, 15 | kScope},
      {151, EFI_IFR_END_OP, 2},
      {153, EFI_IFR_ACTION_OP, 15 | kScope},
      {168, EFI_IFR_END_OP, 2},
      {170, EFI_IFR_END_OP, 2},
      {172, EFI_IFR_END_OP, 2},
  };
  const std::vector<Opcode> ops = OpcodesOf(forms);
  ASSERT_EQ(ops.size(), std::size(expected));
  for (std::size_t i = 0; i < ops.size(); i++) {
    SCOPED_TRACE(expected[i].offset);
    EXPECT_EQ(ops[i].offset, expected[i].offset);
    EXPECT_EQ(ops[i].op, expected[i].op);
    EXPECT_EQ(forms[ops[i].offset + 1], expected[i].lengthByte);
  }
  // Form set: GUID, title 2, help 3, one class GUID (platform setup).
  EXPECT_EQ(std::memcmp(forms.data() + 6, &kFormSetGuid, 16), 0);
  EXPECT_EQ(Read16(forms.data() + 22), 2);
  EXPECT_EQ(Read16(forms.data() + 24), 3);
  EXPECT_EQ(forms[26], 1);
  EXPECT_EQ(std::memcmp(forms.data() + 27, &EFI_HII_PLATFORM_SETUP_FORMSET_GUID, 16), 0);
  // Default stores 0 and 1.
  EXPECT_EQ(Read16(forms.data() + 47), 0);
  EXPECT_EQ(Read16(forms.data() + 53), 1);
  // Variable store 1 of 36 bytes named MainFormState.
  EXPECT_EQ(Read16(forms.data() + 73), 1);
  EXPECT_EQ(Read16(forms.data() + 75), 36);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(forms.data() + 77)), "MainFormState");
  // String question 1: prompt 5, help 6, id 1, store 1 at offset 0, 1 to 16 characters.
  const Bytes question(forms.begin() + 99, forms.begin() + 113);
  EXPECT_EQ(question, (Bytes{5, 0, 6, 0, 1, 0, 1, 0, 0, 0, 0, 1, 16, 0}));
  // Label 1.
  EXPECT_EQ(std::memcmp(forms.data() + 117, &FORM_LABEL_GUID, 16), 0);
  EXPECT_EQ(forms[133], EFI_IFR_EXTEND_OP_LABEL);
  EXPECT_EQ(Read16(forms.data() + 134), 1);
  // Actions 3 and 4 with callbacks and no storage.
  EXPECT_EQ(Bytes(forms.begin() + 138, forms.begin() + 151), (Bytes{9, 0, 9, 0, 3, 0, 0, 0, 0xFF, 0xFF, 4, 0, 0}));
  EXPECT_EQ(Bytes(forms.begin() + 155, forms.begin() + 168), (Bytes{10, 0, 10, 0, 4, 0, 0, 0, 0xFF, 0xFF, 4, 0, 0}));
}

TEST_F(PlatformSettingsTest, StringsPackageHoldsTheTenTextsInEnglish) {
  BootAndStart();
  const Bytes strings = Package(EFI_HII_PACKAGE_STRINGS);
  ASSERT_EQ(strings.size(), 995u);
  EXPECT_EQ(Read32(strings.data() + 4), 52u);
  EXPECT_EQ(Read32(strings.data() + 8), 52u);
  EXPECT_EQ(Bytes(strings.begin() + 12, strings.begin() + 44), Bytes(32, 0));
  EXPECT_EQ(Read16(strings.data() + 44), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(strings.data() + 46)), "en-US");
  EXPECT_EQ(strings[994], EFI_HII_SIBT_END);
  const std::u16string texts[] = {
      u"English",
      u"ZEMA Platform Configuration",
      u"Change various ZEMA platform settings.",
      u"ZEMA Settings",
      u"Preferred Resolution at Next Boot",
      u"The preferred resolution of the Graphics Console at next boot. It might be unset, or even invalid (hence "
      u"ignored) wrt. the video RAM size.",
      u"Change Preferred Resolution for Next Boot",
      u"You can specify a new preference for the Graphics Console here. The list is filtered against the video "
      u"RAM size.",
      u"Commit Changes and Exit",
      u"Discard Changes and Exit",
  };
  for (std::size_t i = 0; i < std::size(texts); i++) {
    EXPECT_EQ(Text(static_cast<EFI_STRING_ID>(i + 1)), texts[i]) << "string " << i + 1;
  }
}

using ModeTexts = std::vector<std::pair<std::u16string, std::uint32_t>>;

TEST_F(PlatformSettingsTest, OutputInstalledAfterStartYieldsTheList) {
  BootAndStart();
  EXPECT_TRUE(Options().empty());
  InstallOutput({{800, 600}, {1024, 768}});
  EXPECT_EQ(Options(), (ModeTexts{{u"800x600", 0}, {u"1024x768", 1}}));
  // The one-of sits right behind the label, before the actions.
  const Bytes forms = Package(EFI_HII_PACKAGE_FORMS);
  const std::vector<Opcode> ops = OpcodesOf(forms);
  ASSERT_GT(ops.size(), 12u);
  EXPECT_EQ(ops[7].op, EFI_IFR_GUID_OP);
  ASSERT_EQ(ops[8].op, EFI_IFR_ONE_OF_OP);
  EXPECT_EQ(ops[8].length, 26);
  EXPECT_TRUE(ops[8].scope);
  const Bytes oneOf(ops[8].bytes + 2, ops[8].bytes + 26);
  EXPECT_EQ(oneOf, (Bytes{7, 0, 8, 0, 2, 0, 1, 0, 32, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ops[11].op, EFI_IFR_END_OP);
  EXPECT_EQ(ops[12].op, EFI_IFR_ACTION_OP);
}

// The registration key of the notification offers only outputs installed after it was made;
// its first run, at start, offers those that were there before, in handle order, so an output
// is found whenever it is installed.
TEST_F(PlatformSettingsTest, OutputPresentBeforeStartIsOffered) {
  Boot();
  StartPcd();
  GraphicsOutput& early = InstallOutput({{800, 600}, {1024, 768}});
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(Options(), (ModeTexts{{u"800x600", 0}, {u"1024x768", 1}}));
  EXPECT_EQ(early.QueryCount(), 2u);
  // Done: the event is closed, a later output is not looked at.
  GraphicsOutput& late = InstallOutput({{1280, 720}});
  EXPECT_EQ(late.QueryCount(), 0u);
  EXPECT_EQ(Options(), (ModeTexts{{u"800x600", 0}, {u"1024x768", 1}}));
}

TEST_F(PlatformSettingsTest, UnusableEarlierOutputsLeaveTheEventArmed) {
  Boot();
  StartPcd();
  InstallOutput({});
  GraphicsOutput& failing = AddOutput({{640, 480}, {800, 600}});
  failing.FailQueryMode(1);
  ASSERT_EQ(failing.Install(), EFI_SUCCESS);
  GraphicsOutput& usable = InstallOutput({{1920, 1080}});
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  // The third earlier output is the first that yields a list.
  EXPECT_EQ(Options(), (ModeTexts{{u"1920x1080", 0}}));
  EXPECT_GE(failing.QueryCount(), 2u);
  EXPECT_EQ(usable.QueryCount(), 1u);

  Shutdown();
  Boot();
  StartPcd();
  InstallOutput({});
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_TRUE(Options().empty());
  InstallOutput({{1024, 768}});
  EXPECT_EQ(Options(), (ModeTexts{{u"1024x768", 0}}));
}

// The first run cannot list the outputs already there (no pool for the handle buffer): the
// next run, on a later installation, offers them still.
TEST_F(PlatformSettingsTest, EarlierOutputsAreOfferedWhenTheFirstRunCannotListThem) {
  Boot();
  StartPcd();
  GraphicsOutput& early = InstallOutput({{800, 600}});
  for (int i = 0; i < 4; i++) {
    InstallOutput({});
  }
  machine->Pool().FailSize(5 * sizeof(EFI_HANDLE));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  machine->Pool().ClearInjection();
  EXPECT_TRUE(Options().empty());
  EXPECT_EQ(early.QueryCount(), 0u);
  InstallOutput({});  // itself of no use
  EXPECT_EQ(Options(), (ModeTexts{{u"800x600", 0}}));
}

struct OutputCase {
  const char* name;
  // Outputs installed, in order, after the driver started but before its notification runs;
  // `setup` configures the last one.
  std::vector<std::vector<GraphicsMode>> outputs;
  void (*setup)(GraphicsOutput&);
  ModeTexts expected;
};

const OutputCase kOutputCases[] = {
    {"NoModesThenThree",
     {{}, {{640, 480}, {800, 600}, {1024, 768}}},
     nullptr,
     {{u"640x480", 0}, {u"800x600", 1}, {u"1024x768", 2}}},
    {"DuplicateModesKept", {{{800, 600}, {800, 600}}}, nullptr, {{u"800x600", 0}, {u"800x600", 1}}},
    {"QueryFailsForModeTwoOfFive",
     {{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}},
     [](GraphicsOutput& output) { output.FailQueryMode(2); },
     {}},
    // MaxMode grows from 3 to 5 during the walk: only the three allocated entries are filled.
    {"MaxModeGrowsDuringTheWalk",
     {{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}},
     [](GraphicsOutput& output) {
       output.SetMaxMode(3);
       output.ChangeMaxModeAfter(1, 5);
     },
     {{u"1x1", 0}, {u"2x2", 1}, {u"3x3", 2}}},
    // MaxMode shrinks from 5 to 2: only the filled entries are offered.
    {"MaxModeShrinksDuringTheWalk",
     {{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}},
     [](GraphicsOutput& output) { output.ChangeMaxModeAfter(1, 2); },
     {{u"1x1", 0}, {u"2x2", 1}}},
};

class OutputLists : public PlatformSettingsTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputLists, ListIsExactlyWhatTheOutputReports) {
  BootAndStart();
  // The notification runs at TPL_CALLBACK: raised to that level, it waits until every output
  // is installed.
  const EFI_TPL old = machine->BootServices()->RaiseTPL(TPL_CALLBACK);
  for (const auto& modes : GetParam().outputs) {
    GraphicsOutput& output = AddOutput(modes);
    if (GetParam().setup != nullptr && &modes == &GetParam().outputs.back()) {
      GetParam().setup(output);
    }
    ASSERT_EQ(output.Install(), EFI_SUCCESS);
  }
  for (const auto& output : outputs) {
    EXPECT_EQ(output->QueryCount(), 0u);
  }
  machine->BootServices()->RestoreTPL(old);
  EXPECT_EQ(Options(), GetParam().expected);
  EXPECT_EQ(Package(EFI_HII_PACKAGE_FORMS).size(),
            GetParam().expected.empty() ? 174u : 174u + 26 + 10 * GetParam().expected.size() + 2);
  if (GetParam().expected.empty()) {
    // The event stays armed: a later good output builds the list.
    InstallOutput({{800, 600}});
    EXPECT_EQ(Options(), (ModeTexts{{u"800x600", 0}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputLists, ::testing::ValuesIn(kOutputCases), ByName);

TEST_F(PlatformSettingsTest, OutputsAfterTheFirstSuccessChangeNothing) {
  BootAndStart();
  GraphicsOutput& first = InstallOutput({{800, 600}});
  const std::uint32_t queries = first.QueryCount();
  GraphicsOutput& second = InstallOutput({{1024, 768}, {1280, 1024}});
  EXPECT_EQ(Options(), (ModeTexts{{u"800x600", 0}}));
  EXPECT_EQ(second.QueryCount(), 0u);
  EXPECT_EQ(first.QueryCount(), queries);
}

TEST_F(PlatformSettingsTest, FailedAppendOfTheOptionsAddsNoHalfQuestion) {
  BootAndStart();
  std::vector<GraphicsMode> many;
  for (std::uint32_t i = 0; i < 60; i++) {
    many.push_back({640 + i, 480});
  }
  // 60 options (600 bytes) do not fit the question buffer behind label and one-of (47 bytes of
  // 512): its growth to 512 + 600 + 512 bytes fails.
  machine->Pool().FailSize(512 + 600 + 512);
  InstallOutput(many);
  machine->Pool().ClearInjection();
  EXPECT_EQ(Package(EFI_HII_PACKAGE_FORMS).size(), 174u);
  // The output was abandoned, the event stays armed.
  InstallOutput({{800, 600}, {1024, 768}});
  EXPECT_EQ(Options(), (ModeTexts{{u"800x600", 0}, {u"1024x768", 1}}));
}

struct StateCase {
  const char* name;
  std::optional<Bytes> stored;
  std::vector<GraphicsMode> modes;  // empty: no output
  std::u16string text;
  std::uint32_t index;
};

const StateCase kStateCases[] = {
    {"MatchAtEntryThree",
     Bytes{0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0},
     {{640, 480}, {800, 600}, {1024, 600}, {1024, 768}},
     u"1024x768",
     3},
    {"FirstOfDuplicateModes",
     Bytes{0x20, 0x03, 0, 0, 0x58, 0x02, 0, 0},
     {{640, 480}, {800, 600}, {800, 600}},
     u"800x600",
     1},
    {"NoMatchingMode", Bytes{0x56, 0x05, 0, 0, 0x00, 0x03, 0, 0}, {{800, 600}, {1024, 768}}, u"1366x768", 0},
    {"ListNotBuiltYet", Bytes{0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0}, {}, u"1024x768", 0},
    {"NoVariable", std::nullopt, {{800, 600}}, u"Unset", 0},
    {"FourBytes", Bytes{0x00, 0x04, 0, 0}, {{1024, 0}}, u"Unset", 0},
    {"LongTextIsCut", Bytes(8, 0xFF), {}, u"4294967295x4294", 0},
};

class StoreImage : public PlatformSettingsTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StoreImage, ExtractConfigShowsTheStoredPreference) {
  Boot();
  if (GetParam().stored) {
    StoreVariable(*GetParam().stored);
  }
  BootAndStart();
  if (!GetParam().modes.empty()) {
    InstallOutput(GetParam().modes);
  }
  const FormState state = ExtractState();
  EXPECT_EQ(state.text, GetParam().text);
  EXPECT_EQ(state.index, GetParam().index);
  // Zero-filled behind the text.
  ASSERT_EQ(state.raw.size(), 36u);
  for (std::size_t i = 2 * state.text.size(); i < 32; i++) {
    EXPECT_EQ(state.raw[i], 0) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Preferences, StoreImage, ::testing::ValuesIn(kStateCases), ByName);

TEST_F(PlatformSettingsTest, ExtractConfigAnswersUnderTheDriversHeader) {
  BootAndStart();
  const std::u16string header = kStoreHeader;
  ASSERT_EQ(header.size(), 149u);
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  ASSERT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_SUCCESS);
  ASSERT_NE(results, nullptr);
  EXPECT_EQ(progress, nullptr);
  EXPECT_EQ(std::u16string(results).substr(0, header.size() + 32), header + u"&OFFSET=0&WIDTH=0000000000000024");
  machine->BootServices()->FreePool(results);

  // A header-only request: the whole store, Progress at the request's end.
  results = nullptr;
  ASSERT_EQ(access->ExtractConfig(access, header.c_str(), &progress, &results), EFI_SUCCESS);
  ASSERT_NE(results, nullptr);
  EXPECT_EQ(progress, header.c_str() + header.size());
  machine->BootServices()->FreePool(results);

  // Another store.
  const std::u16string other =
      u"GUID=1cc53572800cab4c87ac3b084a6304b1&NAME=004f&PATH=01041400dfc5dcd907405e4390988970935504b27fff0400";
  results = nullptr;
  EXPECT_EQ(access->ExtractConfig(access, other.c_str(), &progress, &results), EFI_NOT_FOUND);
  EXPECT_EQ(progress, other.c_str());
  EXPECT_EQ(results, nullptr);

  EXPECT_EQ(access->ExtractConfig(access, nullptr, nullptr, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->ExtractConfig(access, nullptr, &progress, nullptr), EFI_INVALID_PARAMETER);
}

// A request naming its own blocks is answered as asked, and a block the store does not hold
// leaves Progress where the router stopped, not at the start.
TEST_F(PlatformSettingsTest, ExtractConfigAnswersTheBlocksARequestNames) {
  Boot();
  StoreVariable({0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0});
  BootAndStart();
  InstallOutput({{800, 600}, {1024, 768}});
  const std::u16string header = kStoreHeader;
  const std::u16string index = header + u"&OFFSET=20&WIDTH=4";
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  ASSERT_EQ(access->ExtractConfig(access, index.c_str(), &progress, &results), EFI_SUCCESS);
  ASSERT_NE(results, nullptr);
  EXPECT_EQ(std::u16string(results), index + u"&VALUE=00000001");
  EXPECT_EQ(progress, index.c_str() + index.size());
  machine->BootServices()->FreePool(results);

  const std::u16string beyond = index + u"&OFFSET=22&WIDTH=4";
  results = nullptr;
  EXPECT_EQ(access->ExtractConfig(access, beyond.c_str(), &progress, &results), EFI_DEVICE_ERROR);
  EXPECT_EQ(progress, beyond.c_str() + index.size());
  EXPECT_EQ(results, nullptr);
}

TEST_F(PlatformSettingsTest, RouteConfigStoresOnlyAnOfferedMode) {
  BootAndStart();
  EFI_STRING progress = nullptr;
  std::u16string configuration;
  // No list yet: every store is refused.
  EXPECT_EQ(RouteIndex(0, &progress, &configuration), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, configuration.c_str());
  EXPECT_FALSE(StoredVariable());

  InstallOutput({{800, 600}, {1024, 768}});
  EXPECT_EQ(RouteIndex(2, &progress, &configuration), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, configuration.c_str());
  EXPECT_FALSE(StoredVariable());

  ASSERT_EQ(RouteIndex(1, &progress, &configuration), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(StoredVariable(&attributes), (Bytes{0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0}));
  EXPECT_EQ(attributes, 7u);
  // Handed to the PCD service only at the next boot.
  EXPECT_EQ(pcd->Get32(40), 800u);
  EXPECT_FALSE(pcd->GetBool(49));

  // The variable service's refusal comes back unchanged, with Progress at the start.
  machine->Variables().FailNextSet(EFI_DEVICE_ERROR);
  EXPECT_EQ(RouteIndex(0, &progress, &configuration), EFI_DEVICE_ERROR);
  EXPECT_EQ(progress, configuration.c_str());
  EXPECT_EQ(StoredVariable(), (Bytes{0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0}));

  const std::u16string other = u"GUID=1cc53572800cab4c87ac3b084a6304b1&NAME=004f&PATH=00&OFFSET=20&WIDTH=4&VALUE=0";
  EXPECT_EQ(access->RouteConfig(access, other.c_str(), &progress), EFI_NOT_FOUND);
  EXPECT_EQ(progress, other.c_str());
  EXPECT_EQ(access->RouteConfig(access, nullptr, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->RouteConfig(access, configuration.c_str(), nullptr), EFI_INVALID_PARAMETER);
}

// Each case with a request to write and with none: a null ActionRequest is refused only where
// the answer would be written there.
TEST_F(PlatformSettingsTest, CallbackAsksTheBrowserToLeave) {
  BootAndStart();
  struct Case {
    EFI_BROWSER_ACTION action;
    EFI_QUESTION_ID question;
    EFI_STATUS status;
    EFI_BROWSER_ACTION_REQUEST request;
  };
  constexpr EFI_BROWSER_ACTION_REQUEST kUntouched = 0x77;
  const Case cases[] = {
      {EFI_BROWSER_ACTION_CHANGED, 3, EFI_SUCCESS, EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT},
      {EFI_BROWSER_ACTION_CHANGED, 4, EFI_SUCCESS, EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT},
      {EFI_BROWSER_ACTION_CHANGED, 2, EFI_SUCCESS, kUntouched},
      {EFI_BROWSER_ACTION_CHANGING, 3, EFI_UNSUPPORTED, kUntouched},
      {EFI_BROWSER_ACTION_FORM_OPEN, 3, EFI_UNSUPPORTED, kUntouched},
      {EFI_BROWSER_ACTION_RETRIEVE, 4, EFI_UNSUPPORTED, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "action " << c.action << " question " << c.question);
    EFI_BROWSER_ACTION_REQUEST request = kUntouched;
    EFI_IFR_TYPE_VALUE value = {};
    EXPECT_EQ(access->Callback(access, c.action, c.question, EFI_IFR_TYPE_ACTION, &value, &request), c.status);
    EXPECT_EQ(request, c.request);
    const EFI_STATUS withoutRequest = c.request != kUntouched ? EFI_INVALID_PARAMETER : c.status;
    EXPECT_EQ(access->Callback(access, c.action, c.question, EFI_IFR_TYPE_ACTION, &value, nullptr), withoutRequest)
        << "without ActionRequest";
  }
}

}  // namespace
}  // namespace zema::testing
