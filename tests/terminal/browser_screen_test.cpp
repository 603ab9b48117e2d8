// The setup screen model driven by key names over the real platform-settings and VLAN drivers.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/base/utf.h"
#include "emulator/core/fault_landing.h"
#include "emulator/devices/driver_health_driver.h"
#include "emulator/loader/pe_loader.h"
#include "machine/browser_screen.h"
#include "machine/platform.h"
#include "tests/common/machine_test.h"
#include "tests/platform_settings/platform_settings_constants.h"
#include "tests/terminal/demo_platform.h"

namespace zema::testing {
namespace {

inline constexpr const EFI_GUID& kSettingsGuid = kPlatformFormSetGuid;

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  return rows;
}

// Keys pressed on a screen and what its rows show.
class ScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InstallImageFaultReporter(); }

  void Keys(std::initializer_list<const char*> keys) {
    for (const char* key : keys) ASSERT_EQ(screen->Press(key), EFI_SUCCESS) << key << ": " << screen->LastError();
  }
  std::string Row(std::size_t row) const { return Split(screen->Text()).at(row); }
  bool Shows(const std::string& text) const { return screen->Text().find(text) != std::string::npos; }
  // The row whose prompt starts with `prompt` (after the selection mark), or -1.
  int RowOf(const std::string& prompt) const {
    const std::vector<std::string> rows = Split(screen->Text());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].size() > 2 && rows[i].compare(2, prompt.size(), prompt) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  std::string Value(const std::string& prompt) const {
    const int row = RowOf(prompt);
    if (row < 0) return "(no row " + prompt + ")";
    const std::string line = Row(static_cast<std::size_t>(row));
    // The value column, or right after a prompt too long for its own column.
    const std::size_t end = std::min(line.find('|'), line.size());
    const std::size_t start = std::min(std::max<std::size_t>(37, line.find_first_of("[<", 2 + prompt.size())), end);
    std::string value = line.substr(start, end - start);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
  }

  // The rows from `first` on, joined: help and hints wrap.
  std::string From(std::size_t first) const {
    const std::vector<std::string> rows = Split(screen->Text());
    std::string out;
    for (std::size_t i = first; i < rows.size(); ++i) {
      std::string row = rows[i];
      // Only what is right of the bar, on a screen with a side pane.
      if (const std::size_t bar = row.find('|'); bar != std::string::npos) row = row.substr(bar + 1);
      out += row + " ";
    }
    std::string words;  // single spaces: wrapped text reads as one line
    for (char c : out) {
      if (c == ' ' && (words.empty() || words.back() == ' ')) continue;
      words += c;
    }
    return words;
  }

  std::optional<BrowserScreen> screen;
};

class SetupScreenTest : public ScreenTest {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform.Start(&error)) << error;
    screen.emplace(platform.machine, platform.hii);
  }
  void TearDown() override {
    screen.reset();
    // The drivers keep their buffers while they run: only faults count here.
    platform.machine.Pool().CheckGuards();
    EXPECT_TRUE(platform.machine.Pool().Faults().empty()) << platform.machine.Pool().FaultReport();
    EXPECT_TRUE(platform.machine.Faults().empty());
  }

  void OpenVlanForm() { Keys({"Down", "Enter", "Enter"}); }
  // The stored preference for a shown choice "<WxH>": the two resolutions as little-endian words.
  static Bytes PreferenceBytes(const std::string& shown) {
    unsigned width = 0, height = 0;
    EXPECT_EQ(std::sscanf(shown.c_str(), "<%ux%u>", &width, &height), 2) << shown;
    Bytes bytes;
    for (const unsigned value : {width, height}) {
      for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return bytes;
  }
  std::optional<Bytes> StoredResolution() {
    const VariableStore::Variable* variable = platform.machine.Variables().Find(u"PlatformConfig", kSettingsGuid);
    return variable == nullptr ? std::nullopt : std::optional<Bytes>(variable->data);
  }

  DemoPlatform platform;
};

