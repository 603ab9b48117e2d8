// The VLAN form's handlers through the real image: values for the browser, entering the form,
// adding and removing VLANs with the browser's uncommitted values, and the list they leave.
#include <cstring>

#include "emulator/hii/hii_string.h"
#include "tests/common/named_case.h"
#include "tests/vlan/vlan_fixture.h"

namespace zema::testing {
namespace {

using zema::testing::PrintTo;

constexpr EFI_QUESTION_ID kAdd = kVlanAddQuestion;
constexpr EFI_QUESTION_ID kRemove = kVlanRemoveQuestion;
constexpr EFI_QUESTION_ID kEnter = kVlanEnterQuestion;
constexpr std::size_t kStoreSize = kVlanStoreSize;

// What the driver asks of the platform, in order: the VLAN IDs it removes and the handles it
// connects (the real calls still run).
std::vector<std::uint16_t> gRemoved;
std::vector<EFI_HANDLE> gConnected;
decltype(EFI_VLAN_CONFIG_PROTOCOL::Remove) gRealRemove = nullptr;
decltype(EFI_BOOT_SERVICES::ConnectController) gRealConnect = nullptr;

EFI_STATUS EFIAPI RecordedRemove(EFI_VLAN_CONFIG_PROTOCOL* This, UINT16 VlanId) {
  gRemoved.push_back(VlanId);
  return gRealRemove(This, VlanId);
}
EFI_STATUS EFIAPI RecordedConnect(EFI_HANDLE Controller, EFI_HANDLE* Drivers, EFI_DEVICE_PATH_PROTOCOL* Remaining,
                                  BOOLEAN Recursive) {
  gConnected.push_back(Controller);
  return gRealConnect(Controller, Drivers, Remaining, Recursive);
}

struct Listed {
  EFI_QUESTION_ID question;
  std::uint16_t offset;
  std::u16string text;
  bool operator==(const Listed&) const = default;
};

class VlanFormTest : public VlanTest {
 protected:
  void SetUp() override {
    VlanTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(ManageNewController());
  }

  // The browser shows the form: the store holds what the user typed and marked.
  void Browse(std::uint16_t vlanId, std::uint8_t priority, std::vector<std::size_t> marks = {}) {
    BrowseVlanStore(hii, vlanId, priority, marks);
  }
  Bytes Store() { return hii.Browser().StoreValues(kVlanFormsetGuid, kVlanStoreName).value_or(Bytes{}); }

  EFI_STATUS Press(EFI_QUESTION_ID question, EFI_BROWSER_ACTION action = EFI_BROWSER_ACTION_CHANGED) {
    request = EFI_BROWSER_ACTION_REQUEST_NONE;
    return access->Callback(access, action, question, EFI_IFR_TYPE_ACTION, nullptr, &request);
  }
  EFI_STATUS Add(std::uint16_t vlanId, std::uint8_t priority) {
    Browse(vlanId, priority);
    return Press(kAdd);
  }

