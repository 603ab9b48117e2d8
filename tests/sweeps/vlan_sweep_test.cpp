// Allocation-failure sweeps of vlan_config_driver.efi: the driver's Start and the form's handlers (add, remove,
// refresh, ExtractConfig, RouteConfig).
#include <cstring>
#include <numeric>

#include "tests/common/alloc_sweep.h"
#include "tests/common/named_case.h"
#include "tests/vlan/vlan_fixture.h"

namespace zema::testing {
namespace {

using zema::testing::PrintTo;

class VlanSweepTest : public VlanTest {
 protected:
  FaultSource Faults() {
    return PoolFaults([this]() -> Machine& { return machine; });
  }
  // The machine, the controller's VLANs and the registered forms package.
  std::string State(NetworkController& nic) {
    std::string text = MachineState(machine);
    for (const auto& [id, priority] : nic.Vlans()) {
      text += "vlan " + std::to_string(id) + "/" + std::to_string(priority) + "\n";
    }
    for (EFI_HII_HANDLE list : hii.Database().Handles()) {
      const Bytes forms = Package(list, EFI_HII_PACKAGE_FORMS);
      text += "forms package of " + std::to_string(forms.size()) + " bytes, checksum " +
              std::to_string(std::accumulate(forms.begin(), forms.end(), 0u)) + "\n";
    }
    return text;
  }
  void Browse(std::uint16_t vlanId, std::uint8_t priority, std::vector<std::size_t> marks = {}) {
    BrowseVlanStore(hii, vlanId, priority, marks);
  }
  // The checkboxes of the VLAN list in the controller's registered form; -1 when it has none.
  int Listed(NetworkController& nic) {
    const std::vector<EFI_HANDLE> children = Children(nic.Handle());
    if (children.size() != 1 || ListsOf(children[0]).size() != 1) {
      return -1;
    }
    const Bytes forms = Package(ListsOf(children[0])[0], EFI_HII_PACKAGE_FORMS);
    int boxes = 0;
    for (std::size_t at = 4; forms.size() - at >= 2;) {
      const std::size_t length = forms[at + 1] & 0x7F;
      if (length < 2 || length > forms.size() - at) {
        ADD_FAILURE() << "malformed opcode at " << at;
        break;
      }
      boxes += forms[at] == EFI_IFR_CHECKBOX_OP;
      at += length;
    }
    return boxes;
  }
  // The form is there and well formed; a clean success of a call that rebuilds the list lists
  // every VLAN (one that lost an allocation may keep the list it had).
  void ExpectListed(NetworkController& nic, EFI_STATUS status, bool faulted, bool rebuilds) {
    if (status != EFI_SUCCESS) {
      return;
    }
    const int listed = Listed(nic);
    if (faulted || !rebuilds) {
      EXPECT_GE(listed, 0) << "no form after a degraded success";
    } else {
      EXPECT_EQ(listed, static_cast<int>(nic.Vlans().size()));
    }
  }
  EFI_STATUS Press(EFI_HII_CONFIG_ACCESS_PROTOCOL* access, EFI_QUESTION_ID question,
                   EFI_BROWSER_ACTION action = EFI_BROWSER_ACTION_CHANGED) {
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    return access->Callback(access, action, question, EFI_IFR_TYPE_ACTION, nullptr, &request);
  }
};

// Start on a controller with VLANs (their names go into the form) and on one without.
TEST_F(VlanSweepTest, DriverStart) {
  NetworkController& nic = net.AddController();
  ASSERT_EQ(nic.VlanConfig()->Set(nic.VlanConfig(), 100, 3), EFI_SUCCESS);
  ASSERT_EQ(nic.VlanConfig()->Set(nic.VlanConfig(), 200, 0), EFI_SUCCESS);
  NetworkController& bare = net.AddController({.simpleNetwork = false});
  // The binding's Start itself: the driver model would turn its error into EFI_NOT_FOUND.
  EFI_DRIVER_BINDING_PROTOCOL* binding = Binding();
  ASSERT_NE(binding, nullptr);
  for (NetworkController* controller : {&nic, &bare}) {
    const std::size_t swept = Sweep({
        .name = controller == &nic ? "vlan Start with VLANs" : "vlan Start without SNP",
        .faults = Faults(),
        .act = [&] { return binding->Start(binding, controller->Handle(), nullptr); },
        .observe = [&] { return State(*controller); },
        .undo = [&] { EXPECT_EQ(Disconnect(controller->Handle()), EFI_SUCCESS); },
        .verify = [&](EFI_STATUS status, bool faulted) { ExpectListed(*controller, status, faulted, false); },
        // Without memory for its list the form still comes up: the list is built on entry.
        .degradedSuccess = true,
    });
    EXPECT_GT(swept, 0u);
  }
}

// A controller with VLAN 7 whose form child the driver made.
class VlanFormSweepTest : public VlanSweepTest {
 public:
  // For the cases' actions.
  using VlanTest::access;
  using VlanTest::nic;

