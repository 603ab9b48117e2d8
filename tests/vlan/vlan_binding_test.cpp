// The driver binding through the real image: the form child of each controller, its packages
// and MAC title, Stop and Start, unload, names, and clean unwinding of every failed Start.
#include <unistd.h>

#include <cstring>

#include "tests/common/named_case.h"
#include "tests/vlan/vlan_fixture.h"

namespace zema::testing {
namespace {

using zema::testing::PrintTo;

// The forms package as the formset's layout describes it, header included.
const char kFormsPackageHex[] =
    "090100020EA7B0F69DD744EFBD43979743E93BCF5FA80200030001719903934585044BB45E32EB8326040E5C06000000"
    "005C06000001002421B0F69DD744EFBD43979743E93BCF5FA801006800566C616E4E7644617461000186020004000F0F"
    "1200130000300000FFFF040100290201860100040002870600000000290207940700080001000100000000110000FE0F"
    "00002902079109000A00020001000200001000070029020C8F0B000C0000100000FFFF04000029020287110000000029"
    "0202870D0000000029025F1535170B0FA0879341B266538C38AF48CE0001005F1535170B0FA0879341B266538C38AF48"
    "CE00FFFF0C8F0F00100000200000FFFF040000290229022902";

Bytes FromHex(const char* hex) {
  Bytes out;
  for (std::size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
  }
  return out;
}

Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
  return Bytes(bytes, bytes + *DevicePathLength(path) + END_DEVICE_PATH_LENGTH);
}

using VlanBindingTest = VlanTest;

TEST_F(VlanBindingTest, StartMakesOneFormChildWithTheFormsetPackagesAndVendorPath) {
  NetworkController& nic = net.AddController();
  ASSERT_EQ(Connect(nic.Handle()), EFI_SUCCESS);
  const EFI_HANDLE child = Child(nic.Handle());
  ASSERT_NE(child, nullptr);
  EXPECT_NE(machine.Protocols().InterfaceOf(nic.Handle(), kVlanDriverIdGuid), nullptr);

  // The child's path: the controller's, then the 20-byte vendor node of the formset.
  Bytes expected = PathBytes(nic.DevicePath());
  expected.resize(expected.size() - END_DEVICE_PATH_LENGTH);
  const Bytes vendor = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  expected.insert(expected.end(), vendor.begin(), vendor.end());
  const auto* guid = reinterpret_cast<const std::uint8_t*>(&kVlanFormsetGuid);
  expected.insert(expected.end(), guid, guid + sizeof(EFI_GUID));
  expected.insert(expected.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  EXPECT_EQ(PathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(
                machine.Protocols().InterfaceOf(child, EFI_DEVICE_PATH_PROTOCOL_GUID))),
            expected);

  const EFI_HII_HANDLE list = FormList(nic.Handle());
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(SameGuid(hii.Database().Find(list)->guid, kVlanFormsetGuid));
  // The strings package is registered first, then the forms package.
  const std::vector<Bytes>& packages = hii.Database().Find(list)->packages;
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(PackageType(packages[0]), EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(packages[1], FromHex(kFormsPackageHex));
  EXPECT_EQ(Text(list, 1), u"English");
  EXPECT_EQ(Text(list, 19), u"Press ENTER to enter configuration menu for VLAN configuration.");
}

struct TitleCase {
  const char* name;
  NetworkControllerOptions options;
  std::u16string title;
};

class VlanTitleTest : public VlanTest, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(VlanTitleTest, TitleNamesTheMacAddress) {
  NetworkController& nic = net.AddController(GetParam().options);
  ASSERT_EQ(Connect(nic.Handle()), EFI_SUCCESS);
  const EFI_HII_HANDLE list = FormList(nic.Handle());
  EXPECT_EQ(Text(list, 3), GetParam().title);
  EXPECT_EQ(Text(list, 5), GetParam().title);
}

std::vector<std::uint8_t> Address32() {
  std::vector<std::uint8_t> mac(32);
  for (std::size_t i = 0; i < mac.size(); ++i) {
    mac[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  return mac;
}

std::u16string Hex32() {
  std::u16string text;
  for (std::uint8_t byte : Address32()) {
    const char digits[] = "0123456789ABCDEF";
    text += static_cast<char16_t>(digits[byte >> 4]);
    text += static_cast<char16_t>(digits[byte & 15]);
  }
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, VlanTitleTest,
    ::testing::Values(
        TitleCase{"Plain", {.mac = {0x52, 0x54, 0x00, 0xAB, 0xCD, 0x0E}}, u"VLAN Configuration (MAC:525400ABCD0E)"},
        TitleCase{"PathVlan100",
                  {.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, .pathVlanId = 100},
                  u"VLAN Configuration (MAC:001122334455\\0064)"},
        TitleCase{"PathVlan0",
                  {.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, .pathVlanId = 0},
                  u"VLAN Configuration (MAC:001122334455)"},
        // Only the managed network knows the address, and it is not configured yet.
        TitleCase{"ManagedNetworkNotStarted",
                  {.mac = {0x02, 0, 0, 0, 0, 0x07}, .simpleNetwork = false, .modeDataStatus = EFI_NOT_STARTED},
                  u"VLAN Configuration (MAC:020000000007)"},
        // 24 + 64 + 1 + terminator fit the 91 units; with a VLAN suffix the address is left out.
        TitleCase{"Address32", {.mac = Address32()}, u"VLAN Configuration (MAC:" + Hex32() + u")"},
        TitleCase{"Address32WithVlan", {.mac = Address32(), .pathVlanId = 5}, u"VLAN Configuration (MAC:)"},
        // A VLAN node too short for its ID is not read as one (its "ID" would be the bytes behind
        // it): it is stepped over, and a real VLAN node behind it still counts.
        TitleCase{"ShortVlanNode",
                  {.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, .pathTail = {0x03, 0x14, 0x04, 0x00}},
                  u"VLAN Configuration (MAC:001122334455)"},
        TitleCase{"ShortVlanNodeBeforeARealOne",
                  {.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
                   .pathTail = {0x03, 0x14, 0x05, 0x00, 0x09, 0x03, 0x14, 0x06, 0x00, 0x64, 0x00}},
                  u"VLAN Configuration (MAC:001122334455\\0064)"}),
    ByName);

struct FailedStartCase {
  const char* name;
  NetworkControllerOptions options;
  NetworkCall call;
  EFI_STATUS status;
};

class VlanFailedStartTest : public VlanTest, public ::testing::WithParamInterface<FailedStartCase> {};

// No way finds the address: Start answers the last failure and leaves nothing behind.
TEST_P(VlanFailedStartTest, LeavesTheControllerUnmanaged) {
  NetworkController& nic = net.AddController(GetParam().options);
  nic.Fail(GetParam().call, GetParam().status, 100);
  const std::size_t handles = machine.Protocols().HandleCount();
  EXPECT_EQ(Connect(nic.Handle()), EFI_NOT_FOUND);
  EXPECT_EQ(machine.Protocols().InterfaceOf(nic.Handle(), kVlanDriverIdGuid), nullptr);
  EXPECT_TRUE(Children(nic.Handle()).empty());
  EXPECT_TRUE(hii.Database().Handles().empty());
  EXPECT_EQ(machine.Protocols().HandleCount(), handles);
  EXPECT_EQ(machine.Pool().LiveCount(), 0u) << machine.Pool().LeakReport();
}

INSTANTIATE_TEST_SUITE_P(
    NoAddress, VlanFailedStartTest,
    ::testing::Values(
        FailedStartCase{"CreateChild", {.simpleNetwork = false}, NetworkCall::kCreateChild, EFI_OUT_OF_RESOURCES},
        FailedStartCase{"GetModeData", {.simpleNetwork = false}, NetworkCall::kGetModeData, EFI_DEVICE_ERROR},
        FailedStartCase{
            "NoManagedNetwork", {.simpleNetwork = false, .managedNetwork = false}, NetworkCall::kSet, EFI_SUCCESS}),
    ByName);

TEST_F(VlanBindingTest, StartTwiceAndStopWithWrongChildrenAreRefused) {
  NetworkController& nic = net.AddController();
  ASSERT_EQ(Connect(nic.Handle()), EFI_SUCCESS);
  EFI_DRIVER_BINDING_PROTOCOL* binding = Binding();
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->Version, 0x0Au);
  EXPECT_EQ(binding->Start(binding, nic.Handle(), nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(binding->Supported(binding, nic.Handle(), nullptr), EFI_ALREADY_STARTED);

  // A controller that already carries the driver's marker is answered before anything is
  // opened on it: the marker's lookup is the only open.
  NetworkController& marked = net.AddController({.mac = {2, 0, 0, 0, 0, 1}});
  EFI_HANDLE markedHandle = marked.Handle();
  std::uint32_t foreignRecord = 0;
  ASSERT_EQ(machine.Protocols().Install(&markedHandle, &kVlanDriverIdGuid, &foreignRecord), EFI_SUCCESS);
  const std::size_t opens = machine.CallCount("OpenProtocol");
  EXPECT_EQ(binding->Start(binding, markedHandle, nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(machine.CallCount("OpenProtocol"), opens + 1);
  EXPECT_TRUE(Children(markedHandle).empty());
  EXPECT_EQ(machine.Protocols().Uninstall(markedHandle, &kVlanDriverIdGuid, &foreignRecord), EFI_SUCCESS);

  EFI_HANDLE child = Child(nic.Handle());
  EFI_HANDLE two[] = {child, child};
  EXPECT_EQ(binding->Stop(binding, nic.Handle(), 2, two), EFI_DEVICE_ERROR);
  EFI_HANDLE foreign[] = {nic.Handle()};
  EXPECT_EQ(binding->Stop(binding, nic.Handle(), 1, foreign), EFI_DEVICE_ERROR);
  EXPECT_EQ(Child(nic.Handle()), child);
  EXPECT_EQ(ListsOf(child).size(), 1u);
}

// The core stops the child first: the form goes, the record and the marker stay and keep the
// VLAN protocol open; the stop without children then lets the controller go.
TEST_F(VlanBindingTest, StopOfTheChildKeepsTheControllerManaged) {
  NetworkController& nic = net.AddController();
  ASSERT_EQ(Connect(nic.Handle()), EFI_SUCCESS);
  EFI_DRIVER_BINDING_PROTOCOL* binding = Binding();
  ASSERT_NE(binding, nullptr);
  EFI_HANDLE child = Child(nic.Handle());
  ASSERT_EQ(binding->Stop(binding, nic.Handle(), 1, &child), EFI_SUCCESS);
  EXPECT_TRUE(Children(nic.Handle()).empty());
  EXPECT_TRUE(hii.Database().Handles().empty());
  EXPECT_TRUE(machine.Protocols().HandlesWith(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
  EXPECT_NE(machine.Protocols().InterfaceOf(nic.Handle(), kVlanDriverIdGuid), nullptr);
  EXPECT_EQ(binding->Supported(binding, nic.Handle(), nullptr), EFI_ALREADY_STARTED);

  ASSERT_EQ(binding->Stop(binding, nic.Handle(), 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(machine.Protocols().InterfaceOf(nic.Handle(), kVlanDriverIdGuid), nullptr);
  EXPECT_EQ(binding->Supported(binding, nic.Handle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(binding->Stop(binding, nic.Handle(), 0, nullptr), EFI_UNSUPPORTED);  // no marker any more
}

TEST_F(VlanBindingTest, StopRemovesTheFormAndStartMakesItAgain) {
  NetworkController& first = net.AddController({.mac = {1, 2, 3, 4, 5, 6}});
  NetworkController& second = net.AddController({.mac = {7, 8, 9, 10, 11, 12}});
  ASSERT_EQ(Connect(first.Handle()), EFI_SUCCESS);
  ASSERT_EQ(Connect(second.Handle()), EFI_SUCCESS);
  EXPECT_EQ(Text(FormList(second.Handle()), 3), u"VLAN Configuration (MAC:0708090A0B0C)");

  ASSERT_EQ(Disconnect(first.Handle()), EFI_SUCCESS);
  EXPECT_TRUE(Children(first.Handle()).empty());
  EXPECT_EQ(machine.Protocols().InterfaceOf(first.Handle(), kVlanDriverIdGuid), nullptr);
  EXPECT_EQ(hii.Database().Handles().size(), 1u);  // the second controller's form stays
  EXPECT_EQ(Text(FormList(second.Handle()), 3), u"VLAN Configuration (MAC:0708090A0B0C)");

  ASSERT_EQ(Connect(first.Handle()), EFI_SUCCESS);
  EXPECT_EQ(Text(FormList(first.Handle()), 3), u"VLAN Configuration (MAC:010203040506)");
  EXPECT_EQ(hii.Database().Handles().size(), 2u);
}

TEST_F(VlanBindingTest, UnloadStopsEveryControllerAndRemovesTheDriver) {
  NetworkController& first = net.AddController();
  NetworkController& second = net.AddController({.mac = {9, 9, 9, 9, 9, 9}});
  ASSERT_EQ(Connect(first.Handle()), EFI_SUCCESS);
  ASSERT_EQ(Connect(second.Handle()), EFI_SUCCESS);
  ASSERT_EQ(machine.Images().Unload(image), EFI_SUCCESS);
  image = nullptr;
  for (NetworkController* nic : {&first, &second}) {
    EXPECT_EQ(machine.Protocols().InterfaceOf(nic->Handle(), kVlanDriverIdGuid), nullptr);
  }
  EXPECT_TRUE(hii.Database().Handles().empty());
  EXPECT_TRUE(machine.Protocols().HandlesWith(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
  EXPECT_TRUE(machine.Protocols().HandlesWith(EFI_COMPONENT_NAME_PROTOCOL_GUID).empty());
  EXPECT_TRUE(machine.Protocols().HandlesWith(EFI_COMPONENT_NAME2_PROTOCOL_GUID).empty());
  EXPECT_EQ(machine.Protocols().HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID).size(), 1u);  // the VLAN-handle driver
}

// A child path that another handle already carries makes the child's install fail: the path
// built for it must not stay allocated.
TEST_F(VlanBindingTest, FailedChildInstallFreesTheChildPath) {
  NetworkController& nic = net.AddController();
  Bytes taken = PathBytes(nic.DevicePath());
  taken.resize(taken.size() - END_DEVICE_PATH_LENGTH);
  taken.insert(taken.end(), {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0});
  const auto* guid = reinterpret_cast<const std::uint8_t*>(&kVlanFormsetGuid);
  taken.insert(taken.end(), guid, guid + sizeof(EFI_GUID));
  taken.insert(taken.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(machine.Protocols().Install(&other, &EFI_DEVICE_PATH_PROTOCOL_GUID, taken.data()), EFI_SUCCESS);

  EXPECT_EQ(Connect(nic.Handle()), EFI_NOT_FOUND);
  EXPECT_EQ(machine.Protocols().InterfaceOf(nic.Handle(), kVlanDriverIdGuid), nullptr);
  EXPECT_EQ(machine.Pool().LiveCount(), 0u) << machine.Pool().LeakReport();
  EXPECT_EQ(machine.Protocols().Uninstall(other, &EFI_DEVICE_PATH_PROTOCOL_GUID, taken.data()), EFI_SUCCESS);
}

// The child's open of the VLAN protocol (by child controller) is the one moment in Start
// between building the child's path and reading the controller's own path for the title; a
// test hooks the boot services' OpenProtocol to act there.
decltype(EFI_BOOT_SERVICES::OpenProtocol) gRealOpen = nullptr;
EFI_STATUS (*gAtChildOpen)() = nullptr;  // EFI_SUCCESS: go on with the real open

EFI_STATUS EFIAPI HookedOpen(EFI_HANDLE Handle, CONST EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE Agent,
                             EFI_HANDLE Controller, UINT32 Attributes) {
  if (Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER && gAtChildOpen != nullptr) {
    const EFI_STATUS status = gAtChildOpen();
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  return gRealOpen(Handle, Protocol, Interface, Agent, Controller, Attributes);
}

class VlanHookedStartTest : public VlanTest {
 protected:
  EFI_STATUS ConnectHooked(EFI_HANDLE controller, EFI_STATUS (*atChildOpen)()) {
    EFI_BOOT_SERVICES* services = machine.BootServices();
    gRealOpen = services->OpenProtocol;
    gAtChildOpen = atChildOpen;
    services->OpenProtocol = HookedOpen;
    const EFI_STATUS status = Connect(controller);
    services->OpenProtocol = gRealOpen;
    gAtChildOpen = nullptr;
    return status;
  }
};

unsigned gRefused = 0;

// The open fails after the child was installed: the child's protocols and path go before the
// record is released, and nothing of the form is left.
TEST_F(VlanHookedStartTest, FailedChildOpenRemovesTheChildFirst) {
  NetworkController& nic = net.AddController();
  gRefused = 0;
  const EFI_STATUS status = ConnectHooked(nic.Handle(), [] {
    ++gRefused;
    return EFI_ACCESS_DENIED;
  });
  EXPECT_EQ(gRefused, 1u);
  EXPECT_EQ(status, EFI_NOT_FOUND);  // no driver could start on it
  EXPECT_EQ(machine.Protocols().InterfaceOf(nic.Handle(), kVlanDriverIdGuid), nullptr);
  EXPECT_TRUE(machine.Protocols().HandlesWith(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
  EXPECT_TRUE(hii.Database().Handles().empty());
  EXPECT_EQ(machine.Pool().LiveCount(), 0u) << machine.Pool().LeakReport();
  // The controller is free again: a later Start manages it.
  ASSERT_EQ(Connect(nic.Handle()), EFI_SUCCESS);
  EXPECT_EQ(Children(nic.Handle()).size(), 1u);
}

// The controller's path carries a node of length 0 when the title is made (the device-path
// utilities would refuse such a path earlier, so it is damaged in between): the walk stops
// there as at its end, and the VLAN node behind it is not reached.
std::uint8_t* gMacNodeLength = nullptr;

TEST_F(VlanHookedStartTest, WalkStopsAtANodeOfLengthZero) {
  NetworkController& nic = net.AddController({.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, .pathVlanId = 100});
  // PciRoot (12 bytes), Pci (6), then the MAC node's length field.
  gMacNodeLength = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(nic.DevicePath())) + 18 + 2;
  ASSERT_EQ(gMacNodeLength[-2], MESSAGING_DEVICE_PATH);
  ASSERT_EQ(gMacNodeLength[-1], MSG_MAC_ADDR_DP);
  const std::uint8_t length = gMacNodeLength[0];
  ::alarm(20);  // a walk that never ends would hang the test otherwise
  const EFI_STATUS status = ConnectHooked(nic.Handle(), [] {
    gMacNodeLength[0] = 0;
    return EFI_SUCCESS;
  });
  ::alarm(0);
  gMacNodeLength[0] = length;
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(Text(FormList(nic.Handle()), 3), u"VLAN Configuration (MAC:001122334455)");
}

// Every allocation of Start fails in turn: each failure unwinds completely, and the next
// Start after it succeeds.
TEST_F(VlanBindingTest, AllocationFailureSweepOverStart) {
  NetworkController& nic = net.AddController({.simpleNetwork = false});
  bool succeeded = false;
  for (std::size_t n = 1; n < 200 && !succeeded; ++n) {
    machine.Pool().FailNth(n);
    const EFI_STATUS status = Connect(nic.Handle());
    machine.Pool().FailNth(0);
    if (status == EFI_SUCCESS) {
      succeeded = true;
      break;
    }
    SCOPED_TRACE(n);
    EXPECT_EQ(machine.Protocols().InterfaceOf(nic.Handle(), kVlanDriverIdGuid), nullptr);
    EXPECT_TRUE(Children(nic.Handle()).empty());
    EXPECT_TRUE(hii.Database().Handles().empty());
    EXPECT_EQ(machine.Pool().LiveCount(), 0u) << machine.Pool().LeakReport();
    ASSERT_EQ(Connect(nic.Handle()), EFI_SUCCESS);
    ASSERT_EQ(Disconnect(nic.Handle()), EFI_SUCCESS);
  }
  EXPECT_TRUE(succeeded);
}

struct NameCase {
  bool iso639;
  const char* language;
  EFI_STATUS status;
};

TEST_F(VlanBindingTest, DriverNamesInTheLanguagesOfEachProtocol) {
  const NameCase cases[] = {
      {true, "eng", EFI_SUCCESS},    {true, "en", EFI_UNSUPPORTED},     {true, "fra", EFI_UNSUPPORTED},
      {false, "en", EFI_SUCCESS},    {false, "en-US", EFI_UNSUPPORTED}, {false, "eng", EFI_UNSUPPORTED},
      {false, "e", EFI_UNSUPPORTED},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.language);
    auto* names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(machine.Protocols().InterfaceOf(
        image, c.iso639 ? EFI_COMPONENT_NAME_PROTOCOL_GUID : EFI_COMPONENT_NAME2_PROTOCOL_GUID));
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names->SupportedLanguages, c.iso639 ? "eng" : "en");
    CHAR16* name = nullptr;
    EXPECT_EQ(names->GetDriverName(names, c.language, &name), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::u16string(name), u"VLAN Configuration Driver");
    }
    EXPECT_EQ(names->GetDriverName(names, c.language, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(names->GetControllerName(names, image, nullptr, c.language, &name), EFI_UNSUPPORTED);
  }
}

}  // namespace
}  // namespace zema::testing