TEST_F(SetupScreenTest, FrontPageListsEveryRegisteredFormSet) {
  const std::vector<FormSetEntry> sets = screen->Browser().FormSets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_NE(Row(0).find("Front Page"), std::string::npos);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    EXPECT_EQ(Row(3 + i).rfind((i == 0 ? "> " : "  ") + Utf8(sets[i].title), 0), 0u) << screen->Text();
  }
  EXPECT_EQ(Row(3).rfind("> ZEMA Platform Configuration", 0), 0u);
  EXPECT_NE(Row(3).find("| Change various ZEMA"), std::string::npos) << "the help of the selected formset";
  Keys({"Down"});
  EXPECT_EQ(Row(4).rfind("> VLAN Configuration", 0), 0u);
  EXPECT_NE(Row(4).find("(MAC:525400123456)"), std::string::npos) << screen->Text();
  EXPECT_EQ(screen->Rows().size(), BrowserScreen::kHeight);
  for (const std::u16string& row : screen->Rows()) EXPECT_EQ(row.size(), BrowserScreen::kWidth);
}

TEST_F(SetupScreenTest, EnterFollowsAReferenceAndEscReturnsThenLeaves) {
  Keys({"Down", "Enter"});
  EXPECT_NE(Row(0).find("VLAN Configuration"), std::string::npos);
  EXPECT_EQ(Row(3).rfind("> Enter Configuration Menu", 0), 0u) << screen->Text();
  Keys({"Enter"});
  EXPECT_EQ(Row(3).rfind(" Create new VLAN", 0), 0u) << screen->Text();
  EXPECT_EQ(Row(4).rfind(">   VLAN ID", 0), 0u) << "the first question is selected";
  EXPECT_NE(Row(6).find("Range: 0 to 4094"), std::string::npos) << screen->Text();
  Keys({"Down", "Down", "Up"});
  EXPECT_EQ(Row(5).rfind(">   Priority", 0), 0u) << screen->Text();
  Keys({"Esc"});
  EXPECT_EQ(Row(3).rfind("> Enter Configuration Menu", 0), 0u) << screen->Text();
  Keys({"Esc"});
  EXPECT_NE(Row(0).find("Front Page"), std::string::npos) << screen->Text();
  EXPECT_EQ(Row(4).rfind("> VLAN Configuration", 0), 0u);
  EXPECT_FALSE(screen->Finished());
  Keys({"Esc"});
  EXPECT_TRUE(screen->Finished());
}

TEST_F(SetupScreenTest, NumbersAreTypedWithinTheirBounds) {
  struct Case {
    std::vector<const char*> keys;
    std::string message;  // empty: none is shown
    std::string shown;    // the VLAN ID afterwards
  };
  const std::vector<Case> cases = {
      {{"Text:5000", "Enter"}, "Value 5000 is outside 0 to 4094.", "[0]"},
      {{"Text:4094", "Enter"}, "", "[4094]"},
      {{"Text:4095", "Enter"}, "Value 4095 is outside 0 to 4094.", "[0]"},
      {{"Text:123", "Backspace", "Enter"}, "", "[12]"},
      {{"Text:9", "Esc"}, "", "[0]"},
      {{"Text:99999999999999999999", "Enter"}, "Value 99999999999999999999 is too large.", "[0]"},
      {{"Enter", "Text:7", "Enter"}, "", "[7]"},
      {{"Enter", "Enter"}, "", "[0]"},  // nothing typed: nothing stored
      {{"Plus", "Plus"}, "", "[2]"},
      {{"Minus"}, "", "[0]"},  // stops at the minimum
  };
  OpenVlanForm();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.front());
    Keys({"Text:0", "Enter"});  // back to 0 for each case
    for (const char* key : c.keys) Keys({key});
    if (!c.message.empty()) EXPECT_TRUE(Shows(c.message)) << screen->Text();
    EXPECT_EQ(Shows("Press any key"), !c.message.empty()) << screen->Text();
    Keys({"Space"});  // closes a message box; a number ignores it
    EXPECT_FALSE(Shows("Press any key"));
    EXPECT_EQ(Value("  VLAN ID"), c.shown) << screen->Text();
  }
}

TEST_F(SetupScreenTest, AVlanIsAddedAndRemovedThroughTheForm) {
  OpenVlanForm();
  Keys({"Text:100", "Enter", "Down", "Text:3", "Enter", "Down", "Enter"});
  EXPECT_EQ(platform.Controller().Vlans(), (std::map<std::uint16_t, std::uint8_t>{{100, 3}}));
  // The driver rebuilt its list and cleared the fields.
  EXPECT_EQ(Value("  VLAN ID: 100, Priority:3"), "[ ]") << screen->Text();
  EXPECT_EQ(Value("  VLAN ID"), "[0]");
  Keys({"Down", "Space"});
  EXPECT_EQ(Value("  VLAN ID: 100, Priority:3"), "[X]") << screen->Text();
  Keys({"Down", "Enter"});
  EXPECT_TRUE(platform.Controller().Vlans().empty());
  EXPECT_EQ(RowOf("  VLAN ID: 100"), -1) << screen->Text();
}

