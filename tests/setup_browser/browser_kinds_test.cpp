// The browser core's string editing, defaults and formset listing, on a second formset that
// shares the test driver's store.
#include <gtest/gtest.h>

#include "tests/setup_browser/test_formset.h"

namespace zema::testing {
namespace {

inline constexpr EFI_GUID kKindsGuid =
    EFI_GUID_INIT(0x5E7B0A11, 0x0003, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03);
inline constexpr EFI_GUID kKindsListGuid =
    EFI_GUID_INIT(0x5E7B0A11, 0x0004, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04);
inline constexpr EFI_GUID kCopyListGuid =
    EFI_GUID_INIT(0x5E7B0A11, 0x0005, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05);

enum : std::uint16_t { kFlag = 21, kLevel = 22, kSpeed = 23, kKeep = 24, kTag = 25 };

Bytes Default(std::uint8_t type, std::uint64_t value, std::size_t width) {
  return Op(EFI_IFR_DEFAULT_OP, Cat({Le(EFI_HII_DEFAULT_CLASS_STANDARD, 2), Le(type, 1), Le(value, width)}));
}

// Store "Cfg": flag (checkbox defaulting on), level 0..9 (callback, IFR default 4), speed
// one-of 1/2/3 (2 is the default option), keep 0..255 (no default), tag: text of 1 to 2
// characters at offset 4 (callback, default string "ab").
Bytes KindsPackageList() {
  const Bytes forms = Cat({
      Op(EFI_IFR_FORM_SET_OP, Cat({GuidBytes(kKindsGuid), Le(1, 2), Le(2, 2), Le(0, 1)}), true),
      Op(EFI_IFR_VARSTORE_OP, Cat({GuidBytes(kStoreGuid), Le(1, 2), Le(8, 2), Bytes{'C', 'f', 'g', 0}})),
      Op(EFI_IFR_FORM_OP, Cat({Le(1, 2), Le(3, 2)}), true),
      Op(EFI_IFR_CHECKBOX_OP, Cat({Question(4, kFlag, 1, 0, 0), Le(EFI_IFR_CHECKBOX_DEFAULT, 1)})),
      Op(EFI_IFR_NUMERIC_OP,
         Cat({Question(5, kLevel, 1, 1, EFI_IFR_FLAG_CALLBACK), Le(EFI_IFR_NUMERIC_SIZE_1, 1), Le(0, 1), Le(9, 1),
              Le(1, 1)}),
         true),
      Default(EFI_IFR_TYPE_NUM_SIZE_8, 4, 1),
      End(),
      Op(EFI_IFR_ONE_OF_OP,
         Cat({Question(6, kSpeed, 1, 2, 0), Le(EFI_IFR_NUMERIC_SIZE_1, 1), Le(1, 1), Le(3, 1), Le(0, 1)}), true),
      Option(7, 1),
      Option(8, 2, EFI_IFR_OPTION_DEFAULT),
      Option(9, 3),
      End(),
      Op(EFI_IFR_NUMERIC_OP,
         Cat({Question(12, kKeep, 1, 3, 0), Le(EFI_IFR_NUMERIC_SIZE_1, 1), Le(0, 1), Le(255, 1), Le(0, 1)})),
      Op(EFI_IFR_STRING_OP, Cat({Question(10, kTag, 1, 4, EFI_IFR_FLAG_CALLBACK), Le(1, 1), Le(2, 1), Le(0, 1)}), true),
      Default(EFI_IFR_TYPE_STRING, 11, 2),
      End(),
      End(),
      End(),
  });
  return PackageList(
      kKindsListGuid,
      {FormsPackage(forms), StringPackage("en-US", {u"Kinds", u"Kinds help", u"Kinds Form", u"Flag", u"Level", u"Speed",
                                                    u"Slow", u"Mid", u"Fast", u"Tag", u"ab", u"Keep"})});
}

class BrowserKindsTest : public SetupBrowserTest {
 protected:
  void SetUp() override {
    SetupBrowserTest::SetUp();
    kinds = Register(KindsPackageList(), driverHandle);
    driver.list = kinds;
    // flag off, level 7, speed 3, keep 9, tag "z"
    driver.stored = {0, 7, 3, 9, 'z', 0, 0, 0};
    ASSERT_EQ(browser.OpenFormSet(kKindsGuid), EFI_SUCCESS) << browser.LastError();
  }
  void TearDown() override {
    browser.Exit();
    SetupBrowserTest::TearDown();
  }

