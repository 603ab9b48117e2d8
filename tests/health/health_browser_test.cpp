// The real manager image driven through the setup browser core: the configuration hand-over to
// a driver's own form and back, the actions of the list's lines pressed, driver and controller names
// through either component-name protocol, and the French platform language.
#include "emulator/hii/browser_core.h"
#include "tests/common/named_case.h"
#include "tests/health/health_fixture.h"
#include "tests/health/health_lists.h"

namespace {

using zema::testing::PrintTo;

using Driver = zema::DriverHealthDriver;

constexpr EFI_GUID kDiskFormSet =
    EFI_GUID_INIT(0xD15C0F0F, 0x2222, 0x4333, 0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77);

class HealthBrowserTest : public HealthImageTest {
 protected:
  // Leaving the browser closes the open form, which discards the manager's table.
  void TearDown() override {
    if (browser) browser->Exit();
    browser.reset();
    HealthImageTest::TearDown();
  }
  zema::BrowserCore& Browser(const char* language = "en-US") {
    browser = std::make_unique<zema::BrowserCore>(machine, hii, language);
    return *browser;
  }
  std::unique_ptr<zema::BrowserCore> browser;
};

// The driver needs configuration: each view of the manager shows the line as a reference into
// the driver's formset; the browser follows it there, Save makes the driver healthy and asks to
// leave, and the manager's form, opened again, reads the line anew.
struct HandOverCase {
  const char* name;
  EFI_GUID managerFormSet;
  bool listedAfter;  // the configuration-only view drops the healthy line
};

class HealthHandOverTest : public HealthBrowserTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HealthHandOverTest, ConfigurationRequiredHandsOverToTheDriversForm) {
  const HandOverCase& c = GetParam();
  Driver& disk = AddDriver(u"Disk Driver");
  disk.SetDriverStatus(EfiDriverHealthStatusFailed);
  const EFI_HANDLE controller = disk.AddController(1);
  disk.SetControllerName(controller, u"Disk 0");
  const EFI_HII_HANDLE forms =
      disk.RegisterForms(kDiskFormSet, Driver::ConfigFormPackages(kDiskFormSet, u"Disk Setup"));
  ASSERT_NE(forms, nullptr);
  disk.SetStatus(controller, nullptr, EfiDriverHealthStatusConfigurationRequired, {{list, 3}}, forms);

  zema::BrowserCore& b = Browser();
  ASSERT_EQ(b.OpenFormSet(c.managerFormSet), EFI_SUCCESS) << b.LastError();
  const std::vector<Line> lines = Lines(c.managerFormSet);
  ASSERT_EQ(lines.size(), 1u);
  const Line& ref = lines[0];
  EXPECT_EQ(ref.opcode, EFI_IFR_REF_OP);
  EXPECT_EQ(ref.question, 0);
  EXPECT_EQ(ref.bytes.size(), sizeof(EFI_IFR_REF4));
  EXPECT_EQ(ref.prompt, u"Disk Driver    Disk 0");
  EXPECT_EQ(ref.help, u"Configuration Required.\r\n\r\nList all the Driver Health instances to manage");
  EXPECT_EQ(zema::GuidText(RefFormSet(ref)), zema::GuidText(kDiskFormSet));
  EXPECT_EQ(RefPathText(ref), PathText(disk.FormHandle()));
  const EFI_GUID otherView = zema::SameGuid(c.managerFormSet, HEALTH_LIST_FORMSET_GUID) ? HEALTH_CONFIG_FORMSET_GUID
                                                                                        : HEALTH_LIST_FORMSET_GUID;
  EXPECT_TRUE(Lines(otherView).empty()) << "only the form opened was built";

  // The line is selected by its prompt and followed into the driver's own formset.
  ASSERT_EQ(b.Select(ref.prompt), EFI_SUCCESS) << b.ScreenText();
  ASSERT_EQ(b.Press(), EFI_SUCCESS) << b.LastError();
  EXPECT_EQ(b.FormSetDepth(), 2u);
  EXPECT_EQ(b.FormTitle(), u"Disk Setup");
  ASSERT_EQ(b.Select(u"Save"), EFI_SUCCESS);
  ASSERT_EQ(b.Press(), EFI_SUCCESS) << b.LastError();
  EXPECT_EQ(disk.Saves(), 1u);