TEST_F(SetupScreenTest, AOneOfIsChosenFromItsListAndSaved) {
  Keys({"Enter", "Down"});
  EXPECT_EQ(Value("Change Preferred Resolution"), "<640x480>") << screen->Text();
  Keys({"Enter"});
  // The list opens on the current choice.
  EXPECT_TRUE(Shows("|>640x480")) << screen->Text();
  EXPECT_TRUE(Shows("| 800x600")) << screen->Text();
  EXPECT_TRUE(Shows("| 1024x768")) << screen->Text();
  Keys({"Down", "Down", "Up", "Enter"});
  EXPECT_EQ(Value("Change Preferred Resolution"), "<800x600>") << screen->Text();
  EXPECT_FALSE(StoredResolution().has_value()) << "nothing is stored before F10";
  // F10 asks first; N and Esc stay in the form with the change, Y saves and leaves.
  for (const char* stay : {"N", "Esc"}) {
    Keys({"F10"});
    EXPECT_TRUE(Shows("Save changes and exit? Y/N")) << screen->Text();
    Keys({stay});
    EXPECT_FALSE(Shows("Save changes and exit?")) << screen->Text();
    EXPECT_EQ(Value("Change Preferred Resolution"), "<800x600>") << screen->Text();
    EXPECT_FALSE(StoredResolution().has_value()) << stay << " saved";
  }
  Keys({"F10", "Y"});
  EXPECT_EQ(Row(24), " Changes saved.") << screen->Text();
  EXPECT_TRUE(Shows("Front Page")) << screen->Text();
  EXPECT_EQ(StoredResolution(), (Bytes{0x20, 0x03, 0, 0, 0x58, 0x02, 0, 0}));
  Keys({"Enter", "Down"});
  EXPECT_EQ(Value("Change Preferred Resolution"), "<800x600>") << screen->Text();
  // Plus and Minus cycle through the choices, round the end.
  Keys({"Plus"});
  EXPECT_EQ(Value("Change Preferred Resolution"), "<1024x768>");
  Keys({"Plus"});
  EXPECT_EQ(Value("Change Preferred Resolution"), "<640x480>");
  Keys({"Minus"});
  EXPECT_EQ(Value("Change Preferred Resolution"), "<1024x768>");
}

// F9 asks before it loads the defaults: N and Esc load nothing, Y loads them (F10 then saves).
TEST_F(SetupScreenTest, DefaultsAreLoadedOnlyWhenTheQuestionIsAnswered) {
  Keys({"Enter", "Down", "Plus"});
  for (const char* stay : {"N", "Esc"}) {
    Keys({"F9"});
    EXPECT_TRUE(Shows("Load the default values? Y/N")) << screen->Text();
    Keys({stay});
    EXPECT_FALSE(Shows("Load the default values?")) << screen->Text();
    EXPECT_EQ(Row(24), "") << screen->Text();
  }
  EXPECT_EQ(Value("Change Preferred Resolution"), "<800x600>") << screen->Text();
  Keys({"F9", "Y"});
  EXPECT_EQ(Row(24), " Defaults loaded; F10 saves them.") << screen->Text();
}