  void SetUp() override {
    VlanSweepTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(ManageNewController({{7, 1}}));
  }
  EFI_STATUS Press(EFI_QUESTION_ID question, EFI_BROWSER_ACTION action = EFI_BROWSER_ACTION_CHANGED) {
    return VlanSweepTest::Press(access, question, action);
  }
  // ExtractConfig of the whole store; the results string is handed back.
  EFI_STATUS Extract(std::u16string* config) {
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    const EFI_STATUS status = access->ExtractConfig(access, nullptr, &progress, &results);
    if (status != EFI_SUCCESS) {
      EXPECT_EQ(results, nullptr);
      return status;
    }
    if (results == nullptr) {
      ADD_FAILURE() << "success without results";
      return EFI_DEVICE_ERROR;
    }
    *config = results;
    machine.BootServices()->FreePool(results);
    return status;
  }
  using VlanSweepTest::Browse;
};

struct HandlerCase {
  const char* name;
  bool rebuilds;  // rebuilds the list; the controller's change stands even when that fails
  std::vector<EFI_STATUS> failures;
  std::function<void(VlanFormSweepTest&)> arrange;  // outside the fault, before each attempt
  std::function<EFI_STATUS(VlanFormSweepTest&)> act;
};

class VlanHandlerSweep : public VlanFormSweepTest, public ::testing::WithParamInterface<HandlerCase> {};

const HandlerCase kHandlers[] = {
    {"AddVlan",
     true,
     {EFI_OUT_OF_RESOURCES},
     [](VlanFormSweepTest& t) {
       t.nic->VlanConfig()->Remove(t.nic->VlanConfig(), 100);
       t.Browse(100, 2);
     },
     [](VlanFormSweepTest& t) { return t.Press(kVlanAddQuestion); }},
    {"RemoveMarked",
     true,
     {EFI_OUT_OF_RESOURCES},
     [](VlanFormSweepTest& t) {
       t.nic->VlanConfig()->Set(t.nic->VlanConfig(), 7, 1);
       t.Browse(0, 0, {0});
     },
     [](VlanFormSweepTest& t) { return t.Press(kVlanRemoveQuestion); }},
    {"EnterForm",
     true,
     {EFI_OUT_OF_RESOURCES},
     [](VlanFormSweepTest& t) { t.Browse(0, 0); },
     [](VlanFormSweepTest& t) { return t.Press(kVlanEnterQuestion, EFI_BROWSER_ACTION_CHANGING); }},
    {"ExtractConfig",
     false,
     {EFI_OUT_OF_RESOURCES},
     nullptr,
     [](VlanFormSweepTest& t) {
       std::u16string config;
       return t.Extract(&config);
     }},
    // Without memory for its reference header the store check answers "not this store".
    {"RouteConfig",
     false,
     {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND},
     nullptr,
     [](VlanFormSweepTest& t) {
       std::u16string config;
       const EFI_STATUS status = t.Extract(&config);
       if (status != EFI_SUCCESS) {
         return status;
       }
       EFI_STRING progress = nullptr;
       return t.access->RouteConfig(t.access, config.c_str(), &progress);
     }},
};

TEST_P(VlanHandlerSweep, Sweep) {
  const HandlerCase& c = GetParam();
  const std::size_t swept = zema::testing::Sweep({
      .name = c.name,
      .faults = Faults(),
      .arrange =
          [&] {
            if (c.arrange) c.arrange(*this);
          },
      .act = [&] { return c.act(*this); },
      .observe = [&] { return State(*nic); },
      .verify = [&](EFI_STATUS status, bool faulted) { ExpectListed(*nic, status, faulted, c.rebuilds); },
      .failures = c.failures,
      .degradedSuccess = c.rebuilds,
  });
  // A handler that allocates nothing has nothing to sweep: the table names only those that do.
  EXPECT_GT(swept, 0u);
}

INSTANTIATE_TEST_SUITE_P(Handlers, VlanHandlerSweep, ::testing::ValuesIn(kHandlers), ByName);

}  // namespace
}  // namespace zema::testing
