// The platform configuration form as a person uses it, through the setup browser core and the
// real images: pick a resolution, commit or discard, and find the choice applied at next boot.
#include <unistd.h>

#include "emulator/base/utf.h"
#include "emulator/hii/browser_core.h"
#include "tests/platform_settings/platform_settings_fixture.h"

namespace zema::testing {
namespace {

constexpr char16_t kCurrent[] = u"Preferred Resolution at Next Boot";
constexpr char16_t kNext[] = u"Change Preferred Resolution for Next Boot";
constexpr char16_t kCommit[] = u"Commit Changes and Exit";
constexpr char16_t kDiscard[] = u"Discard Changes and Exit";

const std::vector<GraphicsMode> kModes = {{800, 600}, {1024, 768}, {1920, 1080}};

class PlatformSettingsBrowserTest : public PlatformSettingsTest {
 protected:
  void TearDown() override {
    browser.reset();
    if (!file.empty()) {
      Shutdown();
      std::filesystem::remove(file);
    }
    PlatformSettingsTest::TearDown();
  }

  // A boot that keeps its variables in a file across reboots, with the PCD service, the driver
  // and a graphics output.
  void BootWithOutput() {
    if (file.empty()) {
      file = std::filesystem::path(::testing::TempDir()) /
             ("ps_browser_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
      std::filesystem::remove(file);
    }
    browser.reset();
    Boot(file);
    BootAndStart();
    InstallOutput(kModes);
    browser.emplace(*machine, *hii);
    ASSERT_EQ(browser->OpenFormSet(kFormSetGuid), EFI_SUCCESS) << browser->LastError();
  }

  // The value column of the line whose prompt is `prompt`.
  std::u16string Shown(std::u16string_view prompt) {
    for (const ShownLine& line : browser->Screen()) {
      if (line.prompt == prompt) {
        return line.value;
      }
    }
    ADD_FAILURE() << "no line \"" << Utf8(prompt) << "\" on\n" << browser->ScreenText();
    return {};
  }
  EFI_STATUS Choose(std::uint64_t index) {
    const EFI_STATUS selected = browser->Select(kNext);
    return selected != EFI_SUCCESS ? selected : browser->SetValue(index);
  }
  EFI_STATUS PressButton(std::u16string_view prompt) {
    const EFI_STATUS selected = browser->Select(prompt);
    return selected != EFI_SUCCESS ? selected : browser->Press();
  }

  std::filesystem::path file;
  std::optional<BrowserCore> browser;
};

TEST_F(PlatformSettingsBrowserTest, CommittedChoiceIsStoredAndAppliedAtTheNextBoot) {
  ASSERT_NO_FATAL_FAILURE(BootWithOutput());
  EXPECT_EQ(browser->FormSetTitle(), u"ZEMA Platform Configuration");
  EXPECT_EQ(browser->FormTitle(), u"ZEMA Settings");
  EXPECT_EQ(Shown(kCurrent), u"Unset");
  EXPECT_EQ(Shown(kNext), u"800x600");
  ASSERT_EQ(Choose(2), EFI_SUCCESS) << browser->LastError();
  EXPECT_EQ(Shown(kNext), u"1920x1080");
  ASSERT_EQ(PressButton(kCommit), EFI_SUCCESS) << browser->LastError();
  EXPECT_FALSE(browser->IsOpen());  // the driver asked to leave after saving

  UINT32 attributes = 0;
  EXPECT_EQ(StoredVariable(&attributes), (Bytes{0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0}));
  EXPECT_EQ(attributes, 7u);
  // This boot's tokens stay as they were.
  EXPECT_EQ(pcd->Get32(40), 800u);
  EXPECT_FALSE(pcd->GetBool(49));

  ASSERT_NO_FATAL_FAILURE(BootWithOutput());
  EXPECT_EQ(pcd->Get32(40), 1920u);
  EXPECT_EQ(pcd->Get32(41), 1080u);
  EXPECT_TRUE(pcd->GetBool(49));
  // The form shows the stored preference and offers it first.
  EXPECT_EQ(Shown(kCurrent), u"1920x1080");
  EXPECT_EQ(Shown(kNext), u"1920x1080");
  EXPECT_EQ(browser->QuestionValue(2), 2u);
}

TEST_F(PlatformSettingsBrowserTest, DiscardedChoiceStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(BootWithOutput());
  ASSERT_EQ(Choose(1), EFI_SUCCESS);
  ASSERT_EQ(PressButton(kDiscard), EFI_SUCCESS) << browser->LastError();
  EXPECT_FALSE(browser->IsOpen());
  EXPECT_EQ(StoredVariable(), std::nullopt);

  ASSERT_NO_FATAL_FAILURE(BootWithOutput());
  EXPECT_EQ(pcd->Get32(40), 800u);
  EXPECT_FALSE(pcd->GetBool(49));
  EXPECT_EQ(Shown(kCurrent), u"Unset");
}

// What the user types into the text of the stored preference is never stored: the mode chosen
// in the list is.
TEST_F(PlatformSettingsBrowserTest, TypedPreferenceTextIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(BootWithOutput());
  ASSERT_EQ(browser->Select(kCurrent), EFI_SUCCESS);
  ASSERT_EQ(browser->SetText(u"4000x3000"), EFI_SUCCESS) << browser->LastError();
  ASSERT_EQ(Choose(1), EFI_SUCCESS);
  ASSERT_EQ(PressButton(kCommit), EFI_SUCCESS) << browser->LastError();
  EXPECT_EQ(StoredVariable(), (Bytes{0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0}));
}

// Until a graphics output has given the list, the form has no choice and refuses a save.
TEST_F(PlatformSettingsBrowserTest, WithoutAnOutputThereIsNothingToChoose) {
  Boot();
  BootAndStart();
  browser.emplace(*machine, *hii);
  ASSERT_EQ(browser->OpenFormSet(kFormSetGuid), EFI_SUCCESS) << browser->LastError();
  EXPECT_EQ(browser->Select(kNext), EFI_NOT_FOUND);
  ASSERT_EQ(browser->Select(kCurrent), EFI_SUCCESS);
  ASSERT_EQ(browser->SetText(u"640x480"), EFI_SUCCESS);
  EXPECT_EQ(PressButton(kCommit), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(browser->IsOpen());  // a failed save leaves the form as it was
  EXPECT_EQ(StoredVariable(), std::nullopt);
}

}  // namespace
}  // namespace zema::testing