  // The checkboxes of the VLAN list as the registered form holds them.
  std::vector<Listed> List() {
    const EFI_HII_HANDLE list = FormList(nic->Handle());
    const Bytes forms = Package(list, EFI_HII_PACKAGE_FORMS);
    std::vector<Listed> listed;
    for (std::size_t at = 4; at + 2 <= forms.size();) {
      const std::size_t length = forms[at + 1] & 0x7F;
      if (length < 2 || length > forms.size() - at) {
        ADD_FAILURE() << "malformed opcode at " << at;
        break;
      }
      if (forms[at] == EFI_IFR_CHECKBOX_OP) {
        EFI_IFR_CHECKBOX box;
        std::memcpy(&box, forms.data() + at, sizeof(box));
        EXPECT_EQ(box.Question.Header.Help, 14);
        EXPECT_EQ(box.Question.VarStoreId, 1);
        listed.push_back({box.Question.QuestionId, box.Question.VarStoreInfo.VarOffset,
                          box.Question.Header.Prompt == 0 ? u"" : Text(list, box.Question.Header.Prompt)});
      }
      at += length;
    }
    return listed;
  }
  // The highest string id the controller's strings package numbers.
  EFI_STRING_ID LastStringId() {
    const auto strings = ParseStringPackage(Package(FormList(nic->Handle()), EFI_HII_PACKAGE_STRINGS));
    EXPECT_TRUE(strings) << strings.Message();
    return strings ? strings->lastId : 0;
  }
  // Records Remove of the controller's protocol and ConnectController from here on.
  void RecordCalls() {
    gRemoved.clear();
    gConnected.clear();
    gRealRemove = nic->VlanConfig()->Remove;
    nic->VlanConfig()->Remove = RecordedRemove;
    gRealConnect = machine.BootServices()->ConnectController;
    machine.BootServices()->ConnectController = RecordedConnect;
  }
  void TearDown() override {
    if (gRealRemove != nullptr) {
      nic->VlanConfig()->Remove = gRealRemove;
      machine.BootServices()->ConnectController = gRealConnect;
      gRealRemove = nullptr;
    }
    VlanTest::TearDown();
  }
  std::vector<std::u16string> ListTexts() {
    std::vector<std::u16string> texts;
    for (std::size_t i = 0; const Listed& entry : List()) {
      EXPECT_EQ(entry.question, 3 + i);
      EXPECT_EQ(entry.offset, 3 + i);
      texts.push_back(entry.text);
      ++i;
    }
    return texts;
  }

  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
};

TEST_F(VlanFormTest, ExtractConfigAnswersAZeroStore) {
  EFI_STRING progress = reinterpret_cast<EFI_STRING>(1);
  EFI_STRING results = nullptr;
  ASSERT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(progress, nullptr);
  const std::u16string text(results);
  machine.BootServices()->FreePool(results);
  // The header names the form child's path (the handle the package list belongs to).
  std::u16string header = u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061&PATH=";
  const auto* path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
      machine.Protocols().InterfaceOf(Child(nic->Handle()), EFI_DEVICE_PATH_PROTOCOL_GUID));
  ASSERT_NE(path, nullptr);
  const auto* pathBytes = reinterpret_cast<const std::uint8_t*>(path);
  for (std::size_t i = 0; i < *DevicePathLength(path) + END_DEVICE_PATH_LENGTH; ++i) {
    const char digits[] = "0123456789abcdef";
    header += static_cast<char16_t>(digits[pathBytes[i] >> 4]);
    header += static_cast<char16_t>(digits[pathBytes[i] & 15]);
  }
  EXPECT_EQ(text, header + u"&OFFSET=0&WIDTH=0000000000000068&VALUE=" + std::u16string(2 * kStoreSize, u'0'))
      << std::string(text.begin(), text.end());

  // A request of the store without elements is answered for the whole store, progress at its
  // end; one with elements is answered for those.
  const struct {
    std::u16string request;
    std::u16string elements;
  } requests[] = {
      {header, u"&OFFSET=0&WIDTH=0000000000000068&VALUE=" + std::u16string(2 * kStoreSize, u'0')},
      {header + u"&OFFSET=2&WIDTH=1", u"&OFFSET=2&WIDTH=1&VALUE=00"},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(std::string(r.request.begin(), r.request.end()));
    progress = nullptr;
    results = nullptr;
    ASSERT_EQ(access->ExtractConfig(access, r.request.c_str(), &progress, &results), EFI_SUCCESS);
    EXPECT_EQ(progress, r.request.c_str() + r.request.size());
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(std::u16string(results), header + r.elements);
    machine.BootServices()->FreePool(results);
  }

  const CHAR16 other[] = u"GUID=00112233445566778899aabbccddeeff&NAME=0041&PATH=00&OFFSET=0&WIDTH=1";
  progress = nullptr;
  EXPECT_EQ(access->ExtractConfig(access, other, &progress, &results), EFI_NOT_FOUND);
  EXPECT_EQ(progress, other);
  EXPECT_EQ(access->ExtractConfig(access, nullptr, nullptr, &results), EFI_INVALID_PARAMETER);
}

TEST_F(VlanFormTest, RouteConfigAcceptsItsStoreAndChangesNothing) {
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  ASSERT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_SUCCESS);
  const std::u16string config(results);
  machine.BootServices()->FreePool(results);
  EXPECT_EQ(access->RouteConfig(access, config.c_str(), &progress), EFI_SUCCESS);
  EXPECT_EQ(progress, config.c_str() + config.size());
  EXPECT_TRUE(nic->Vlans().empty());
  const CHAR16 other[] = u"GUID=00112233445566778899aabbccddeeff&NAME=0041&PATH=00";
  EXPECT_EQ(access->RouteConfig(access, other, &progress), EFI_NOT_FOUND);
  EXPECT_EQ(progress, other);
  EXPECT_EQ(access->RouteConfig(access, nullptr, &progress), EFI_INVALID_PARAMETER);
}