TEST_F(SetupScreenTest, LeavingWithUnsavedChangesAsks) {
  struct Case {
    const char* answer;
    bool saved;
  };
  const Case cases[] = {{"Y", true}, {"n", false}, {"N", false}, {"y", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::optional<Bytes> before = StoredResolution();
    Keys({"Enter", "Down", "Plus", "Esc"});
    EXPECT_TRUE(Shows("Save changes? Y/N")) << screen->Text();
    Keys({"Esc"});  // stays in the form, the change kept
    EXPECT_FALSE(Shows("Save changes?"));
    const std::string chosen = Value("Change Preferred Resolution");
    Keys({"Q", "Esc"});     // asked again
    Keys({"Q", c.answer});  // a key other than Y, N or Esc does not answer
    EXPECT_NE(Row(0).find("Front Page"), std::string::npos) << screen->Text();
    const std::optional<Bytes> stored = StoredResolution();
    Keys({"Enter", "Down"});
    if (c.saved) {
      EXPECT_EQ(Value("Change Preferred Resolution"), chosen);
      EXPECT_EQ(stored, PreferenceBytes(chosen));
    } else {
      EXPECT_NE(Value("Change Preferred Resolution"), chosen);
      EXPECT_EQ(stored, before) << "an answer of no stored the change";
    }
    Keys({"Esc"});
    EXPECT_NE(Row(0).find("Front Page"), std::string::npos) << "unchanged: no question";
  }
}

TEST_F(SetupScreenTest, UnknownKeyNamesAreRefusedAndChangeNothing) {
  const std::string before = screen->Text();
  for (const char* key : {"Foo", "F11", "enter", "Text:", "ab", " ", ""}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(screen->Press(key), EFI_INVALID_PARAMETER);
    EXPECT_NE(screen->LastError().find('"' + std::string(key) + '"'), std::string::npos) << screen->LastError();
    EXPECT_EQ(screen->Text(), before);
  }
}

// The default platform of the machine a person starts, booted from the real images.
// The screen laid out for a terminal's size: everything a person needs is on it, whole.
struct ScreenSize {
  std::size_t width, height;
};

class ScreenSizeTest : public SetupScreenTest, public ::testing::WithParamInterface<ScreenSize> {
 protected:
  void SetUp() override {
    SetupScreenTest::SetUp();
    screen->Resize(GetParam().width, GetParam().height);
  }
  // Every row is the screen's width, and the text is inside it.
  void ExpectSize() const {
    ASSERT_EQ(screen->Rows().size(), GetParam().height);
    for (const std::u16string& row : screen->Rows()) EXPECT_EQ(row.size(), GetParam().width);
  }
};

TEST_P(ScreenSizeTest, TitlesHelpAndHintsAreShownWhole) {
  ExpectSize();
  EXPECT_NE(Row(0).find("Front Page"), std::string::npos) << screen->Text();
  EXPECT_EQ(Row(3).rfind("> ZEMA Platform Configuration", 0), 0u) << screen->Text();
  EXPECT_NE(From(3).find("Change various ZEMA"), std::string::npos) << "the formset's help\n" << screen->Text();
  EXPECT_NE(From(3).find("Up/Down Move Enter Open S Shell Esc Leave"), std::string::npos) << screen->Text();
  Keys({"Enter"});
  ExpectSize();
  EXPECT_NE(Row(0).find("ZEMA Platform Configuration"), std::string::npos) << screen->Text();
  EXPECT_NE(Row(1).find("ZEMA Settings"), std::string::npos) << screen->Text();
  Keys({"Esc", "Down", "Enter", "Enter"});
  EXPECT_EQ(Row(4).rfind(">   VLAN ID", 0), 0u) << screen->Text();
  EXPECT_NE(From(3).find("VLAN ID of new VLAN or existing VLAN"), std::string::npos) << "the question's help\n"
                                                                                     << screen->Text();
  // The help pane has room for the range; under the form two rows hold the help's start.
  if (GetParam().width >= 64) EXPECT_NE(From(3).find("Range: 0 to 4094"), std::string::npos) << screen->Text();
  EXPECT_NE(From(3).find("F9 Defaults F10 Save Esc Exit"), std::string::npos) << screen->Text();
}

TEST_P(ScreenSizeTest, TheNumberEditorOpensOnScreen) {
  Keys({"Down", "Enter", "Enter", "1", "2"});
  ExpectSize();
  const std::vector<std::string> rows = Split(screen->Text());
  int top = -1, range = -1, entry = -1, bottom = -1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find("VLAN ID --") != std::string::npos) top = static_cast<int>(i);
    if (rows[i].find("| From 0 to 4094") != std::string::npos) range = static_cast<int>(i);
    if (rows[i].find("| [12_]") != std::string::npos) entry = static_cast<int>(i);
    if (top >= 0 && static_cast<int>(i) > top && rows[i].find("+--") != std::string::npos) bottom = static_cast<int>(i);
  }
  ASSERT_GE(top, 0) << screen->Text();
  EXPECT_EQ(range, top + 1) << screen->Text();
  EXPECT_EQ(entry, top + 2) << screen->Text();
  EXPECT_EQ(bottom, top + 3) << screen->Text();
  EXPECT_NE(From(3).find("Enter Store Esc Cancel"), std::string::npos) << screen->Text();
  Keys({"Enter"});
  EXPECT_NE(Row(4).find("[12]"), std::string::npos) << screen->Text();
}