  // The driver asked to leave: back on the manager's form, rebuilt at its FORM_OPEN.
  ASSERT_TRUE(b.IsOpen());
  EXPECT_EQ(b.FormSetDepth(), 1u);
  const std::vector<Line> after = Lines(c.managerFormSet);
  const auto line =
      std::find_if(after.begin(), after.end(), [](const Line& l) { return l.prompt == u"Disk Driver    Disk 0"; });
  ASSERT_EQ(line != after.end(), c.listedAfter) << b.ScreenText();
  if (c.listedAfter) {
    EXPECT_EQ(line->opcode, EFI_IFR_TEXT_OP);
    EXPECT_EQ(line->help, u"Healthy.\r\n");
    EXPECT_NE(b.ScreenText().find("  Disk Driver    Disk 0\n"), std::string::npos) << b.ScreenText();
  }
  EXPECT_EQ(b.Select(u"Disk Driver    Disk 0"), EFI_NOT_FOUND) << "no longer a reference";
}

INSTANTIATE_TEST_SUITE_P(Views, HealthHandOverTest,
                         ::testing::Values(HandOverCase{"ConfigurationOnly", HEALTH_CONFIG_FORMSET_GUID, false},
                                           HandOverCase{"FullList", HEALTH_LIST_FORMSET_GUID, true}),
                         zema::testing::ByName);

// A reference that names no formset (the driver's forms carry none of the driver-health class)
// is refused with a message; the manager's form stays.
TEST_F(HealthBrowserTest, AReferenceNamingNoFormSetIsRefused) {
  Driver& raid = AddDriver(u"Raid");
  raid.SetDriverStatus(EfiDriverHealthStatusConfigurationRequired);
  const EFI_HANDLE controller = raid.AddController(4);
  const EFI_HII_HANDLE forms = raid.RegisterForms(
      kDiskFormSet,
      {zema::testing::Forms(zema::testing::FormSetOp(zema::testing::kFormSetA, 1, {zema::testing::kOtherClass}))});
  ASSERT_NE(forms, nullptr);
  raid.SetStatus(controller, nullptr, EfiDriverHealthStatusConfigurationRequired, {}, forms);
  zema::BrowserCore& b = Browser();
  ASSERT_EQ(b.OpenFormSet(HEALTH_CONFIG_FORMSET_GUID), EFI_SUCCESS) << b.LastError();
  ASSERT_EQ(b.SelectLine(0), EFI_SUCCESS) << b.ScreenText();
  EXPECT_EQ(b.Press(), EFI_NOT_FOUND);
  EXPECT_NE(b.LastError().find("names no formset"), std::string::npos) << b.LastError();
  EXPECT_EQ(b.FormSetDepth(), 1u);
  EXPECT_EQ(b.SelectedLine(), 0u);
}

// What the reference carries when the driver's forms can or cannot be read.
struct RefCase {
  const char* name;
  bool registerForms;
  std::vector<zema::Bytes> packages;
  EFI_GUID formSet;
  std::size_t length;
};

// Another driver's forms of the driver-health class are registered before the manager's, so
// a search of every list instead of the record's own would find them first.
class HealthRefTest : public HealthBrowserTest, public ::testing::WithParamInterface<RefCase> {
 protected:
  void BeforeManagerStarts() override {
    using namespace zema::testing;
    const Bytes early = List({Forms(FormSetOp(kEarlyFormSet, 1, {EFI_HII_DRIVER_HEALTH_FORMSET_GUID}))});
    EFI_HII_HANDLE handle = nullptr;
    ASSERT_EQ(hii.Database().NewPackageList(reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(early.data()), nullptr,
                                            &handle),
              EFI_SUCCESS)
        << hii.Database().LastError();
  }
  static constexpr EFI_GUID kEarlyFormSet = EFI_GUID_INIT(0xEA000002, 0x2222, 0x4222, 0x82, 2, 2, 2, 2, 2, 2, 2);
};