TEST_F(VlanFormTest, ActionsTheFormDoesNotHandle) {
  EXPECT_EQ(Press(kEnter, EFI_BROWSER_ACTION_RETRIEVE), EFI_UNSUPPORTED);
  EXPECT_EQ(Press(kEnter, EFI_BROWSER_ACTION_SUBMITTED), EFI_UNSUPPORTED);
  EXPECT_EQ(Press(kEnter, EFI_BROWSER_ACTION_FORM_OPEN), EFI_SUCCESS);
  EXPECT_EQ(Press(kEnter, EFI_BROWSER_ACTION_FORM_CLOSE), EFI_SUCCESS);
  EXPECT_EQ(nic->Calls(NetworkCall::kFind), 0u);
}

TEST_F(VlanFormTest, EnteringTheFormListsTheControllersVlans) {
  nic->VlanConfig()->Set(nic->VlanConfig(), 10, 3);
  nic->VlanConfig()->Set(nic->VlanConfig(), 4094, 7);
  nic->VlanConfig()->Set(nic->VlanConfig(), 0, 0);
  Browse(0, 0);
  ASSERT_EQ(Press(kEnter, EFI_BROWSER_ACTION_CHANGING), EFI_SUCCESS);
  EXPECT_EQ(ListTexts(), (std::vector<std::u16string>{u"  VLAN ID:   0, Priority:0", u"  VLAN ID:  10, Priority:3",
                                                      u"  VLAN ID:4094, Priority:7"}));
}

TEST_F(VlanFormTest, AddCreatesTheVlanConnectsItAndClearsTheFields) {
  ASSERT_EQ(Add(100, 5), EFI_SUCCESS);
  EXPECT_EQ(nic->Vlans(), (std::map<std::uint16_t, std::uint8_t>{{100, 5}}));
  EXPECT_EQ(request, static_cast<EFI_BROWSER_ACTION_REQUEST>(EFI_BROWSER_ACTION_REQUEST_FORM_APPLY));
  EXPECT_TRUE(net.Bound(nic->VlanHandle(100)));
  EXPECT_EQ(Store(), Bytes(kStoreSize, 0));
  EXPECT_EQ(ListTexts(), (std::vector<std::u16string>{u"  VLAN ID: 100, Priority:5"}));

  // The same ID again changes its priority.
  ASSERT_EQ(Add(100, 2), EFI_SUCCESS);
  EXPECT_EQ(nic->Vlans(), (std::map<std::uint16_t, std::uint8_t>{{100, 2}}));
  EXPECT_EQ(ListTexts(), (std::vector<std::u16string>{u"  VLAN ID: 100, Priority:2"}));

  // A refused Set leaves the list as the controller holds it; with no VLAN 7 to connect, the
  // controller itself is connected.
  RecordCalls();
  nic->Fail(NetworkCall::kSet, EFI_DEVICE_ERROR);
  ASSERT_EQ(Add(7, 1), EFI_SUCCESS);
  EXPECT_EQ(ListTexts(), (std::vector<std::u16string>{u"  VLAN ID: 100, Priority:2"}));
  EXPECT_EQ(gConnected, std::vector<EFI_HANDLE>{nic->Handle()});
}

TEST_F(VlanFormTest, AddWithoutTheBrowsersValuesCreatesNothing) {
  hii.Browser().CloseStores();
  ASSERT_EQ(Press(kAdd), EFI_SUCCESS);
  EXPECT_EQ(nic->Calls(NetworkCall::kSet), 0u);
  EXPECT_TRUE(nic->Vlans().empty());
}

TEST_F(VlanFormTest, ActionWithoutActionRequestChangesNothing) {
  Browse(100, 5);
  EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGED, kAdd, EFI_IFR_TYPE_ACTION, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGED, kRemove, EFI_IFR_TYPE_ACTION, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(nic->Calls(NetworkCall::kSet), 0u);
  EXPECT_EQ(nic->Calls(NetworkCall::kFind), 0u);
  EXPECT_EQ(Store()[0], 100);
}