  EFI_HII_HANDLE kinds = nullptr;
};

TEST_F(BrowserKindsTest, TextsAreCheckedAgainstTheirSizesAndStored) {
  struct Case {
    std::u16string text;
    EFI_STATUS expected;
    Bytes field;  // the tag's four bytes afterwards
  };
  const Case cases[] = {
      {u"", EFI_INVALID_PARAMETER, {'z', 0, 0, 0}},     // below the minimum size
      {u"abc", EFI_INVALID_PARAMETER, {'z', 0, 0, 0}},  // above the maximum size
      {u"q", EFI_SUCCESS, {'q', 0, 0, 0}},              // the rest of the field is cleared
      {u"\u00e9x", EFI_SUCCESS, {0xE9, 0, 'x', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.text));
    ASSERT_EQ(browser.SelectId(kTag), EFI_SUCCESS);
    ASSERT_EQ(browser.SetText(u"z"), EFI_SUCCESS);
    driver.log.clear();
    driver.textSeen.clear();
    EXPECT_EQ(browser.SetText(c.text), c.expected) << browser.LastError();
    const std::optional<Bytes> values = hii.Browser().StoreValues(kStoreGuid, u"Cfg");
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(Bytes(values->begin() + 4, values->end()), c.field);
    if (c.expected == EFI_SUCCESS) {
      // The driver read the text through the string id it was handed.
      EXPECT_EQ(driver.textSeen, c.text);
      ASSERT_EQ(driver.log.size(), 2u);
      EXPECT_EQ(driver.log[1].rfind("CHANGED 25 type 7", 0), 0u) << driver.log[1];
      EXPECT_EQ(browser.QuestionText(kTag), c.text);
    } else {
      EXPECT_TRUE(driver.log.empty()) << Log();
    }
  }
  ASSERT_EQ(browser.SelectId(kLevel), EFI_SUCCESS);
  EXPECT_EQ(browser.SetText(u"1"), EFI_UNSUPPORTED);
}

TEST_F(BrowserKindsTest, DefaultsComeFromTheDriverElseFromTheForm) {
  struct Case {
    const char* name;
    std::map<EFI_QUESTION_ID, std::uint64_t> driverDefaults;
    Bytes expected;
  };
  const Case cases[] = {
      // flag on by its flags, level 4 by its default opcode, speed 2 by its default option,
      // keep untouched, tag "ab" by its default string.
      {"form defaults", {}, {1, 4, 2, 9, 'a', 0, 'b', 0}},
      {"the driver answers for level", {{kLevel, 6}}, {1, 6, 2, 9, 'a', 0, 'b', 0}},
      {"the driver answers outside the range", {{kLevel, 10}}, {1, 7, 2, 9, 'a', 0, 'b', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser.Discard();
    driver.defaults = c.driverDefaults;
    driver.log.clear();
    ASSERT_EQ(browser.LoadDefaults(), EFI_SUCCESS);
    EXPECT_EQ(hii.Browser().StoreValues(kStoreGuid, u"Cfg"), c.expected);
    // Only the callback questions are asked.
    EXPECT_EQ(driver.log, (std::vector<std::string>{"DEFAULT4096 22 type 0", "DEFAULT4096 25 type 7"}));
    EXPECT_TRUE(browser.Changed());
  }
  // Defaults are uncommitted like any change: a submit stores them.
  ASSERT_EQ(browser.Submit(), EFI_SUCCESS);
  EXPECT_FALSE(browser.Changed());
  EXPECT_EQ(driver.stored, (Bytes{1, 7, 2, 9, 'a', 0, 'b', 0}));
}

TEST_F(BrowserKindsTest, ListsEveryFormSetAndOpensTheOneOfAChosenList) {
  const Bytes copy = [] {
    Bytes list = KindsPackageList();
    std::memcpy(list.data(), &kCopyListGuid, sizeof kCopyListGuid);
    return list;
  }();
  const EFI_HII_HANDLE second = Register(copy, driverHandle);
  ASSERT_EQ(hii.Strings().SetString(second, 1, "en-US", u"Kinds Copy"), EFI_SUCCESS);

  const std::vector<FormSetEntry> sets = browser.FormSets();
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].title, u"Test Setup");
  EXPECT_EQ(sets[0].help, u"Help");
  EXPECT_EQ(sets[1].title, u"Kinds");
  EXPECT_EQ(sets[2].title, u"Kinds Copy");
  EXPECT_EQ(sets[2].list, second);
  EXPECT_TRUE(SameGuid(sets[2].guid, kKindsGuid));

  ASSERT_EQ(browser.OpenFormSet(second, kKindsGuid), EFI_SUCCESS) << browser.LastError();
  EXPECT_EQ(browser.FormSetTitle(), u"Kinds Copy");
  EXPECT_EQ(browser.OpenFormSet(second, kFormSetGuid), EFI_NOT_FOUND);
  EXPECT_FALSE(browser.IsOpen());
}

TEST_F(BrowserKindsTest, ChangedFollowsTheUncommittedValues) {
  EXPECT_FALSE(browser.Changed());
  ASSERT_EQ(browser.SelectId(kKeep), EFI_SUCCESS);
  ASSERT_EQ(browser.SetValue(10), EFI_SUCCESS);
  EXPECT_TRUE(browser.Changed());
  ASSERT_EQ(browser.SetValue(9), EFI_SUCCESS);  // back to the committed value
  EXPECT_FALSE(browser.Changed());
  ASSERT_EQ(browser.SetValue(11), EFI_SUCCESS);
  browser.Discard();
  EXPECT_FALSE(browser.Changed());
  EXPECT_EQ(browser.QuestionValue(kKeep), 9u);
}

}  // namespace
}  // namespace zema::testing
