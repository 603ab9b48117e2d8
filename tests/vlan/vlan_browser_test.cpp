// The VLAN form as a person uses it, through the setup browser core and the real image: enter
// the VLAN form, type an ID and a priority, press "Add VLAN", mark listed VLANs and remove them.
#include "emulator/hii/browser_core.h"
#include "tests/vlan/vlan_fixture.h"

namespace zema::testing {
namespace {

constexpr EFI_QUESTION_ID kVlanIdQuestion = 1;
constexpr EFI_QUESTION_ID kPriorityQuestion = 2;
constexpr EFI_QUESTION_ID kFirstListed = 3;

class VlanBrowserTest : public VlanTest {
 protected:
  void SetUp() override {
    VlanTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(ManageNewController());
    ASSERT_NO_FATAL_FAILURE(EnterVlanForm(*nic));
  }
  void TearDown() override {
    browser.Exit();
    VlanTest::TearDown();
  }

  // Opens the controller's formset on its entry form and follows "Enter Configuration Menu".
  void EnterVlanForm(NetworkController& controller) {
    ASSERT_EQ(browser.OpenFormSet(FormList(controller.Handle()), kVlanFormsetGuid), EFI_SUCCESS) << browser.LastError();
    ASSERT_EQ(browser.FormId(), 2);
    ASSERT_EQ(browser.Select(u"Enter Configuration Menu"), EFI_SUCCESS) << browser.ScreenText();
    ASSERT_EQ(browser.Press(), EFI_SUCCESS) << browser.LastError();
    ASSERT_EQ(browser.FormId(), 1);
  }

  EFI_STATUS Type(EFI_QUESTION_ID question, std::uint64_t value) {
    const EFI_STATUS selected = browser.SelectId(question);
    return selected != EFI_SUCCESS ? selected : browser.SetValue(value);
  }
  EFI_STATUS PressButton(std::u16string_view prompt) {
    const EFI_STATUS selected = browser.Select(prompt);
    return selected != EFI_SUCCESS ? selected : browser.Press();
  }
  void AddVlan(std::uint16_t id, std::uint8_t priority) {
    ASSERT_EQ(Type(kVlanIdQuestion, id), EFI_SUCCESS) << browser.LastError();
    ASSERT_EQ(Type(kPriorityQuestion, priority), EFI_SUCCESS) << browser.LastError();
    ASSERT_EQ(PressButton(u"Add VLAN"), EFI_SUCCESS) << browser.LastError();
  }

  // The form's lines from the list subtitle to "Remove VLAN", both included.
  std::vector<std::u16string> ListLines() {
    std::vector<std::u16string> lines;
    bool inList = false;
    for (const ShownLine& line : browser.Screen()) {
      inList = inList || line.prompt == u"Configured VLAN List";
      if (inList) {
        lines.push_back(line.value.empty() ? line.prompt : line.prompt + u" " + line.value);
      }
    }
    return lines;
  }

  // The removal marks as the browser holds them.
  Bytes Marks() {
    const Bytes store =
        hii.Browser().StoreValues(kVlanFormsetGuid, kVlanStoreName).value_or(Bytes(kVlanStoreSize, 0xEE));
    return Bytes(store.begin() + 3, store.begin() + 103);
  }