TEST_F(VlanFormTest, RemoveTakesTheMarkedVlansAway) {
  for (std::uint16_t id : {10, 20, 30}) {
    ASSERT_EQ(Add(id, 1), EFI_SUCCESS);
  }
  const unsigned connects = static_cast<unsigned>(machine.CallCount("ConnectController"));
  RecordCalls();
  Browse(0, 0, {0, 2});
  ASSERT_EQ(Press(kRemove), EFI_SUCCESS);
  EXPECT_EQ(gRemoved, (std::vector<std::uint16_t>{10, 30}));  // in list order
  EXPECT_EQ(nic->Vlans(), (std::map<std::uint16_t, std::uint8_t>{{20, 1}}));
  EXPECT_EQ(request, static_cast<EFI_BROWSER_ACTION_REQUEST>(EFI_BROWSER_ACTION_REQUEST_FORM_APPLY));
  EXPECT_EQ(Store(), Bytes(kStoreSize, 0));
  EXPECT_EQ(ListTexts(), (std::vector<std::u16string>{u"  VLAN ID:  20, Priority:1"}));
  EXPECT_EQ(machine.CallCount("ConnectController"), connects);  // some VLANs are left

  Browse(0, 0, {0});
  ASSERT_EQ(Press(kRemove), EFI_SUCCESS);
  EXPECT_TRUE(nic->Vlans().empty());
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(machine.CallCount("ConnectController"), connects + 1);  // the last one went: reconnect
  EXPECT_EQ(gConnected, std::vector<EFI_HANDLE>{nic->Handle()});
}

// Every refresh gives each listed VLAN a new string; none is removed while the form lives.
TEST_F(VlanFormTest, EachRefreshAddsOneStringPerListedVlan) {
  const EFI_STRING_ID created = LastStringId();
  EXPECT_EQ(created, 19);
  for (std::uint16_t id : {5, 6, 7}) {
    nic->VlanConfig()->Set(nic->VlanConfig(), id, 0);
  }
  for (int refresh = 0; refresh < 2; ++refresh) {
    Browse(0, 0);
    ASSERT_EQ(Press(kEnter, EFI_BROWSER_ACTION_CHANGING), EFI_SUCCESS);
  }
  EXPECT_EQ(LastStringId(), created + 2 * 3);
  EXPECT_EQ(ListTexts(), (std::vector<std::u16string>{u"  VLAN ID:   5, Priority:0", u"  VLAN ID:   6, Priority:0",
                                                      u"  VLAN ID:   7, Priority:0"}));
}

// Each form works on its own controller, and a stopped and restarted controller's form lists
// what the controller still holds.
TEST_F(VlanFormTest, TwoControllersSideBySideAndAcrossStopStart) {
  NetworkController& other = net.AddController({.mac = {0x02, 0, 0, 0, 0, 0x02}});
  ASSERT_EQ(Connect(other.Handle()), EFI_SUCCESS);
  EFI_HII_CONFIG_ACCESS_PROTOCOL* otherAccess = Access(other.Handle());
  ASSERT_NE(otherAccess, access);
  ASSERT_EQ(Add(10, 1), EFI_SUCCESS);
  Browse(20, 2);
  ASSERT_EQ(
      otherAccess->Callback(otherAccess, EFI_BROWSER_ACTION_CHANGED, kAdd, EFI_IFR_TYPE_ACTION, nullptr, &request),
      EFI_SUCCESS);
  EXPECT_EQ(nic->Vlans(), (std::map<std::uint16_t, std::uint8_t>{{10, 1}}));
  EXPECT_EQ(other.Vlans(), (std::map<std::uint16_t, std::uint8_t>{{20, 2}}));
  EXPECT_EQ(ListTexts(), (std::vector<std::u16string>{u"  VLAN ID:  10, Priority:1"}));

  ASSERT_EQ(Disconnect(nic->Handle()), EFI_SUCCESS);
  ASSERT_EQ(Connect(nic->Handle()), EFI_SUCCESS);
  access = Access(nic->Handle());
  Browse(0, 0);
  ASSERT_EQ(Press(kEnter, EFI_BROWSER_ACTION_CHANGING), EFI_SUCCESS);
  EXPECT_EQ(ListTexts(), (std::vector<std::u16string>{u"  VLAN ID:  10, Priority:1"}));
}