TEST_P(HealthRefTest, ReferenceNamesTheDriversFormSet) {
  Driver& driver = AddDriver(u"Raid");
  driver.SetDriverStatus(EfiDriverHealthStatusConfigurationRequired);
  const EFI_HANDLE controller = driver.AddController(4);
  EFI_HII_HANDLE forms = nullptr;
  if (GetParam().registerForms) {
    forms = driver.RegisterForms(kDiskFormSet, GetParam().packages);
    ASSERT_NE(forms, nullptr) << hii.Database().LastError();
  }
  driver.SetStatus(controller, nullptr, EfiDriverHealthStatusConfigurationRequired, {}, forms);
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_OPEN, HEALTH_CONFIG_QUESTION), EFI_SUCCESS);
  const std::vector<Line> lines = Lines(HEALTH_CONFIG_FORMSET_GUID);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].opcode, EFI_IFR_REF_OP);
  EXPECT_EQ(lines[0].bytes.size(), GetParam().length);
  EXPECT_EQ(zema::GuidText(RefFormSet(lines[0])), zema::GuidText(GetParam().formSet));
  Call(EFI_BROWSER_ACTION_FORM_CLOSE, HEALTH_CONFIG_QUESTION);
}

using namespace zema::testing;
INSTANTIATE_TEST_SUITE_P(
    Cases, HealthRefTest,
    ::testing::Values(RefCase{"ClassFormSet", true, Driver::ConfigFormPackages(kFormSetB, u"B"), kFormSetB,
                              sizeof(EFI_IFR_REF4)},
                      // Flags 3 announce three class GUIDs where the opcode holds one; the bytes behind it
                      // spell the driver-health class and must not be taken for a second one.
                      RefCase{"ClassCountCappedByTheOpcodeLength",
                              true,
                              {Forms(Cat({FormSetOp(kFormSetA, 3, {kOtherClass}), ClassGuidShapedOp(),
                                          FormSetOp(kFormSetB, 1, {EFI_HII_DRIVER_HEALTH_FORMSET_GUID})}))},
                              kFormSetB,
                              sizeof(EFI_IFR_REF4)},
                      RefCase{"NoFormSetOfTheClass",
                              true,
                              {Forms(FormSetOp(kFormSetA, 1, {kOtherClass}))},
                              EFI_GUID{},
                              sizeof(EFI_IFR_REF4)},
                      // No package list: no driver handle, so no device-path text and the shorter layout.
                      RefCase{"NoFormsAtAll", false, {}, EFI_GUID{}, sizeof(EFI_IFR_REF3)}),
    zema::testing::ByName);

// The action of each line, pressed in the browser. The browser core reads a formset's forms
// when it opens it, while the manager fills its list at FORM_OPEN; a first build before the
// browser opens gives it the lines to press (the second build, at its FORM_OPEN, lists the same
// records in the same order).
struct PressCase {
  const char* name;
  EFI_DRIVER_HEALTH_STATUS status;
  bool controllerGone;  // its disconnect then fails
  std::size_t repairs;
  std::size_t connects;
  bool reset;
  std::u16string helpAfter;
};

class HealthPressTest : public HealthBrowserTest, public ::testing::WithParamInterface<PressCase> {};

