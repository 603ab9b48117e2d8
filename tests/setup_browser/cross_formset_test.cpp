// References into another formset: a hub formset whose reference (without a question id) names
// the test formset, registered by two drivers whose handles have device paths of their own.
#include <gtest/gtest.h>

#include "emulator/core/device_path_services.h"
#include "tests/common/named_case.h"
#include "tests/setup_browser/test_formset.h"

namespace zema::testing {
namespace {

using zema::testing::PrintTo;

inline constexpr EFI_GUID kHubGuid =
    EFI_GUID_INIT(0x5E7B0A11, 0x0003, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03);
inline constexpr EFI_GUID kUnregistered =
    EFI_GUID_INIT(0x5E7B0A11, 0x0004, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04);
constexpr EFI_QUESTION_ID kHubFlag = 20;
constexpr std::uint16_t kPathString = 7;

// The reference's layout: REF3 carries a formset, REF4 also the string of a device-path text.
struct RefFields {
  EFI_FORM_ID form = 0;
  EFI_QUESTION_ID question = 0;
  EFI_GUID formSet{};
  bool devicePath = false;
};

// Form "Hub": a subtitle, checkbox Flag (callback, store "Hub" offset 0), the reference "Go".
Bytes HubList(const RefFields& ref, const std::u16string& pathText) {
  Bytes refBody = Cat({Question(5, 0, 0, 0, 0), Le(ref.form, 2), Le(ref.question, 2), GuidBytes(ref.formSet)});
  if (ref.devicePath) refBody = Cat({refBody, Le(kPathString, 2)});
  const Bytes body = Cat({
      Op(EFI_IFR_FORM_SET_OP, Cat({GuidBytes(kHubGuid), Le(1, 2), Le(6, 2), Le(0, 1)}), true),
      Op(EFI_IFR_VARSTORE_OP, Cat({GuidBytes(kStoreGuid), Le(1, 2), Le(8, 2), Bytes{'H', 'u', 'b', 0}})),
      Op(EFI_IFR_FORM_OP, Cat({Le(1, 2), Le(2, 2)}), true),
      Op(EFI_IFR_SUBTITLE_OP, Cat({Le(3, 2), Le(0, 2), Le(0, 1)})),
      Op(EFI_IFR_CHECKBOX_OP, Cat({Question(4, kHubFlag, 1, 0, EFI_IFR_FLAG_CALLBACK), Le(0, 1)})),
      Op(EFI_IFR_REF_OP, refBody),
      End(),
      End(),
  });
  return PackageList(kListGuid, {FormsPackage(body), StringPackage("en-US", {u"Hub Setup", u"Hub", u"Links", u"Flag",
                                                                             u"Go", u"Help", pathText})});
}

// A PCI node and the end node.
Bytes PciPath(std::uint8_t device) {
  return {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, device, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
}

class CrossFormSetTest : public HiiTest {
 protected:
  struct Party {
    TestDriver driver;
    Bytes path;
    EFI_HANDLE handle = nullptr;
  };

  void SetUp() override {
    for (Party* party : {&hub, &a, &b}) {
      ASSERT_EQ(machine.Protocols().Install(&party->handle, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &party->driver.api),
                EFI_SUCCESS);
      ASSERT_EQ(machine.Protocols().Install(&party->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, party->path.data()),
                EFI_SUCCESS);
    }
    // Both drivers register the test formset; a's list comes first in the database.
    ASSERT_NE(Register(TestPackageList(), a.handle), nullptr);
    ASSERT_NE(Register(TestPackageList(), b.handle), nullptr);
  }
  void TearDown() override {
    browser.Exit();
    HiiTest::TearDown();
  }
  std::u16string PathOf(const Party& party) const {
    return DevicePathText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(party.path.data())).value_or(u"?");
  }
  void OpenHub(const RefFields& ref, const std::u16string& pathText = u"") {
    ASSERT_NE(Register(HubList(ref, pathText), hub.handle), nullptr);
    ASSERT_EQ(browser.OpenFormSet(kHubGuid), EFI_SUCCESS) << browser.LastError();
    ASSERT_EQ(browser.Select(u"Go"), EFI_SUCCESS) << browser.ScreenText();
  }
  static bool Extracted(const Party& party) {
    return !party.driver.log.empty() && party.driver.log.front().starts_with("ExtractConfig");
  }

  Party hub{TestDriver{hii}, PciPath(3)};
  Party a{TestDriver{hii}, PciPath(1)};
  Party b{TestDriver{hii}, PciPath(2)};
  BrowserCore browser{machine, hii};
};

// Which list a reference opens, on which form and question; what it refuses, leaving the user
// where the reference was.
struct FollowCase {
  const char* name;
  RefFields ref;
  int path;  // the device-path text: 0 none, 1 a's, 2 b's, 3 a path no handle has
  EFI_STATUS expected;
  int opened;  // 1 a, 2 b
  std::u16string formTitle;
  EFI_QUESTION_ID selected;
  std::string error;
};

class FollowTest : public CrossFormSetTest, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(FollowTest, PressFollowsTheReferenceAndBackReturns) {
  const FollowCase& c = GetParam();
  const std::u16string texts[] = {u"", PathOf(a), PathOf(b), u"VenHw(no-such-handle)"};
  OpenHub(c.ref, texts[c.path]);
  EXPECT_EQ(browser.SelectedId(), 0) << "the reference has no question id";
  EXPECT_NE(browser.ScreenText().find("> Go\n"), std::string::npos) << browser.ScreenText();
  hub.driver.log.clear();

