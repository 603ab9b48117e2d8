// The stored VLAN list of the emulated network controllers: its layout, the writes of Set and
// Remove, the VLANs recreated when a controller is added, and what a malformed or refused
// variable does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "emulator/core/variable_store.h"
#include "emulator/devices/network_stack.h"
#include "tests/common/machine_test.h"

namespace {

using zema::NetworkCall;
using zema::NetworkController;
using zema::NetworkStack;
using zema::VlanList;

// Must stay in step with kName below, through which the fixture finds the variable of a controller
// with this address. The byte 0x0C also shows that a leading zero is kept in the name.
const std::vector<std::uint8_t> kMac = {0x52, 0x54, 0x00, 0x12, 0xAB, 0x0C};
constexpr char16_t kName[] = u"52540012AB0C";

TEST(VlanStoreFormat, NameIsTheUpperCaseHexOfTheAddress) {
  EXPECT_EQ(zema::VlanStoreName(kMac), kName);
  // Two digits for each byte: 0x0F gives "0F", not "F". Without the padding different addresses
  // could share a name.
  EXPECT_EQ(zema::VlanStoreName(std::vector<std::uint8_t>{0x0F, 0xF0}), u"0FF0");
  EXPECT_EQ(zema::VlanStoreName({}), u"");
}

TEST(VlanStoreFormat, EncodesHeaderThenEntriesInIdOrder) {
  const std::vector<std::uint8_t> expected = {0x01, 0x00, 0x02, 0x00,   // version 1, count 2
                                              0x05, 0x00, 0x07, 0x00,   // VLAN 5, priority 7
                                              0xFE, 0x0F, 0x03, 0x00};  // VLAN 4094, priority 3
  // The entries are given with 4094 first and must come out with 5 first. The size is 4 + 2 * 4 =
  // 12 bytes, and 4094 is 0x0FFE, stored low byte first as FE 0F.
  EXPECT_EQ(zema::EncodeVlanStore({{4094, 3}, {5, 7}}), expected);
}

TEST(VlanStoreFormat, DecodeGivesBackWhatWasEncoded) {
  // Covers the empty list, which is encoded as a header alone, and the limits: IDs 0 and 4094,
  // priorities 0 and 7.
  const VlanList lists[] = {{}, {{0, 0}}, {{100, 3}}, {{1, 0}, {100, 3}, {4094, 7}}};
  for (const VlanList& list : lists) {
    std::string problem;
    const std::optional<VlanList> decoded = zema::DecodeVlanStore(zema::EncodeVlanStore(list), &problem);
    ASSERT_TRUE(decoded.has_value()) << problem;
    EXPECT_EQ(*decoded, list);
  }
}

// The VLAN node at the end of a VLAN handle's path: its ID, or -1 when the last node is another.
int PathVlanId(zema::Machine& machine, EFI_HANDLE handle) {
  const auto* path =
      static_cast<const std::uint8_t*>(machine.Protocols().InterfaceOf(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  // A handle without a device path gives -1 too, so a caller comparing with an ID fails instead of
  // reading through null.
  if (path == nullptr) return -1;
  const std::uint8_t* last = nullptr;
  while (path[0] != END_DEVICE_PATH_TYPE) {
    last = path;
    // Steps by the node's own length in bytes 2 and 3, low byte first. last stays one node behind,
    // so at the end node it points to the node before it.
    path += path[2] | (path[3] << 8);
  }
  // The null check comes first: a path that is an end node alone leaves last unset.
  if (last == nullptr || last[0] != MESSAGING_DEVICE_PATH || last[1] != MSG_VLAN_DP) return -1;
  // The ID follows the 4-byte node header, low byte first: FE 0F gives 4094.
  return last[4] | (last[5] << 8);
}

// Goes through the function pointer of the controller's protocol, as a driver would, so the tests
// see the status that a driver gets.
EFI_STATUS Set(NetworkController& nic, std::uint16_t id, std::uint8_t priority) {
  return nic.VlanConfig()->Set(nic.VlanConfig(), id, priority);
}
EFI_STATUS Remove(NetworkController& nic, std::uint16_t id) { return nic.VlanConfig()->Remove(nic.VlanConfig(), id); }

// Reads and writes the variable of the controller with address kMac, past the network stack. Tests
// with other addresses look their variable up themselves.
class VlanStoreTest : public MachineTest {
 protected:
  // Null when there is no variable. The tests ask again after each change instead of holding on to
  // the pointer.
  const zema::VariableStore::Variable* Stored() {
    return machine.Variables().Find(kName, zema::VLAN_STORE_VARIABLE_GUID);
  }
  // A copy that later writes do not alter. An absent variable gives an empty vector, so tests that
  // mean absence check Stored for null.
  std::vector<std::uint8_t> StoredData() {
    const zema::VariableStore::Variable* variable = Stored();
    return variable == nullptr ? std::vector<std::uint8_t>{} : variable->data;
  }
  // Writes raw bytes without the encoder, so a test can store a list the encoder would not
  // produce. It must run before AddController, which is when the stored list is read.
  void Store(const std::vector<std::uint8_t>& data) {
    ASSERT_EQ(machine.Variables().SetVariable(kName, &zema::VLAN_STORE_VARIABLE_GUID, zema::VLAN_STORE_ATTRIBUTES,
                                              data.size(), data.data()),
              EFI_SUCCESS);
  }
};

TEST_F(VlanStoreTest, SetAndRemoveKeepTheVariableInStep) {
  NetworkStack net(machine);
  NetworkController& nic = net.AddController({.mac = kMac});
  EXPECT_EQ(Stored(), nullptr) << "a controller without VLANs stores nothing";

  ASSERT_EQ(Set(nic, 100, 3), EFI_SUCCESS);
  ASSERT_NE(Stored(), nullptr);
  // Boot services access without runtime access: the list outlasts a reset but is not visible to a
  // running operating system.
  EXPECT_EQ(Stored()->attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(StoredData(), zema::EncodeVlanStore({{100, 3}}));

  ASSERT_EQ(Set(nic, 7, 1), EFI_SUCCESS);
  ASSERT_EQ(Set(nic, 100, 5), EFI_SUCCESS);  // a new priority for an existing VLAN
  // VLAN 7 was added after 100 but is stored before it, and the second Set of 100 replaced
  // priority 3 by 5 without adding an entry.
  EXPECT_EQ(StoredData(), zema::EncodeVlanStore({{7, 1}, {100, 5}}));

  ASSERT_EQ(Remove(nic, 7), EFI_SUCCESS);
  EXPECT_EQ(StoredData(), zema::EncodeVlanStore({{100, 5}}));
  EXPECT_EQ(Remove(nic, 7), EFI_NOT_FOUND);
  // 4095 is one past the highest ID that is accepted.
  EXPECT_EQ(Set(nic, 4095, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StoredData(), zema::EncodeVlanStore({{100, 5}})) << "refused calls leave the list";

  ASSERT_EQ(Remove(nic, 100), EFI_SUCCESS);
  EXPECT_EQ(Stored(), nullptr) << "an empty list deletes the variable";
}

TEST_F(VlanStoreTest, EachControllerStoresUnderItsOwnAddress) {
  NetworkStack net(machine);
  NetworkController& first = net.AddController({.mac = kMac});
  // Differs from kMac in the last digit alone, so a name that dropped any of the address could
  // make the two controllers share a variable.
  NetworkController& second = net.AddController({.mac = {0x52, 0x54, 0x00, 0x12, 0xAB, 0x0D}});
  ASSERT_EQ(Set(first, 10, 1), EFI_SUCCESS);
  ASSERT_EQ(Set(second, 20, 2), EFI_SUCCESS);
  EXPECT_EQ(StoredData(), zema::EncodeVlanStore({{10, 1}}));
  const auto* other = machine.Variables().Find(u"52540012AB0D", zema::VLAN_STORE_VARIABLE_GUID);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->data, zema::EncodeVlanStore({{20, 2}}));
}

TEST_F(VlanStoreTest, AControllerAddedLaterRecreatesTheStoredVlans) {
  {
    // The inner block ends this stack before the next one is made. The machine lives on and with
    // it the variable, as over a restart of the network drivers.
    NetworkStack before(machine);
    NetworkController& nic = before.AddController({.mac = kMac});
    ASSERT_EQ(Set(nic, 100, 3), EFI_SUCCESS);
    ASSERT_EQ(Set(nic, 4094, 7), EFI_SUCCESS);
  }
  EXPECT_EQ(StoredData(), zema::EncodeVlanStore({{100, 3}, {4094, 7}})) << "tearing a stack down is no Remove";

  NetworkStack after(machine);
  NetworkController& nic = after.AddController({.mac = kMac});
  // No variable exists for this address, so it must start without VLANs even though another
  // controller's list is stored.
  NetworkController& stranger = after.AddController({.mac = {0x02, 0, 0, 0, 0, 0x01}});
  EXPECT_EQ(nic.Vlans(), (VlanList{{100, 3}, {4094, 7}}));
  EXPECT_TRUE(stranger.Vlans().empty());
  for (const std::uint16_t id : {100, 4094}) {
    const EFI_HANDLE handle = nic.VlanHandle(id);
    ASSERT_NE(handle, nullptr) << id;
    // The handle must carry the ID in its device path as well, since drivers tell VLANs apart by
    // the path and not by the controller's list.
    EXPECT_EQ(PathVlanId(machine, handle), id);
    EXPECT_NE(machine.Protocols().InterfaceOf(handle, EFI_SIMPLE_NETWORK_PROTOCOL_GUID), nullptr);
    EXPECT_FALSE(after.Bound(handle)) << "recreated before any driver connects";
    // Connecting is left to the caller: the handle exists and has its protocols, but is bound once
    // this call has run.
    EXPECT_EQ(machine.BootServices()->ConnectController(handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
    EXPECT_TRUE(after.Bound(handle));
  }
  EXPECT_EQ(Remove(nic, 100), EFI_SUCCESS) << "a recreated VLAN is an ordinary one";
  // The removal writes out the recreated list without VLAN 100, so 4094 must have been taken over
  // from the variable and not lost.
  EXPECT_EQ(StoredData(), zema::EncodeVlanStore({{4094, 7}}));
}

// A stored list that cannot be trusted: ignored with a warning, left as it is.
struct MalformedCase {
  // Becomes part of the test's name, so it has to be unique in the list and made of letters and
  // digits.
  const char* name;
  std::vector<std::uint8_t> data;
  // The part of the warning that tells this case from the others. The common beginning is checked
  // once in the test.
  const char* warning;
};

class MalformedStoreTest : public VlanStoreTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedStoreTest, IsIgnoredAndLeftInPlace) {
  // Stored before the controller is added, because adding it reads the list and gives the warning.
  Store(GetParam().data);
  NetworkStack net(machine);
  ::testing::internal::CaptureStderr();
  // The one call between starting and ending the capture, so the text checked below comes from
  // adding the controller.
  NetworkController& nic = net.AddController({.mac = kMac});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(nic.Vlans().empty());
  EXPECT_EQ(StoredData(), GetParam().data) << "the variable is not touched";
  // A result of 0 means that the warning starts with this text, so nothing was printed ahead of
  // it.
  EXPECT_EQ(err.find("network stack: stored VLAN list 52540012AB0C ignored: "), 0u) << err;
  EXPECT_NE(err.find(GetParam().warning), std::string::npos) << err;
  // A single line for each bad list, even where a good entry comes before the bad one.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A list of n entries must be exactly 4 + 4 * n bytes: count 2 needs 12 but has 8, count 1 needs 8
// but has 12 or 7. An entry's offset is 4 + 4 * index, so entry 1 is at 8. In the cases with a bad
// second entry the first is good, and the whole list is still dropped.
INSTANTIATE_TEST_SUITE_P(
    VlanStore, MalformedStoreTest,
    ::testing::Values(
        MalformedCase{"Empty", {0x01}, "size 1 is shorter than its 4-byte header"},
        MalformedCase{"Version", {0x02, 0x00, 0x00, 0x00}, "version 2, expected 1"},
        MalformedCase{
            "CountAboveEntries", {0x01, 0x00, 0x02, 0x00, 0x64, 0x00, 0x03, 0x00}, "count 2 does not match size 8"},
        MalformedCase{"CountBelowEntries",
                      {0x01, 0x00, 0x01, 0x00, 0x64, 0x00, 0x03, 0x00, 0x65, 0x00, 0x03, 0x00},
                      "count 1 does not match size 12"},
        MalformedCase{"PartEntry", {0x01, 0x00, 0x01, 0x00, 0x64, 0x00, 0x03}, "count 1 does not match size 7"},
        MalformedCase{"IdAbove4094",
                      {0x01, 0x00, 0x02, 0x00, 0x64, 0x00, 0x03, 0x00, 0xFF, 0x0F, 0x00, 0x00},
                      "entry 1 at offset 8 (VLAN 4095, priority 0): VLAN ID above 4094"},
        MalformedCase{"PriorityAbove7",
                      {0x01, 0x00, 0x01, 0x00, 0x64, 0x00, 0x08, 0x00},
                      "entry 0 at offset 4 (VLAN 100, priority 8): priority above 7"},
        MalformedCase{"SameIdTwice",
                      {0x01, 0x00, 0x02, 0x00, 0x64, 0x00, 0x03, 0x00, 0x64, 0x00, 0x01, 0x00},
                      "entry 1 at offset 8 (VLAN 100, priority 1): VLAN ID listed twice"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST_F(VlanStoreTest, AGoodListIsWrittenOverAMalformedOne) {
  // Version 2 with no entries, one of the lists the test above shows to be ignored.
  Store({0x02, 0x00, 0x00, 0x00});
  NetworkStack net(machine);
  ::testing::internal::CaptureStderr();
  NetworkController& nic = net.AddController({.mac = kMac});
  ::testing::internal::GetCapturedStderr();
  // The controller starts from an empty list, so this write holds VLAN 9 alone and takes nothing
  // from the old bytes.
  ASSERT_EQ(Set(nic, 9, 2), EFI_SUCCESS);
  EXPECT_EQ(StoredData(), zema::EncodeVlanStore({{9, 2}}));
}

// A change the store refuses, or a scripted failure of the call: the answer is that status and
// neither the VLANs, their handles nor the variable change.
struct RefusedCase {
  const char* name;
  // Makes one change on a controller that has VLAN 100 with priority 3, and returns the status it
  // got.
  std::function<EFI_STATUS(NetworkController&)> change;
  bool scripted;  // NetworkController::Fail instead of the store
};

class RefusedChangeTest : public VlanStoreTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedChangeTest, ChangesNothing) {
  NetworkStack net(machine);
  NetworkController& nic = net.AddController({.mac = kMac});
  // Must come before a failure is armed, or this call would meet it and there would be no VLAN to
  // keep.
  ASSERT_EQ(Set(nic, 100, 3), EFI_SUCCESS);
  const VlanList vlans = nic.Vlans();
  const EFI_HANDLE handle = nic.VlanHandle(100);
  const std::vector<std::uint8_t> data = StoredData();
  if (GetParam().scripted) {
    // Both calls are armed because the test does not know which one the case makes.
    nic.Fail(NetworkCall::kSet, EFI_DEVICE_ERROR);
    nic.Fail(NetworkCall::kRemove, EFI_DEVICE_ERROR);
  } else {
    // Applies to the next write of a variable, so nothing may write between here and the change.
    machine.Variables().FailNextSet(EFI_DEVICE_ERROR);
  }
  EXPECT_EQ(GetParam().change(nic), EFI_DEVICE_ERROR);
  EXPECT_EQ(nic.Vlans(), vlans);
  // The same handle value as before: a VLAN removed and then made again would not do, as drivers
  // may hold the old handle.
  EXPECT_EQ(nic.VlanHandle(100), handle);
  // VLAN 200 is the one AddNew asks for. In the other cases this holds anyway.
  EXPECT_EQ(nic.VlanHandle(200), nullptr);
  EXPECT_EQ(StoredData(), data);
  EXPECT_NE(machine.Protocols().InterfaceOf(handle, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
}

// The three changes use up the ways a list can be altered: a new entry, a new priority for an old
// one, and a removal.
EFI_STATUS AddNew(NetworkController& nic) { return Set(nic, 200, 1); }
EFI_STATUS NewPriority(NetworkController& nic) { return Set(nic, 100, 6); }
// VLAN 100 is the only one, so this removal empties the list and deletes the variable instead of
// writing a shorter list.
EFI_STATUS RemoveLast(NetworkController& nic) { return Remove(nic, 100); }

INSTANTIATE_TEST_SUITE_P(VlanStore, RefusedChangeTest,
                         ::testing::Values(RefusedCase{"StoreRefusesANewVlan", AddNew, false},
                                           RefusedCase{"StoreRefusesANewPriority", NewPriority, false},
                                           RefusedCase{"StoreRefusesTheDelete", RemoveLast, false},
                                           RefusedCase{"ScriptedSetFailure", AddNew, true},
                                           RefusedCase{"ScriptedRemoveFailure", RemoveLast, true}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                           return std::string(info.param.name);
                         });

// With a variable file, a write the disk refuses is the store's EFI_DEVICE_ERROR; the list
// written before it is what the file and the next machine hold.
TEST(VlanStoreFile, AFailedFileWriteRefusesTheVlanAndTheFileKeepsTheListBefore) {
  namespace fs = std::filesystem;
  // The process ID in the name keeps test processes that run at the same time off each other's
  // file.
  const fs::path file = fs::temp_directory_path() / ("zema-vlan-store-" + std::to_string(::getpid()) + ".json");
  // A file left by an earlier run with the same process ID would bring its VLANs into this one.
  fs::remove(file);
  {
    zema::Machine machine(zema::MachineOptions{.variableFile = file});
    NetworkStack net(machine);
    NetworkController& nic = net.AddController({.mac = kMac});
    ASSERT_EQ(Set(nic, 100, 3), EFI_SUCCESS);
    // Fails the step that would put the new contents under the file's name, so the file on disk
    // still has the list with VLAN 100.
    machine.Variables().FailNextFileWrite(zema::VariableStore::FileStep::Rename);
    EXPECT_EQ(Set(nic, 200, 1), EFI_DEVICE_ERROR);
    // The list in memory must follow the refused write too, or the controller would show a VLAN
    // that is lost at the next start.
    EXPECT_EQ(nic.Vlans(), (VlanList{{100, 3}}));
  }
  {
    // A new machine on the same file, made after the first is destroyed, so what it knows of VLANs
    // comes from the disk.
    zema::Machine machine(zema::MachineOptions{.variableFile = file});
    NetworkStack net(machine);
    EXPECT_EQ(net.AddController({.mac = kMac}).Vlans(), (VlanList{{100, 3}}));
  }
  fs::remove(file);
}

}  // namespace

// Controllers whose paths are other drivers' (as a stack may be given them): a VLAN's path is
// the controller's as far as its end node, and the VLAN node; a path that cannot be measured
// makes no VLAN, and the change is refused instead of ending the machine.
TEST_F(VlanStoreTest, AVlanPathFollowsTheControllersPathToItsEnd) {
  // A whole node: type, subtype, length 6 in two bytes, then function 0 and device 3.
  const std::vector<std::uint8_t> pci = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 3};
  const std::vector<std::uint8_t> end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  std::vector<std::uint8_t> early = pci;  // an end, then bytes after it
  early.insert(early.end(), end.begin(), end.end());
  // Device 4 lies beyond the end node, so it must not turn up in the VLAN's path.
  early.insert(early.end(), {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 4});
  NetworkStack net(machine);
  NetworkController& nic = net.AddController({.mac = kMac, .wholePath = early});
  ASSERT_EQ(Set(nic, 100, 3), EFI_SUCCESS);
  const auto* path = static_cast<const std::uint8_t*>(
      machine.Protocols().InterfaceOf(nic.VlanHandle(100), EFI_DEVICE_PATH_PROTOCOL_GUID));
  ASSERT_NE(path, nullptr);
  // The node of device 3, the VLAN node with ID 100, and a new end node: 6 + 6 + 4 = 16 bytes. The
  // end node inside the controller's path is not copied, or the path would stop before the VLAN.
  const std::vector<std::uint8_t> expected = {HARDWARE_DEVICE_PATH,
                                              HW_PCI_DP,
                                              6,
                                              0,
                                              0,
                                              3,
                                              MESSAGING_DEVICE_PATH,
                                              MSG_VLAN_DP,
                                              6,
                                              0,
                                              100,
                                              0,
                                              END_DEVICE_PATH_TYPE,
                                              END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                              4,
                                              0};
  EXPECT_EQ(std::vector<std::uint8_t>(path, path + expected.size()), expected);
}

TEST_F(VlanStoreTest, AControllerPathThatCannotBeMeasuredMakesNoVlan) {
  // The second node gives its length as 2, less than its own 4-byte header, and no end node
  // follows. Walking on by such a length would land inside the node.
  const std::vector<std::uint8_t> broken = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 3,
                                            HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0};  // shorter than a header
  NetworkStack net(machine);
  NetworkController& nic = net.AddController({.mac = {0x52, 0x54, 0x00, 0x12, 0xAB, 0x0D}, .wholePath = broken});
  EXPECT_EQ(Set(nic, 100, 3), EFI_DEVICE_ERROR);
  EXPECT_TRUE(nic.Vlans().empty());
  EXPECT_EQ(nic.VlanHandle(100), nullptr);
  // The variable is looked up under this controller's own address, since Stored would look under
  // kMac's name.
  EXPECT_EQ(machine.Variables().Find(u"52540012AB0D", zema::VLAN_STORE_VARIABLE_GUID), nullptr);
  // Leftovers of the first try, such as a half-made entry for VLAN 100, could make a second one
  // answer differently.
  EXPECT_EQ(Set(nic, 100, 3), EFI_DEVICE_ERROR) << "and again, with nothing left of the first try";
}