TEST_P(HealthPressTest, PressRunsTheLinesAction) {
  const PressCase& c = GetParam();
  Driver& nic = AddDriver(u"Nic");
  nic.SetDriverStatus(EfiDriverHealthStatusFailed);
  const EFI_HANDLE controller = nic.AddController(7);
  const EFI_HANDLE child = nic.AddController(8);
  nic.SetControllerName(controller, u"Port");
  nic.SetStatus(controller, nullptr, EfiDriverHealthStatusHealthy);
  nic.SetStatus(controller, child, c.status);
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_OPEN, HEALTH_LIST_QUESTION), EFI_SUCCESS);
  zema::BrowserCore& b = Browser();
  ASSERT_EQ(b.OpenFormSet(HEALTH_LIST_FORMSET_GUID), EFI_SUCCESS) << b.LastError();
  const EFI_QUESTION_ID question = ACTION_QUESTION_BASE + 1;  // the child's record
  ASSERT_EQ(b.SelectId(question), EFI_SUCCESS) << b.ScreenText();
  if (c.controllerGone) {
    nic.RemoveController(child);
    nic.RemoveController(controller);
  }
  const std::size_t connects = machine.CallCount("ConnectController");
  const bool reset = machine.RunGuarded([&] { EXPECT_EQ(b.Press(), EFI_SUCCESS) << b.LastError(); });
  EXPECT_EQ(reset, c.reset);
  ASSERT_EQ(machine.Resets().size(), c.reset ? 1u : 0u);
  if (c.reset) {
    EXPECT_EQ(LastArguments("ResetSystem"), WarmReset());
  }
  EXPECT_EQ(nic.Repairs().size(), c.repairs);
  if (c.repairs != 0) {
    EXPECT_EQ(nic.Repairs()[0], std::make_pair(controller, child));
  }
  EXPECT_EQ(machine.CallCount("ConnectController") - connects, c.connects);
  if (c.connects != 0) {
    EXPECT_EQ(LastArguments("ConnectController"), Connect(controller));
  }
  if (!c.reset) {
    const std::vector<Line> lines = Lines(HEALTH_LIST_FORMSET_GUID);
    ASSERT_EQ(lines.size(), 2u) << "rebuilt after the action";
    EXPECT_EQ(lines[1].help, c.helpAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HealthPressTest,
    ::testing::Values(PressCase{"Repair", EfiDriverHealthStatusRepairRequired, false, 1, 0, false, u"Healthy.\r\n"},
                      PressCase{"Reboot", EfiDriverHealthStatusRebootRequired, false, 0, 0, true, u""},
                      PressCase{"Reconnect", EfiDriverHealthStatusReconnectRequired, false, 0, 1, false,
                                u"Reconnect Required.\r\n"},
                      PressCase{"ReconnectWhoseDisconnectFailsResetsWarm", EfiDriverHealthStatusReconnectRequired, true,
                                0, 0, true, u""}),
    zema::testing::ByName);

// Names through version 2 (PlatformLang) or version 1 (Lang, ISO 639-2), else device paths;
// for a child record, the child's own name, else the child's device path.
enum class Child { None, Named, Unnamed };

struct NameCase {
  const char* name;
  Driver::Names names;
  const char* platformLang;  // null: not set
  const char* lang;
  Child child;            // the record under test: the controller's, or that of a child of it
  std::u16string prompt;  // "{path}": the device-path text of the record's child, else its controller
};

class HealthNameTest : public HealthImageTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(HealthNameTest, LineNamesDriverAndController) {
  const NameCase& c = GetParam();
  if (c.platformLang != nullptr) SetGlobal(u"PlatformLang", c.platformLang);
  if (c.lang != nullptr) SetGlobal(u"Lang", c.lang);
  Driver& d = AddDriver(u"Net Driver", c.names);
  d.SetDriverName("fr-FR", u"Pilote réseau");
  d.SetDriverStatus(EfiDriverHealthStatusFailed);
  const EFI_HANDLE controller = d.AddController(3);
  d.SetControllerName(controller, "en-US", u"Port 0");
  d.SetControllerName(controller, "fr-FR", u"Port zéro");
  d.SetStatus(controller, nullptr, EfiDriverHealthStatusFailed);
  EFI_HANDLE child = nullptr;
  if (c.child != Child::None) {
    child = d.AddController(4);
    d.SetStatus(controller, child, EfiDriverHealthStatusFailed);
  }
  if (c.child == Child::Named) {
    d.SetChildName(controller, child, "en-US", u"Lun 1");
    d.SetChildName(controller, child, "fr-FR", u"Unité 1");
  }
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_OPEN, HEALTH_LIST_QUESTION), EFI_SUCCESS);
  const std::vector<Line> lines = Lines(HEALTH_LIST_FORMSET_GUID);
  ASSERT_EQ(lines.size(), child != nullptr ? 2u : 1u);
  std::u16string expected = c.prompt;
  if (const std::size_t at = expected.find(u"{path}"); at != std::u16string::npos) {
    expected.replace(at, 6, PathText(child != nullptr ? child : controller));
  }
  EXPECT_EQ(lines.back().prompt, expected);
  EXPECT_EQ(lines.back().opcode, EFI_IFR_TEXT_OP);
  Call(EFI_BROWSER_ACTION_FORM_CLOSE, HEALTH_LIST_QUESTION);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HealthNameTest,
    ::testing::Values(
        NameCase{"Version2Default", Driver::Names::Version2, nullptr, nullptr, Child::None, u"Net Driver    Port 0"},
        NameCase{"Version2French", Driver::Names::Version2, "fr-FR", nullptr, Child::None,
                 u"Pilote réseau    Port zéro"},
        NameCase{"Version2IgnoresLang", Driver::Names::Version2, "en-US", "fra", Child::None, u"Net Driver    Port 0"},
        NameCase{"Version1DefaultEng", Driver::Names::Version1, "fr-FR", nullptr, Child::None, u"Net Driver    Port 0"},
        NameCase{"Version1French", Driver::Names::Version1, nullptr, "fra", Child::None, u"Pilote réseau    Port zéro"},
        NameCase{"Version1UnknownLangFallsBackToEng", Driver::Names::Version1, nullptr, "deu", Child::None,
                 u"Net Driver    Port 0"},
        NameCase{"Version2BeforeVersion1", Driver::Names::Both, "en-US", "fra", Child::None, u"Net Driver    Port 0"},
        NameCase{"NoNamesUseDevicePaths", Driver::Names::None, nullptr, nullptr, Child::None,
                 u"<null string>    {path}"},
        NameCase{"ChildWithItsOwnName", Driver::Names::Version2, nullptr, nullptr, Child::Named,
                 u"Net Driver    Lun 1"},
        NameCase{"ChildWithItsOwnNameFrench", Driver::Names::Version2, "fr-FR", nullptr, Child::Named,
                 u"Pilote réseau    Unité 1"},
        NameCase{"ChildWithItsOwnNameVersion1", Driver::Names::Version1, nullptr, "fra", Child::Named,
                 u"Pilote réseau    Unité 1"},
        NameCase{"ChildWithoutNameUsesItsDevicePath", Driver::Names::Version2, nullptr, nullptr, Child::Unnamed,
                 u"Net Driver    {path}"},
        NameCase{"ChildOfADriverWithoutNamesUsesItsDevicePath", Driver::Names::None, nullptr, nullptr, Child::Unnamed,
                 u"<null string>    {path}"}),
    zema::testing::ByName);

