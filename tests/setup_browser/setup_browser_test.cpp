// The setup browser core driving the test formset through the driver's configuration access.
#include <gtest/gtest.h>

#include "tests/setup_browser/test_formset.h"

namespace zema::testing {
namespace {

TEST_F(SetupBrowserTest, OpensReadsStoresAndShowsTheFirstForm) {
  ASSERT_EQ(browser.OpenFormSet(kFormSetGuid), EFI_SUCCESS) << browser.LastError();
  // One ExtractConfig, then three FORM_OPEN and three RETRIEVE calls. The check is fatal because
  // the next lines index the log.
  ASSERT_EQ(driver.log.size(), 7u) << Log();
  // The request names the store's GUID, not the formset's, as hex of its bytes in memory order:
  // 5E7B0A11-0002-4000 becomes 110a7b5e 0200 0040.
  EXPECT_EQ(driver.log[0].rfind("ExtractConfig GUID=110a7b5e02000040", 0), 0u) << Log();
  // NAME is "Cfg" as four hex digits per UCS-2 unit (0043, 0066, 0067), and the whole 8-byte store
  // is asked for as one block.
  EXPECT_TRUE(driver.log[0].ends_with("&NAME=004300660067&PATH=&OFFSET=0&WIDTH=8")) << Log();
  // Form 1 has three questions with the callback flag: Enable (boolean, 4), Count (16-bit, 1) and
  // Apply (action, 10). Mode and Details lack the flag, and Verbose is on the other form. All the
  // FORM_OPEN calls come before the first RETRIEVE.
  EXPECT_EQ(std::vector<std::string>(driver.log.begin() + 1, driver.log.end()),
            (std::vector<std::string>{"FORM_OPEN 1 type 4", "FORM_OPEN 2 type 1", "FORM_OPEN 4 type 10",
                                      "RETRIEVE 1 type 4", "RETRIEVE 2 type 1", "RETRIEVE 4 type 10"}));
  EXPECT_EQ(browser.ScreenText(),
            "== Main ==\n  Options\n  Enable  [X]\n  Count  5\n  Mode  Fast\n  Apply\n  Details\n");
  // BrowserCallback serves the values the driver handed over.
  EXPECT_EQ(hii.Browser().StoreValues(kStoreGuid, u"Cfg"), driver.stored);
  browser.Exit();
  EXPECT_EQ(driver.log.back(), "FORM_CLOSE 4 type 10");
  // The browser's copy of the store lives only while the formset is open.
  EXPECT_FALSE(hii.Browser().StoreValues(kStoreGuid, u"Cfg").has_value());
}

TEST_F(SetupBrowserTest, ChangeGoesThroughCallbacksAndSubmitRoutesIt) {
  ASSERT_EQ(browser.OpenFormSetByTitle(u"Test Setup"), EFI_SUCCESS) << browser.LastError();
  driver.log.clear();
  ASSERT_EQ(browser.Select(u"Count"), EFI_SUCCESS);
  ASSERT_EQ(browser.SetValue(7), EFI_SUCCESS) << browser.LastError();
  EXPECT_EQ(driver.log, (std::vector<std::string>{"CHANGING 2 type 1 value 7", "CHANGED 2 type 1 value 7"}));
  // CHANGED saw the uncommitted value through BrowserCallback; the driver's store has not moved.
  ASSERT_EQ(driver.seenInChanged.size(), 8u);
  EXPECT_EQ(driver.seenInChanged[1], 7);
  // The driver's own bytes change in RouteConfig, so until Submit they still hold the 5 the
  // browser read at the start.
  EXPECT_EQ(driver.stored[1], 5);
  EXPECT_NE(browser.ScreenText().find("> Count  7\n"), std::string::npos) << browser.ScreenText();

  // Verbose (question 6) gets SUBMITTED too, although its form was never shown.
  ASSERT_EQ(browser.Submit(), EFI_SUCCESS) << browser.LastError();
  // Routed, then every callback question of the formset hears of the save.
  EXPECT_EQ(driver.log, (std::vector<std::string>{"CHANGING 2 type 1 value 7", "CHANGED 2 type 1 value 7",
                                                  "RouteConfig", "SUBMITTED 1 type 4", "SUBMITTED 2 type 1",
                                                  "SUBMITTED 4 type 10", "SUBMITTED 6 type 4"}));
  // Count is little-endian in bytes 1 and 2, so 7 is stored as 7, 0 and the neighbouring bytes
  // stay as they were.
  EXPECT_EQ(driver.stored, (Bytes{1, 7, 0, 2, 0, 0, 'A', 0}));
  // Nothing changed since: a second submit routes nothing.
  driver.log.clear();
  EXPECT_EQ(browser.Submit(), EFI_SUCCESS);
  EXPECT_TRUE(driver.log.empty()) << Log();
  browser.Exit();
}

TEST_F(SetupBrowserTest, ConditionsFollowTheUncommittedValues) {
  ASSERT_EQ(browser.OpenFormSet(kFormSetGuid), EFI_SUCCESS);
  ASSERT_EQ(browser.Select(u"Enable"), EFI_SUCCESS);
  // Both conditions test Enable == 0. The suppressed Count disappears from the screen, while Mode,
  // whose expression negates the test twice, stays visible but grayed.
  ASSERT_EQ(browser.SetValue(0), EFI_SUCCESS);
  EXPECT_EQ(browser.ScreenText(), "== Main ==\n  Options\n> Enable  [ ]\n  Mode  Fast  (grayed)\n  Apply\n  Details\n");
  EXPECT_EQ(browser.Select(u"Count"), EFI_NOT_FOUND);
  // A grayed question can still be selected; it is the write that is refused. A suppressed one
  // cannot even be selected.
  ASSERT_EQ(browser.SelectId(kMode), EFI_SUCCESS);
  EXPECT_EQ(browser.SetValue(0), EFI_WRITE_PROTECTED);
  EXPECT_EQ(browser.QuestionValue(kMode), 2u);
  ASSERT_EQ(browser.SelectId(kEnable), EFI_SUCCESS);
  // Turning Enable on again, still without a submit, makes Mode writable at once.
  ASSERT_EQ(browser.SetValue(1), EFI_SUCCESS);
  ASSERT_EQ(browser.SelectId(kMode), EFI_SUCCESS);
  EXPECT_EQ(browser.SetValue(0), EFI_SUCCESS);
  EXPECT_NE(browser.ScreenText().find("> Mode  Off\n"), std::string::npos) << browser.ScreenText();
  browser.Exit();
}

TEST_F(SetupBrowserTest, RefusedValuesLeaveTheQuestionAsItWas) {
  struct Case {
    EFI_QUESTION_ID question;
    std::uint64_t value;
    EFI_STATUS expected;
  };
  // 0x10005 would become a valid 5 if it were cut to 16 bits. 13 lies within 1..100, so it gets as
  // far as the driver's callback. Mode has options 0 and 2, so 1 fails although it lies between
  // them.
  const Case cases[] = {
      {kCount, 0, EFI_INVALID_PARAMETER},        // below the minimum
      {kCount, 101, EFI_INVALID_PARAMETER},      // above the maximum
      {kCount, 0x10005, EFI_INVALID_PARAMETER},  // wider than the question
      {kCount, 13, EFI_ACCESS_DENIED},           // CHANGING refuses it
      {kMode, 1, EFI_INVALID_PARAMETER},         // no such option
      {kEnable, 2, EFI_INVALID_PARAMETER},       // a checkbox is 0 or 1
  };
  ASSERT_EQ(browser.OpenFormSet(kFormSetGuid), EFI_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "question " << c.question << " value " << c.value);
    const std::optional<std::uint64_t> before = browser.QuestionValue(c.question);
    ASSERT_EQ(browser.SelectId(c.question), EFI_SUCCESS);
    driver.log.clear();
    EXPECT_EQ(browser.SetValue(c.value), c.expected);
    EXPECT_EQ(browser.QuestionValue(c.question), before);
    // CHANGING may be in the log, as it is for 13, but a refused value must not be announced as
    // changed.
    for (const std::string& line : driver.log) EXPECT_EQ(line.rfind("CHANGED", 0), std::string::npos) << line;
  }
  EXPECT_EQ(browser.SelectId(kApply), EFI_SUCCESS);
  // An action has no value in a store, so there is nothing to set; it is run with Press instead.
  EXPECT_EQ(browser.SetValue(1), EFI_UNSUPPORTED);
  browser.Exit();
}

TEST_F(SetupBrowserTest, ActionRequestsAreHonoured) {
  struct Case {
    EFI_BROWSER_ACTION_REQUEST request;
    std::uint8_t stored;  // the driver's Count afterwards
    bool open;
    std::uint64_t shown;  // Count in the browser, when still open
    bool reset, reconnect;
  };
  // Each row starts with 5 in the driver and an uncommitted 9 in the browser. The submit and apply
  // rows store the 9, the discard rows drop it, and a plain exit or a reset closes without saving.
  // A reconnect is just noted: the form stays open with 9 still pending.
  const Case cases[] = {
      {EFI_BROWSER_ACTION_REQUEST_NONE, 5, true, 9, false, false},
      {EFI_BROWSER_ACTION_REQUEST_SUBMIT, 9, true, 9, false, false},
      {EFI_BROWSER_ACTION_REQUEST_FORM_APPLY, 9, true, 9, false, false},
      {EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY, 9, true, 9, false, false},
      {EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD, 5, true, 5, false, false},
      {EFI_BROWSER_ACTION_REQUEST_RECONNECT, 5, true, 9, false, true},
      {EFI_BROWSER_ACTION_REQUEST_EXIT, 5, false, 0, false, false},
      {EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT, 9, false, 0, false, false},
      {EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT, 5, false, 0, false, false},
      {EFI_BROWSER_ACTION_REQUEST_RESET, 5, false, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "request " << c.request);
    // The rows share one driver, and the submitting ones leave 9 in its store, so the start value
    // has to be restored each time.
    driver.stored = {1, 5, 0, 2, 0, 0, 'A', 0};
    driver.applyRequest = c.request;
    ASSERT_EQ(browser.OpenFormSet(kFormSetGuid), EFI_SUCCESS);
    ASSERT_EQ(browser.Select(u"Count"), EFI_SUCCESS);
    ASSERT_EQ(browser.SetValue(9), EFI_SUCCESS);
    ASSERT_EQ(browser.Select(u"Apply"), EFI_SUCCESS);
    // Clearing here drops the calls made by opening and by setting Count, so the first two entries
    // belong to the press.
    driver.log.clear();
    EXPECT_EQ(browser.Press(), EFI_SUCCESS) << browser.LastError();
    EXPECT_EQ(driver.log.at(0), "CHANGING 4 type 10 value 12");
    EXPECT_EQ(driver.log.at(1), "CHANGED 4 type 10 value 12");
    EXPECT_EQ(driver.stored[1], c.stored);
    EXPECT_EQ(browser.IsOpen(), c.open);
    if (c.open) {
      EXPECT_EQ(browser.QuestionValue(kCount), c.shown);
    } else {
      EXPECT_EQ(driver.log.back(), "FORM_CLOSE 4 type 10") << Log();
    }
    EXPECT_EQ(browser.ResetRequested(), c.reset);
    // The same browser object serves all rows, so the row after the reconnect also shows that the
    // flag does not carry over to the next opening.
    EXPECT_EQ(browser.ReconnectRequested(), c.reconnect);
    browser.Exit();
  }
}

TEST_F(SetupBrowserTest, RefOpensItsFormAndBackReturns) {
  // The stored Verbose byte is 0, so the checked box expected below can come only from the value
  // the RETRIEVE callback writes.
  driver.retrieveVerbose = 1;
  ASSERT_EQ(browser.OpenFormSet(kFormSetGuid), EFI_SUCCESS);
  ASSERT_EQ(browser.Select(u"Details"), EFI_SUCCESS);
  driver.log.clear();
  ASSERT_EQ(browser.Press(), EFI_SUCCESS) << browser.LastError();
  // The old form's questions are closed before the new form's are opened. Details itself has no
  // callback flag, so following it adds no CHANGING or CHANGED.
  EXPECT_EQ(driver.log, (std::vector<std::string>{"FORM_CLOSE 1 type 4", "FORM_CLOSE 2 type 1", "FORM_CLOSE 4 type 10",
                                                  "FORM_OPEN 6 type 4", "RETRIEVE 6 type 4"}));
  EXPECT_EQ(browser.FormId(), 2);
  // What RETRIEVE put in the value is shown.
  EXPECT_EQ(browser.ScreenText(), "== Detail Form ==\n  Version  1.0\n  Verbose  [X]\n  Name  A\n  Details\n");
  // A reference to a form the formset lacks goes nowhere and sends no callback.
  ASSERT_EQ(browser.SelectId(kNowhere), EFI_SUCCESS);
  driver.log.clear();
  EXPECT_EQ(browser.Press(), EFI_NOT_FOUND);
  EXPECT_TRUE(driver.log.empty()) << Log();
  EXPECT_EQ(browser.FormId(), 2);
  ASSERT_EQ(browser.SelectId(kName), EFI_SUCCESS);
  // SetValue takes a number, which does not suit a string question even when the number would fit
  // its width.
  EXPECT_EQ(browser.SetValue(1), EFI_UNSUPPORTED);
  ASSERT_EQ(browser.Back(), EFI_SUCCESS);
  EXPECT_EQ(browser.FormId(), 1);
  // Form 1 was opened first, so after one step back there is no earlier form to return to.
  EXPECT_EQ(browser.Back(), EFI_NOT_FOUND);
  browser.Exit();
}

TEST_F(SetupBrowserTest, OpenFailuresLeaveNothingOpen) {
  // This GUID occurs in the package, but as a store's, and must not be taken for a formset's.
  EXPECT_EQ(browser.OpenFormSet(kStoreGuid), EFI_NOT_FOUND);
  EXPECT_EQ(browser.OpenFormSetByTitle(u"Nothing"), EFI_NOT_FOUND);
  driver.extractStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(browser.OpenFormSet(kFormSetGuid), EFI_DEVICE_ERROR);
  EXPECT_FALSE(browser.IsOpen());
  // The status is the driver's own code, so the message has to name the store whose read failed.
  EXPECT_NE(browser.LastError().find("Cfg"), std::string::npos) << browser.LastError();
  EXPECT_FALSE(hii.Browser().StoreValues(kStoreGuid, u"Cfg").has_value());
  EXPECT_EQ(browser.Select(u"Enable"), EFI_NOT_READY);
}

TEST_F(HiiTest, MalformedFormsAreNotOpenedAndSayWhy) {
  // The null driver handle plays no part in the result: the message checked below is about the
  // opcode, not about configuration access.
  Register(PackageList(kListGuid, {FormsPackage(Bytes{EFI_IFR_FORM_SET_OP, 0x00}), TestStrings()}), nullptr);
  BrowserCore browser{machine, hii};
  EXPECT_EQ(browser.OpenFormSet(kFormSetGuid), EFI_NOT_FOUND);
  EXPECT_NE(browser.LastError().find("unreadable: opcode 0x0e at offset 4 has length 0"), std::string::npos)
      << browser.LastError();
}

TEST_F(HiiTest, FormSetOfADriverWithoutConfigAccessIsNotOpened) {
  // The same well-formed list that opens in the other tests, but registered without a driver
  // handle, so there is nobody to read the store from.
  Register(TestPackageList(), nullptr);
  BrowserCore browser{machine, hii};
  EXPECT_EQ(browser.OpenFormSet(kFormSetGuid), EFI_NOT_FOUND);
  EXPECT_NE(browser.LastError().find("configuration access"), std::string::npos) << browser.LastError();
}

}  // namespace
}  // namespace zema::testing