// A mark belongs to a VLAN, not to a position: an add that moves the VLAN moves its mark.
TEST_F(VlanFormTest, MarksFollowTheirVlansAcrossAnAdd) {
  ASSERT_EQ(Add(10, 0), EFI_SUCCESS);
  ASSERT_EQ(Add(30, 0), EFI_SUCCESS);
  Bytes store(kStoreSize, 0);
  const std::uint16_t id = 20;
  std::memcpy(store.data(), &id, 2);
  store[3 + 1] = 1;  // VLAN 30 marked
  hii.Browser().OpenStore(kVlanFormsetGuid, kVlanStoreName, store);
  ASSERT_EQ(Press(kAdd), EFI_SUCCESS);
  const Bytes after = Store();
  EXPECT_EQ(after[3 + 1], 0);  // VLAN 20 now sits at position 1, unmarked
  EXPECT_EQ(after[3 + 2], 1);  // VLAN 30 kept its mark
  ASSERT_EQ(Press(kRemove), EFI_SUCCESS);
  EXPECT_EQ(nic->Vlans(), (std::map<std::uint16_t, std::uint8_t>{{10, 0}, {20, 0}}));
}

struct FindCase {
  const char* name;
  FindReply reply;
  std::vector<std::u16string> texts;
};

class VlanFindTest : public VlanFormTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(VlanFindTest, ListShowsWhatTheSearchSoundlyReturned) {
  nic->ScriptFind(GetParam().reply);
  Browse(0, 0);
  ASSERT_EQ(Press(kEnter, EFI_BROWSER_ACTION_CHANGING), EFI_SUCCESS);
  EXPECT_EQ(ListTexts(), GetParam().texts);
}

INSTANTIATE_TEST_SUITE_P(Replies, VlanFindTest,
                         ::testing::Values(
                             // Another driver's IDs can exceed four digits: no padding then, and nothing overruns.
                             FindCase{"FiveDigitId",
                                      {.entries = {{10000, 1}, {7, 0}}},
                                      {u"  VLAN ID:10000, Priority:1", u"  VLAN ID:   7, Priority:0"}},
                             FindCase{"CountWithoutEntries", {.count = 5, .nullEntries = true}, {}},
                             FindCase{"FailedSearch", {.entries = {{1, 1}}, .status = EFI_DEVICE_ERROR}, {}}),
                         ByName);

TEST_F(VlanFormTest, ListStopsAtOneHundredVlans) {
  for (std::uint16_t id = 1; id <= 101; ++id) {
    nic->VlanConfig()->Set(nic->VlanConfig(), id, 0);
  }
  Browse(0, 0);
  ASSERT_EQ(Press(kEnter, EFI_BROWSER_ACTION_CHANGING), EFI_SUCCESS);
  const std::vector<std::u16string> texts = ListTexts();  // checks question ids 3 to 102
  ASSERT_EQ(texts.size(), 100u);
  EXPECT_EQ(texts.back(), u"  VLAN ID: 100, Priority:0");
  // Marking the hundredth removes VLAN 100, never the unlisted 101.
  Browse(0, 0, {99});
  ASSERT_EQ(Press(kRemove), EFI_SUCCESS);
  EXPECT_FALSE(nic->Vlans().contains(100));
  EXPECT_TRUE(nic->Vlans().contains(101));
}

// Every allocation of an add fails in turn: the call never leaks, and the list afterwards
// always shows what the controller holds.
TEST_F(VlanFormTest, AllocationFailureSweepOverCallback) {
  const std::size_t live = machine.Pool().LiveCount();
  std::size_t refused = 0;
  EFI_STATUS last = EFI_OUT_OF_RESOURCES;
  for (std::size_t n = 1; n < 100; ++n) {
    SCOPED_TRACE(n);
    const std::uint16_t id = 100;
    nic->VlanConfig()->Remove(nic->VlanConfig(), id);
    Browse(id, 1);
    machine.Pool().FailNth(n);
    const EFI_STATUS status = Press(kAdd);
    machine.Pool().FailNth(0);
    EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(machine.Pool().LiveCount(), live) << machine.Pool().LeakReport();
    last = status;
    if (status == EFI_OUT_OF_RESOURCES) {
      refused++;
      EXPECT_FALSE(nic->Vlans().contains(id));  // nothing changed
    }
    Browse(0, 0);
    ASSERT_EQ(Press(kEnter, EFI_BROWSER_ACTION_CHANGING), EFI_SUCCESS);
    EXPECT_EQ(ListTexts().size(), nic->Vlans().size());
  }
  // The sweep reached the add's allocations, and went past the last of them.
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(last, EFI_SUCCESS);
}

}  // namespace
}  // namespace zema::testing