// With the platform in French, the browser shows the manager's formset in French; closing the
// form restores both string packages as shipped, so French stays.
TEST_F(HealthBrowserTest, FrenchPlatformThroughTheBrowser) {
  SetGlobal(u"PlatformLang", "fr-FR");
  Driver& d = AddDriver(u"Net Driver");
  d.SetDriverName("fr-FR", u"Pilote réseau");
  zema::BrowserCore& b = Browser("fr-FR");
  bool listed = false;
  for (const zema::FormSetEntry& entry : b.FormSets()) {
    if (zema::SameGuid(entry.guid, HEALTH_LIST_FORMSET_GUID)) {
      listed = true;
      EXPECT_EQ(entry.title, u"Driver Health Manager");
      EXPECT_EQ(entry.help, u"List all the Driver Health instances to manage");
    }
  }
  EXPECT_TRUE(listed);
  ASSERT_EQ(b.OpenFormSet(HEALTH_LIST_FORMSET_GUID), EFI_SUCCESS) << b.LastError();
  const std::vector<Line> lines = Lines(HEALTH_LIST_FORMSET_GUID, "fr-FR");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].prompt, u"Pilote réseau");
  EXPECT_EQ(lines[0].help, u"Healthy.\r\n");
  b.Exit();
  EXPECT_EQ(Text("fr-FR", 1), u"Français");
  EXPECT_EQ(Text("fr-FR", 11), u"<none>") << "the built strings are dropped";
  EXPECT_EQ(Text("en-US", 11), u"<none>");
  ASSERT_EQ(b.OpenFormSet(HEALTH_LIST_FORMSET_GUID), EFI_SUCCESS) << "French survives the close";
  EXPECT_EQ(b.String(1), u"Français");
}

}  // namespace