TEST_P(ScreenSizeTest, AMessageFitsTheScreen) {
  Keys({"Down", "Enter", "Enter", "Text:5000", "Enter"});
  ExpectSize();
  EXPECT_NE(From(0).find("Value 5000 is outside 0 to 4094."), std::string::npos) << screen->Text();
  EXPECT_NE(From(0).find("Press any key"), std::string::npos) << screen->Text();
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScreenSizeTest,
                         ::testing::Values(ScreenSize{40, 12}, ScreenSize{80, 24}, ScreenSize{132, 43}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST_F(SetupScreenTest, ATerminalTooSmallIsToldSoAndTheBrowserComesBackWhenItGrows) {
  Keys({"Down"});
  for (const ScreenSize size : {ScreenSize{39, 12}, ScreenSize{40, 11}, ScreenSize{20, 5}}) {
    screen->Resize(size.width, size.height);
    ASSERT_EQ(screen->Rows().size(), size.height);
    const std::string text = From(0);
    EXPECT_NE(text.find("Terminal too small (need 40x12)"), std::string::npos) << screen->Text();
    EXPECT_EQ(text.find("VLAN"), std::string::npos) << text;
  }
  Keys({"Up", "Down"});  // keys still act while it is too small
  screen->Resize(100, 30);
  EXPECT_EQ(Row(4).rfind("> VLAN Configuration", 0), 0u) << screen->Text();
  EXPECT_EQ(screen->Rows().front().size(), 100u);
}

TEST_F(SetupScreenTest, ALargerScreenShowsLongerPromptsAndMoreLines) {
  Keys({"Down", "Enter", "Enter"});
  const std::size_t rows80 = Split(screen->Text()).size();
  screen->Resize(132, 43);
  EXPECT_GT(Split(screen->Text()).size(), rows80);
  // The help pane right of the bar at column 92 of 132.
  EXPECT_EQ(Row(4).find('|'), 92u) << screen->Text();
  EXPECT_NE(Row(4).find("| "), std::string::npos);
}

class MachineScreenTest : public ScreenTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine.Boot());
    screen.emplace(machine.GetMachine(), machine.Hii());
  }
  void TearDown() override {
    screen.reset();
    EXPECT_TRUE(machine.GetMachine().Pool().Faults().empty()) << machine.GetMachine().Pool().FaultReport();
  }
  void OpenFromFrontPage(const std::string& title) {
    for (int i = 0; i < 8 && !Shows("> " + title); ++i) Keys({"Down"});
    ASSERT_TRUE(Shows("> " + title)) << screen->Text();
    Keys({"Enter"});
  }

  BootedPlatform machine{{.firmware = kDemoFirmware}};
};

// The two VLAN formsets share a title: the front page tells them apart by controller.
TEST_F(MachineScreenTest, FormSetsOfOneTitleAreToldApart) {
  const std::vector<std::string> rows = Split(screen->Text());
  std::vector<std::string> vlan;
  for (const std::string& row : rows) {
    if (row.find("VLAN Configuration") == 2) vlan.push_back(row.substr(2, row.find('|') - 2));
  }
  ASSERT_EQ(vlan.size(), 2u) << screen->Text();
  EXPECT_EQ(vlan[0].rfind("VLAN Configuration (MAC:525400123456) ", 0), 0u) << screen->Text();
  EXPECT_EQ(vlan[1].rfind("VLAN Configuration (MAC:525400123457) ", 0), 0u) << screen->Text();
  EXPECT_EQ(RowOf("ZEMA Platform Configuration "), 3) << "a title of its own stays as it is";
}