  const EFI_STATUS status = browser.Press();
  ASSERT_EQ(status, c.expected) << browser.LastError();
  if (EFI_ERROR(status)) {
    EXPECT_NE(browser.LastError().find(c.error), std::string::npos) << browser.LastError();
    EXPECT_EQ(browser.FormSetDepth(), 1u);
    EXPECT_EQ(browser.FormTitle(), u"Hub");
    EXPECT_TRUE(hub.driver.log.empty()) << "the hub's form was not left";
    EXPECT_TRUE(a.driver.log.empty() && b.driver.log.empty());
    return;
  }
  const Party& opened = c.opened == 1 ? a : b;
  const Party& other = c.opened == 1 ? b : a;
  EXPECT_EQ(browser.FormSetDepth(), 2u);
  EXPECT_EQ(browser.FormTitle(), c.formTitle);
  EXPECT_EQ(browser.FormSetTitle(), u"Test Setup");
  EXPECT_EQ(browser.SelectedId(), c.selected);
  EXPECT_TRUE(Extracted(opened)) << "the formset is opened as any";
  EXPECT_TRUE(other.driver.log.empty());
  EXPECT_EQ(hub.driver.log, (std::vector<std::string>{"FORM_CLOSE 20 type 4"}));

  // Back on the first form of the formset entered returns to the hub's form: opened again.
  if (c.ref.form == 0) {
    ASSERT_EQ(browser.Back(), EFI_SUCCESS) << browser.LastError();
  } else {
    browser.LeaveFormSet();
  }
  EXPECT_EQ(browser.FormSetDepth(), 1u);
  EXPECT_EQ(browser.FormTitle(), u"Hub");
  EXPECT_EQ(opened.driver.log.back().rfind("FORM_CLOSE", 0), 0u);
  EXPECT_EQ(hub.driver.log,
            (std::vector<std::string>{"FORM_CLOSE 20 type 4", "FORM_OPEN 20 type 4", "RETRIEVE 20 type 4"}));
  EXPECT_NE(browser.ScreenText().find("> Go\n"), std::string::npos) << "the line left from stays selected";
  EXPECT_EQ(browser.Back(), EFI_NOT_FOUND) << "nothing below the hub";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FollowTest,
    ::testing::Values(
        FollowCase{"Ref3OpensTheFirstListCarryingIt", {0, 0, kFormSetGuid, false}, 0, EFI_SUCCESS, 1, u"Main", 0, ""},
        FollowCase{"Ref4PicksTheListOfItsDevicePath", {0, 0, kFormSetGuid, true}, 2, EFI_SUCCESS, 2, u"Main", 0, ""},
        FollowCase{"Ref4PathOfTheFirstList", {0, 0, kFormSetGuid, true}, 1, EFI_SUCCESS, 1, u"Main", 0, ""},
        FollowCase{"Ref4UnknownPathTakesAnyList", {0, 0, kFormSetGuid, true}, 3, EFI_SUCCESS, 1, u"Main", 0, ""},
        FollowCase{"Ref3OnAFormAndQuestion",
                   {2, kVerbose, kFormSetGuid, false},
                   0,
                   EFI_SUCCESS,
                   1,
                   u"Detail Form",
                   kVerbose,
                   ""},
        FollowCase{"ZeroGuidNamesNothing", {0, 0, EFI_GUID{}, true}, 1, EFI_NOT_FOUND, 0, u"", 0, "names no formset"},
        FollowCase{"UnregisteredFormSet",
                   {0, 0, kUnregistered, false},
                   0,
                   EFI_NOT_FOUND,
                   0,
                   u"",
                   0,
                   "no registered package list carries formset"},
        FollowCase{
            "FormTheFormSetLacks", {9, 0, kFormSetGuid, false}, 0, EFI_NOT_FOUND, 0, u"", 0, "form 9, which formset"}),
    ByName);

// The hub's uncommitted value waits below the formset entered, which serves its own stores only;
// back in the hub it is as it was, and what was not saved in the formset left is dropped.
TEST_F(CrossFormSetTest, EachFormSetKeepsItsOwnUncommittedValues) {
  OpenHub({0, 0, kFormSetGuid, false});
  ASSERT_EQ(browser.SelectId(kHubFlag), EFI_SUCCESS);
  ASSERT_EQ(browser.SetValue(0), EFI_SUCCESS) << browser.LastError();
  ASSERT_EQ(browser.Select(u"Go"), EFI_SUCCESS);
  ASSERT_EQ(browser.Press(), EFI_SUCCESS) << browser.LastError();
  EXPECT_FALSE(browser.Changed()) << "the formset entered has no change of its own";
  EXPECT_FALSE(hii.Browser().StoreValues(kStoreGuid, u"Hub").has_value());
  ASSERT_EQ(browser.SelectId(kCount), EFI_SUCCESS);
  ASSERT_EQ(browser.SetValue(7), EFI_SUCCESS) << browser.LastError();
  ASSERT_EQ(browser.Back(), EFI_SUCCESS);

  EXPECT_TRUE(browser.Changed());
  EXPECT_EQ(browser.QuestionValue(kHubFlag), 0u);
  ASSERT_TRUE(hii.Browser().StoreValues(kStoreGuid, u"Hub").has_value());
  EXPECT_EQ(hii.Browser().StoreValues(kStoreGuid, u"Hub")->at(0), 0);
  EXPECT_FALSE(hii.Browser().StoreValues(kStoreGuid, u"Cfg").has_value());
  EXPECT_EQ(a.driver.stored[1], 5) << "the change left unsaved was not routed";
  ASSERT_EQ(browser.Submit(), EFI_SUCCESS) << browser.LastError();
  EXPECT_EQ(hub.driver.stored[0], 0) << "routed to the hub's driver";
  EXPECT_EQ(a.driver.stored[0], 1);
}

// The driver of the formset entered asks to leave (exit, or save and exit), or the browser is
// left altogether: the hub's form comes back, or nothing is open.
TEST_F(CrossFormSetTest, ExitRequestsReturnAndExitLeavesEverything) {
  struct Case {
    EFI_BROWSER_ACTION_REQUEST request;
    std::uint8_t stored;  // a's Count afterwards
  };
  OpenHub({0, 0, kFormSetGuid, false});
  for (const Case& c :
       {Case{EFI_BROWSER_ACTION_REQUEST_EXIT, 5}, Case{EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT, 9}}) {
    SCOPED_TRACE(::testing::Message() << "request " << c.request);
    a.driver.applyRequest = c.request;
    ASSERT_EQ(browser.Select(u"Go"), EFI_SUCCESS);
    ASSERT_EQ(browser.Press(), EFI_SUCCESS) << browser.LastError();
    ASSERT_EQ(browser.SelectId(kCount), EFI_SUCCESS);
    ASSERT_EQ(browser.SetValue(9), EFI_SUCCESS);
    ASSERT_EQ(browser.SelectId(kApply), EFI_SUCCESS);
    ASSERT_EQ(browser.Press(), EFI_SUCCESS) << browser.LastError();
    EXPECT_EQ(browser.FormSetDepth(), 1u);
    EXPECT_EQ(browser.FormTitle(), u"Hub");
    EXPECT_EQ(a.driver.stored[1], c.stored);
  }
  ASSERT_EQ(browser.Select(u"Go"), EFI_SUCCESS);
  ASSERT_EQ(browser.Press(), EFI_SUCCESS);
  hub.driver.log.clear();
  browser.Exit();
  EXPECT_FALSE(browser.IsOpen());
  EXPECT_EQ(browser.FormSetDepth(), 0u);
  EXPECT_EQ(a.driver.log.back(), "FORM_CLOSE 4 type 10");
  EXPECT_TRUE(hub.driver.log.empty()) << "the hub's form was closed when it was left";
  EXPECT_FALSE(hii.Browser().StoreValues(kStoreGuid, u"Hub").has_value());
  EXPECT_FALSE(hii.Browser().StoreValues(kStoreGuid, u"Cfg").has_value());
}

// Lines are selected by their place: questions and references; not a subtitle.
TEST_F(CrossFormSetTest, LinesAreSelectedByPlace) {
  OpenHub({0, 0, kFormSetGuid, false});
  const std::vector<ShownLine> lines = browser.Screen();
  ASSERT_EQ(lines.size(), 3u);
  const bool selectable[] = {false, true, true};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].selectable, selectable[i]) << i;
    EXPECT_EQ(browser.SelectLine(i), selectable[i] ? EFI_SUCCESS : EFI_NOT_FOUND) << i;
    if (selectable[i]) EXPECT_EQ(browser.SelectedLine(), i);
  }
  EXPECT_EQ(browser.SelectLine(3), EFI_NOT_FOUND);
  ASSERT_EQ(browser.SelectLine(1), EFI_SUCCESS);
  EXPECT_EQ(browser.SelectedId(), kHubFlag);
  EXPECT_EQ(browser.SelectLine(0), EFI_NOT_FOUND);
  EXPECT_EQ(browser.SelectedLine(), 1u) << "a refused selection keeps the one before";
}

}  // namespace
}  // namespace zema::testing