  BrowserCore browser{machine, hii};
};

TEST_F(VlanBrowserTest, EmptyControllerShowsTheListHeadingThenRemove) {
  EXPECT_EQ(browser.FormTitle(), u"VLAN Configuration");
  EXPECT_EQ(ListLines(), (std::vector<std::u16string>{u"Configured VLAN List", u"Remove VLAN"}));
  EXPECT_EQ(browser.QuestionValue(kVlanIdQuestion), 0u);
}

TEST_F(VlanBrowserTest, AddedVlanExistsIsConnectedAndListed) {
  ASSERT_NO_FATAL_FAILURE(AddVlan(100, 5));
  EXPECT_EQ(nic->Vlans(), (std::map<std::uint16_t, std::uint8_t>{{100, 5}}));
  EXPECT_TRUE(net.Bound(nic->VlanHandle(100)));
  // The add asked the browser to apply the form and cleared both fields.
  EXPECT_EQ(browser.LastRequest(), static_cast<EFI_BROWSER_ACTION_REQUEST>(EFI_BROWSER_ACTION_REQUEST_FORM_APPLY));
  EXPECT_EQ(browser.QuestionValue(kVlanIdQuestion), 0u);
  EXPECT_EQ(browser.QuestionValue(kPriorityQuestion), 0u);
  EXPECT_FALSE(browser.Changed());

  // The form shown is the one the driver rewrote: the list in ID order.
  ASSERT_NO_FATAL_FAILURE(AddVlan(7, 0));
  EXPECT_EQ(ListLines(), (std::vector<std::u16string>{u"Configured VLAN List", u"  VLAN ID:   7, Priority:0 [ ]",
                                                      u"  VLAN ID: 100, Priority:5 [ ]", u"Remove VLAN"}));
}

TEST_F(VlanBrowserTest, ValuesOutsideTheQuestionsRangesAreRefused) {
  EXPECT_EQ(Type(kVlanIdQuestion, 4095), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Type(kPriorityQuestion, 8), EFI_INVALID_PARAMETER);
  ASSERT_NO_FATAL_FAILURE(AddVlan(4094, 7));
  EXPECT_EQ(nic->Vlans(), (std::map<std::uint16_t, std::uint8_t>{{4094, 7}}));
}

TEST_F(VlanBrowserTest, MarkedVlansAreRemovedAndTheRestStay) {
  for (std::uint16_t id : {10, 20, 30}) {
    ASSERT_NO_FATAL_FAILURE(AddVlan(id, 1));
  }
  ASSERT_EQ(Type(kFirstListed + 0, 1), EFI_SUCCESS) << browser.ScreenText();
  ASSERT_EQ(Type(kFirstListed + 2, 1), EFI_SUCCESS);
  EXPECT_EQ(ListLines(), (std::vector<std::u16string>{u"Configured VLAN List", u"  VLAN ID:  10, Priority:1 [X]",
                                                      u"  VLAN ID:  20, Priority:1 [ ]",
                                                      u"  VLAN ID:  30, Priority:1 [X]", u"Remove VLAN"}));
  ASSERT_EQ(PressButton(u"Remove VLAN"), EFI_SUCCESS) << browser.LastError();
  EXPECT_EQ(nic->Vlans(), (std::map<std::uint16_t, std::uint8_t>{{20, 1}}));
  // The marks are cleared with the removal, and the list shows what is left.
  EXPECT_EQ(Marks(), Bytes(100, 0));
  EXPECT_EQ(ListLines(),
            (std::vector<std::u16string>{u"Configured VLAN List", u"  VLAN ID:  20, Priority:1 [ ]", u"Remove VLAN"}));
  ASSERT_EQ(Type(kFirstListed, 1), EFI_SUCCESS);
  ASSERT_EQ(PressButton(u"Remove VLAN"), EFI_SUCCESS);
  EXPECT_TRUE(nic->Vlans().empty());
}

// A mark set before an add stays on the VLAN it was set on, though the add moves that VLAN
// down the list.
TEST_F(VlanBrowserTest, MarkFollowsItsVlanAcrossAnAdd) {
  ASSERT_NO_FATAL_FAILURE(AddVlan(10, 0));
  ASSERT_NO_FATAL_FAILURE(AddVlan(30, 0));
  ASSERT_EQ(Type(kFirstListed + 1, 1), EFI_SUCCESS);  // VLAN 30
  ASSERT_NO_FATAL_FAILURE(AddVlan(20, 0));
  EXPECT_EQ(ListLines(), (std::vector<std::u16string>{u"Configured VLAN List", u"  VLAN ID:  10, Priority:0 [ ]",
                                                      u"  VLAN ID:  20, Priority:0 [ ]",
                                                      u"  VLAN ID:  30, Priority:0 [X]", u"Remove VLAN"}));
  ASSERT_EQ(PressButton(u"Remove VLAN"), EFI_SUCCESS);
  EXPECT_EQ(nic->Vlans(), (std::map<std::uint16_t, std::uint8_t>{{10, 0}, {20, 0}}));
}

TEST_F(VlanBrowserTest, EachControllerHasItsOwnForm) {
  NetworkController& other = net.AddController({.mac = {0x02, 0, 0, 0, 0, 0x02}});
  ASSERT_EQ(Connect(other.Handle()), EFI_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(AddVlan(10, 1));
  ASSERT_NO_FATAL_FAILURE(EnterVlanForm(other));
  EXPECT_EQ(browser.String(3), u"VLAN Configuration (MAC:020000000002)");
  ASSERT_NO_FATAL_FAILURE(AddVlan(20, 2));
  EXPECT_EQ(nic->Vlans(), (std::map<std::uint16_t, std::uint8_t>{{10, 1}}));
  EXPECT_EQ(other.Vlans(), (std::map<std::uint16_t, std::uint8_t>{{20, 2}}));
}

}  // namespace
}  // namespace zema::testing