// The manager lists every driver of the platform by driver and controller name, in full; the
// one needing repair is a button that repairs it, after which it is a plain line.
TEST_F(MachineScreenTest, TheHealthManagerRepairsTheDriverThatNeedsIt) {
  OpenFromFrontPage("Driver Health Manager");
  EXPECT_EQ(Row(0).find("Driver Health Manager"), 29u) << screen->Text();
  EXPECT_EQ(RowOf("Disk Array Driver    Disk Array Controller "), 3) << screen->Text();
  EXPECT_EQ(RowOf("Boot Media Driver    Boot Media Store ->"), 4) << screen->Text();
  EXPECT_EQ(RowOf("Serial Console Driver "), 5) << screen->Text();
  EXPECT_EQ(RowOf("Keyboard Driver "), 6) << screen->Text();
  EXPECT_EQ(Row(3).rfind("> ", 0), 0u) << "the repair button is selected first\n" << screen->Text();
  EXPECT_NE(Row(3).find("| Repair Required."), std::string::npos) << screen->Text();
  EXPECT_NE(Row(23).find("Enter Press"), std::string::npos) << screen->Text();

  DriverHealthDriver& disk = *machine.HealthDrivers().at(0);
  ASSERT_TRUE(disk.Repairs().empty());
  Keys({"Enter"});
  EXPECT_EQ(disk.Repairs().size(), 1u);
  EXPECT_FALSE(Shows("Press any key")) << screen->Text();
  EXPECT_EQ(RowOf("Disk Array Driver    Disk Array Controller "), 3) << "still listed\n" << screen->Text();
  EXPECT_EQ(Row(3).rfind("> ", 0), std::string::npos) << "no longer a button\n" << screen->Text();
  EXPECT_EQ(Row(23).find("Enter Press"), std::string::npos) << screen->Text();
  for (DriverHealthDriver* other : machine.HealthDrivers()) {
    if (other != &disk) EXPECT_TRUE(other->Repairs().empty());
  }
  // Nothing to save: Esc leaves without asking.
  Keys({"Esc"});
  EXPECT_NE(Row(0).find("Front Page"), std::string::npos) << screen->Text();
}

// The line of the driver needing configuration is a reference without a question id: the
// cursor reaches it, Enter opens the driver's own form, and Save there (or Esc) comes back to
// the manager, which lists the driver anew.
TEST_F(MachineScreenTest, TheHealthManagerHandsOverToTheDriversOwnForm) {
  struct Case {
    const char* key;  // in the driver's form, on its Save button
    std::size_t saves;
    bool healthy;
  };
  for (const Case& c : {Case{"Esc", 0, false}, Case{"Enter", 1, true}}) {
    SCOPED_TRACE(c.key);
    screen.emplace(machine.GetMachine(), machine.Hii());
    OpenFromFrontPage("Driver Health Manager");
    Keys({"Down"});
    ASSERT_EQ(Row(4).rfind("> Boot Media Driver    Boot Media Store ", 0), 0u) << screen->Text();
    EXPECT_NE(Row(4).find("->"), std::string::npos) << screen->Text();
    EXPECT_NE(Row(3).find("| Configuration"), std::string::npos) << "its help\n" << screen->Text();
    EXPECT_NE(Row(23).find("Enter Open"), std::string::npos) << screen->Text();

    Keys({"Enter"});
    EXPECT_NE(Row(0).find("Boot Media Driver Setup"), std::string::npos) << screen->Text();
    EXPECT_EQ(Row(3).rfind("> Save", 0), 0u) << screen->Text();
    DriverHealthDriver& media = *machine.HealthDrivers().at(1);
    Keys({c.key});
    EXPECT_EQ(media.Saves(), c.saves);
    EXPECT_NE(Row(0).find("Driver Health Manager"), std::string::npos) << "back in the manager\n" << screen->Text();
    ASSERT_EQ(RowOf("Boot Media Driver    Boot Media Store "), 4) << screen->Text();
    EXPECT_EQ(Row(4).find("->") == std::string::npos, c.healthy) << screen->Text();
    if (c.healthy) {
      // The repair button is the one line left to select.
      EXPECT_EQ(Row(3).rfind("> ", 0), 0u) << "the line is no longer selectable\n" << screen->Text();
      Keys({"Down"});
      EXPECT_EQ(Row(3).rfind("> ", 0), 0u) << screen->Text();
    } else {
      EXPECT_EQ(Row(4).rfind("> ", 0), 0u) << "the line left from stays selected\n" << screen->Text();
    }
  }
  Keys({"Esc"});
  EXPECT_NE(Row(0).find("Front Page"), std::string::npos) << screen->Text();
}

// After a repair, and after the driver's own form saved its configuration, the manager rebuilds
// its form: the status line says what the line acted on now reports, as the form's help does.
TEST_F(MachineScreenTest, TheHealthManagersRefreshedFormSaysWhatChanged) {
  OpenFromFrontPage("Driver Health Manager");
  ASSERT_NE(Row(3).find("| Repair Required."), std::string::npos) << screen->Text();
  EXPECT_EQ(Row(24), "") << screen->Text();
  Keys({"Enter"});
  EXPECT_EQ(Row(24), " Disk Array Driver    Disk Array Controller: Healthy.") << screen->Text();
  Keys({"Esc"});
  EXPECT_EQ(Row(24), "") << "said once, by the key that caused it\n" << screen->Text();

  // Leaving the driver's form unsaved changes nothing there is to tell.
  screen.emplace(machine.GetMachine(), machine.Hii());
  OpenFromFrontPage("Driver Health Manager");
  ASSERT_EQ(Row(4).rfind("> Boot Media Driver    Boot Media Store ", 0), 0u) << "the one line left to act on\n"
                                                                             << screen->Text();
  Keys({"Enter", "Esc"});
  ASSERT_NE(Row(0).find("Driver Health Manager"), std::string::npos) << screen->Text();
  EXPECT_EQ(Row(24), "") << screen->Text();
  Keys({"Enter", "Enter"});
  ASSERT_NE(Row(0).find("Driver Health Manager"), std::string::npos) << screen->Text();
  EXPECT_EQ(Row(24), " Boot Media Driver    Boot Media Store: Healthy.") << screen->Text();
}

}  // namespace
}  // namespace zema::testing

// The test formset of the browser core's tests, on a driver of the test's own: grayed
// questions, refusals by the driver, and the action requests of a button.
#include "tests/setup_browser/test_formset.h"

namespace zema::testing {
namespace {

class HostFormScreenTest : public SetupBrowserTest {
 protected:
  void TearDown() override {
    screen.reset();
    SetupBrowserTest::TearDown();
  }
  void Keys(std::initializer_list<const char*> keys) {
    for (const char* key : keys) ASSERT_EQ(screen->Press(key), EFI_SUCCESS) << key << ": " << screen->LastError();
  }
  bool Shows(const std::string& text) const { return screen->Text().find(text) != std::string::npos; }

  std::optional<BrowserScreen> screen{std::in_place, machine, hii};
};

TEST_F(HostFormScreenTest, GrayedAndRefusedChangesShowAMessageAndKeepTheValue) {
  Keys({"Enter"});
  ASSERT_TRUE(Shows("> Enable                             [X]")) << screen->Text();
  Keys({"Space"});
  // Count is suppressed and Mode grayed while Enable is off.
  EXPECT_FALSE(Shows("  Count")) << screen->Text();
  EXPECT_TRUE(Shows("  Mode                               <Fast> (grayed)")) << screen->Text();
  Keys({"Down", "Enter"});
  EXPECT_TRUE(Shows("\"Mode\" is grayed out and cannot be changed.")) << screen->Text();
  Keys({"Esc", "Plus"});
  EXPECT_TRUE(Shows("grayed out and cannot be changed")) << "+ is refused too";
  Keys({"Esc", "Up", "Space", "Down"});
  // The driver refuses 13 in CHANGING: its error is the message.
  Keys({"Text:13", "Enter"});
  EXPECT_TRUE(Shows("CHANGING refused the value: EFI_ACCESS_DENIED.")) << screen->Text();
  Keys({"Enter"});
  EXPECT_TRUE(Shows("> Count                              [5]")) << screen->Text();
}

TEST_F(HostFormScreenTest, AButtonsRequestIsFollowed) {
  struct Case {
    EFI_BROWSER_ACTION_REQUEST request;
    bool frontPage, finished;
    std::uint8_t stored;  // the driver's Count after the press
  };
  const Case cases[] = {
      {EFI_BROWSER_ACTION_REQUEST_NONE, false, false, 5},
      {EFI_BROWSER_ACTION_REQUEST_SUBMIT, false, false, 9},
      {EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT, true, false, 9},
      {EFI_BROWSER_ACTION_REQUEST_EXIT, true, false, 5},
      {EFI_BROWSER_ACTION_REQUEST_RESET, true, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "request " << c.request);
    screen.emplace(machine, hii);
    driver.stored = {1, 5, 0, 2, 0, 0, 'A', 0};
    driver.applyRequest = c.request;
    Keys({"Enter", "Down", "Text:9", "Enter", "Down", "Down", "Enter"});
    EXPECT_EQ(Shows("Front Page"), c.frontPage) << screen->Text();
    EXPECT_EQ(screen->Finished(), c.finished);
    EXPECT_EQ(screen->ResetRequested(), c.finished);
    EXPECT_EQ(driver.stored[1], c.stored);
    screen->Browser().Exit();
  }
}

}  // namespace
}  // namespace zema::testing
