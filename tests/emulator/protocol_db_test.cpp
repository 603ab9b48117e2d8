// Handle and protocol database through the boot-services table: open-protocol rules, protocol
// notifications, all-or-nothing multiple installs, device-path lookup and handle searches.
#include <vector>

#include "tests/common/machine_test.h"
#include "tests/common/named_case.h"
#include "tests/emulator/test_paths.h"

namespace {

using zema::testing::PrintTo;

using zema::testing::AsPath;
using zema::testing::Bytes;
using zema::testing::Mac;
using zema::testing::Path;
using zema::testing::Pci;
using zema::testing::Vlan;

constexpr EFI_GUID kProtocolP =
    EFI_GUID_INIT(0x1E0B1F5A, 0x0001, 0x4D2B, 0x8A, 0x11, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60);
constexpr EFI_GUID kProtocolQ =
    EFI_GUID_INIT(0x1E0B1F5A, 0x0002, 0x4D2B, 0x8A, 0x11, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60);
constexpr EFI_GUID kMarker = EFI_GUID_INIT(0x1E0B1F5A, 0x0003, 0x4D2B, 0x8A, 0x11, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60);

class ProtocolDbTest : public MachineTest {
 protected:
  EFI_HANDLE NewHandle(const EFI_GUID& guid, void* interface) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(bs()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }
  std::size_t OpenEntries(EFI_HANDLE handle, const EFI_GUID& guid) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    EXPECT_EQ(bs()->OpenProtocolInformation(handle, &guid, &entries, &count), EFI_SUCCESS);
    bs()->FreePool(entries);
    return count;
  }
  std::size_t ProtocolCount(EFI_HANDLE handle) {
    EFI_GUID** guids = nullptr;
    UINTN count = 0;
    if (bs()->ProtocolsPerHandle(handle, &guids, &count) != EFI_SUCCESS) {
      return 0;
    }
    bs()->FreePool(guids);
    return count;
  }

  int interfaces[8] = {};
};

// ---- OpenProtocol rules ------------------------------------------------------------------------

enum Who { kNobody, kAgentA, kAgentB, kController, kChild };

struct OpenStep {
  Who agent;
  Who controller;
  UINT32 attributes;
  bool close = false;  // CloseProtocol(agent, controller) instead of an open
};

struct OpenCase {
  const char* name;
  std::vector<OpenStep> before;  // each must succeed
  OpenStep open;
  const EFI_GUID* protocol;
  EFI_STATUS expected;
  bool returnsInterface;
  std::size_t entriesAfter;  // open entries on the controller's protocol after the open
};

constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;
constexpr UINT32 kGet = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
constexpr UINT32 kTest = EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
constexpr UINT32 kChildOpen = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;

const OpenCase kOpenCases[] = {
    {"GetProtocolAlone", {}, {kNobody, kNobody, kGet}, &kProtocolP, EFI_SUCCESS, true, 1},
    {"ByDriverAlone", {}, {kAgentA, kController, kByDriver}, &kProtocolP, EFI_SUCCESS, true, 1},
    {"ByDriverTwiceBySameAgent",
     {{kAgentA, kController, kByDriver}},
     {kAgentA, kController, kByDriver},
     &kProtocolP,
     EFI_ALREADY_STARTED,
     true,
     1},
    {"ByDriverOfSecondAgent",
     {{kAgentA, kController, kByDriver}},
     {kAgentB, kController, kByDriver},
     &kProtocolP,
     EFI_ACCESS_DENIED,
     false,
     1},
    {"ByDriverAfterExclusive",
     {{kAgentB, kNobody, kExclusive}},
     {kAgentA, kController, kByDriver},
     &kProtocolP,
     EFI_ACCESS_DENIED,
     false,
     1},
    {"ExclusiveAfterExclusive",
     {{kAgentA, kController, kByDriver | kExclusive}},
     {kAgentB, kController, kByDriver | kExclusive},
     &kProtocolP,
     EFI_ACCESS_DENIED,
     false,
     1},
    // The holder is no driver: asked to disconnect, it cannot let go.
    {"ExclusiveFromHolderThatCannotStop",
     {{kAgentA, kController, kByDriver}},
     {kAgentB, kController, kByDriver | kExclusive},
     &kProtocolP,
     EFI_ACCESS_DENIED,
     false,
     1},
    {"GetProtocolBesideExclusive",
     {{kAgentA, kController, kByDriver | kExclusive}},
     {kAgentB, kNobody, kGet},
     &kProtocolP,
     EFI_SUCCESS,
     true,
     2},
    {"ByDriverAfterTheHolderClosed",
     {{kAgentA, kController, kByDriver}, {kAgentA, kController, 0, true}},
     {kAgentB, kController, kByDriver},
     &kProtocolP,
     EFI_SUCCESS,
     true,
     1},
    {"TestProtocolRecordsNothing", {}, {kAgentA, kController, kTest}, &kProtocolP, EFI_SUCCESS, false, 0},
    {"ChildOpenRecordsTheChild", {}, {kAgentA, kChild, kChildOpen}, &kProtocolP, EFI_SUCCESS, true, 1},
    {"ChildOpenOnItself", {}, {kAgentA, kController, kChildOpen}, &kProtocolP, EFI_INVALID_PARAMETER, false, 0},
    {"ByDriverWithoutAgent", {}, {kNobody, kController, kByDriver}, &kProtocolP, EFI_INVALID_PARAMETER, false, 0},
    {"UnknownAttributeMix", {}, {kAgentA, kController, kByDriver | kGet}, &kProtocolP, EFI_INVALID_PARAMETER, false, 0},
    {"ProtocolNotOnHandle", {}, {kAgentA, kController, kGet}, &kProtocolQ, EFI_UNSUPPORTED, false, 0},
};

class OpenProtocolTest : public ProtocolDbTest, public ::testing::WithParamInterface<OpenCase> {
 protected:
  void SetUp() override {
    who[kAgentA] = NewHandle(kMarker, &interfaces[1]);
    who[kAgentB] = NewHandle(kMarker, &interfaces[2]);
    who[kController] = NewHandle(kProtocolP, &interfaces[0]);
    who[kChild] = NewHandle(kMarker, &interfaces[3]);
  }
  EFI_STATUS Apply(const OpenStep& step, const EFI_GUID& guid, void** interface) {
    if (step.close) {
      return bs()->CloseProtocol(who[kController], &guid, who[step.agent], who[step.controller]);
    }
    return bs()->OpenProtocol(who[kController], &guid, interface, who[step.agent], who[step.controller],
                              step.attributes);
  }
  EFI_HANDLE who[5] = {};
};

TEST_P(OpenProtocolTest, FollowsTheAttributeRules) {
  const OpenCase& c = GetParam();
  for (const OpenStep& step : c.before) {
    void* interface = nullptr;
    ASSERT_EQ(Apply(step, kProtocolP, &interface), EFI_SUCCESS);
  }
  void* interface = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(Apply(c.open, *c.protocol, &interface), c.expected);
  if (c.open.attributes != kTest) {
    EXPECT_EQ(interface, c.returnsInterface ? &interfaces[0] : nullptr);
  }
  EXPECT_EQ(OpenEntries(who[kController], kProtocolP), c.entriesAfter);
}

INSTANTIATE_TEST_SUITE_P(Rules, OpenProtocolTest, ::testing::ValuesIn(kOpenCases), zema::testing::ByName);

TEST_F(ProtocolDbTest, OpenInformationCountsRepeatedOpens) {
  EFI_HANDLE controller = NewHandle(kProtocolP, &interfaces[0]);
  EFI_HANDLE agent = NewHandle(kMarker, &interfaces[1]);
  void* interface = nullptr;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(bs()->OpenProtocol(controller, &kProtocolP, &interface, agent, nullptr, kGet), EFI_SUCCESS);
  }
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs()->OpenProtocolInformation(controller, &kProtocolP, &entries, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].AgentHandle, agent);
  EXPECT_EQ(entries[0].Attributes, kGet);
  EXPECT_EQ(entries[0].OpenCount, 3u);
  EXPECT_EQ(machine.Pool().Find(entries)->owner, "host") << "the caller owns the buffer";
  bs()->FreePool(entries);
}

// ---- Handles -----------------------------------------------------------------------------------

TEST_F(ProtocolDbTest, HandlesAreValidatedAndNeverReused) {
  EFI_HANDLE handle = NewHandle(kProtocolP, &interfaces[0]);
  void* interface = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(handle, &kProtocolP, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &interfaces[0]);
  EXPECT_EQ(bs()->HandleProtocol(reinterpret_cast<EFI_HANDLE>(&interfaces[0]), &kProtocolP, &interface),
            EFI_INVALID_PARAMETER);
  // A second install of the same protocol on a handle is refused.
  EXPECT_EQ(bs()->InstallProtocolInterface(&handle, &kProtocolP, EFI_NATIVE_INTERFACE, &interfaces[1]),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->UninstallProtocolInterface(handle, &kProtocolP, &interfaces[1]), EFI_NOT_FOUND)
      << "the interface must match";
  ASSERT_EQ(bs()->UninstallProtocolInterface(handle, &kProtocolP, &interfaces[0]), EFI_SUCCESS);
  // The last protocol took the handle with it; the next handle is a new value.
  EXPECT_EQ(bs()->HandleProtocol(handle, &kProtocolP, &interface), EFI_INVALID_PARAMETER);
  EXPECT_NE(NewHandle(kProtocolP, &interfaces[0]), handle);
}

TEST_F(ProtocolDbTest, LocateHandleBufferBelongsToTheCaller) {
  EFI_HANDLE first = NewHandle(kProtocolP, &interfaces[0]);
  NewHandle(kProtocolQ, &interfaces[1]);
  EFI_HANDLE third = NewHandle(kProtocolP, &interfaces[2]);
  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kProtocolP, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], first);
  EXPECT_EQ(buffer[1], third);
  ASSERT_NE(machine.Pool().Find(buffer), nullptr);
  bs()->FreePool(buffer);
  ASSERT_EQ(bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &buffer), EFI_SUCCESS);
  EXPECT_EQ(count, 3u);
  bs()->FreePool(buffer);
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kMarker, nullptr, &count, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(count, 0u);
}

TEST_F(ProtocolDbTest, LocateHandleAsksForRoom) {
  EFI_HANDLE a = NewHandle(kProtocolP, &interfaces[0]);
  EFI_HANDLE b = NewHandle(kProtocolP, &interfaces[1]);
  UINTN size = sizeof(EFI_HANDLE);
  EFI_HANDLE buffer[2] = {};
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &kProtocolP, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &kProtocolP, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], a);
  EXPECT_EQ(buffer[1], b);
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
}

// ---- Protocol notifications --------------------------------------------------------------------

struct NotifyLog {
  EFI_BOOT_SERVICES* bs;
  void* registration;
  int runs = 0;
  std::vector<void*> seen;
};

VOID EFIAPI CollectNew(EFI_EVENT, VOID* context) {
  auto* log = static_cast<NotifyLog*>(context);
  ++log->runs;
  void* interface = nullptr;
  while (log->bs->LocateProtocol(&kProtocolP, log->registration, &interface) == EFI_SUCCESS) {
    log->seen.push_back(interface);
  }
}

TEST_F(ProtocolDbTest, NotifyHandsOutEachNewInterfaceOnce) {
  NewHandle(kProtocolP, &interfaces[0]);  // installed before the registration: never handed out
  NotifyLog log{bs(), nullptr, 0, {}};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CollectNew, &log, &event), EFI_SUCCESS);
  ASSERT_EQ(bs()->RegisterProtocolNotify(&kProtocolP, event, &log.registration), EFI_SUCCESS);

  NewHandle(kProtocolP, &interfaces[1]);
  NewHandle(kProtocolQ, &interfaces[2]);  // another protocol: no run
  EXPECT_EQ(log.runs, 1);
  // Two installs while the level is held at TPL_NOTIFY: one run sees both.
  const EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  NewHandle(kProtocolP, &interfaces[3]);
  EFI_HANDLE fourth = NewHandle(kProtocolP, &interfaces[4]);
  EXPECT_EQ(log.runs, 1);
  bs()->RestoreTPL(old);
  EXPECT_EQ(log.runs, 2);
  EXPECT_EQ(log.seen, (std::vector<void*>{&interfaces[1], &interfaces[3], &interfaces[4]}));

  // A reinstall is a new interface too; LocateHandle by the key hands out its handle once.
  log.seen.clear();
  ASSERT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
  EFI_EVENT quiet = nullptr;
  void* key = nullptr;
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &quiet), EFI_SUCCESS);
  ASSERT_EQ(bs()->RegisterProtocolNotify(&kProtocolP, quiet, &key), EFI_SUCCESS);
  ASSERT_EQ(bs()->ReinstallProtocolInterface(fourth, &kProtocolP, &interfaces[4], &interfaces[5]), EFI_SUCCESS);
  EFI_HANDLE found = nullptr;
  UINTN size = sizeof found;
  EXPECT_EQ(bs()->LocateHandle(ByRegisterNotify, nullptr, key, &size, &found), EFI_SUCCESS);
  EXPECT_EQ(found, fourth);
  EXPECT_EQ(bs()->LocateHandle(ByRegisterNotify, nullptr, key, &size, &found), EFI_NOT_FOUND);
  // The closed event took its registration along: later installs run nothing.
  NewHandle(kProtocolP, &interfaces[6]);
  EXPECT_EQ(log.runs, 2);
  void* interface = nullptr;
  EXPECT_EQ(bs()->LocateProtocol(&kProtocolP, log.registration, &interface), EFI_NOT_FOUND);
  bs()->CloseEvent(quiet);
}

TEST_F(ProtocolDbTest, LocateProtocolAnswersTheFirstInstalled) {
  void* interface = nullptr;
  EXPECT_EQ(bs()->LocateProtocol(&kProtocolP, nullptr, &interface), EFI_NOT_FOUND);
  EFI_HANDLE first = NewHandle(kProtocolP, &interfaces[0]);
  EFI_HANDLE second = NewHandle(kProtocolP, &interfaces[1]);
  NewHandle(kProtocolQ, &interfaces[2]);
  EXPECT_EQ(bs()->LocateProtocol(&kProtocolP, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &interfaces[0]);
  // A reinstalled interface counts as installed last; an uninstalled one is gone.
  ASSERT_EQ(bs()->ReinstallProtocolInterface(first, &kProtocolP, &interfaces[0], &interfaces[3]), EFI_SUCCESS);
  EXPECT_EQ(bs()->LocateProtocol(&kProtocolP, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &interfaces[1]);
  ASSERT_EQ(bs()->UninstallProtocolInterface(second, &kProtocolP, &interfaces[1]), EFI_SUCCESS);
  EXPECT_EQ(bs()->LocateProtocol(&kProtocolP, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &interfaces[3]);
  ASSERT_EQ(bs()->UninstallProtocolInterface(first, &kProtocolP, &interfaces[3]), EFI_SUCCESS);
  EXPECT_EQ(bs()->LocateProtocol(&kProtocolP, nullptr, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->LocateProtocol(&kProtocolQ, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &interfaces[2]);
}

// ---- Multiple installs -------------------------------------------------------------------------

TEST_F(ProtocolDbTest, InstallMultipleIsAllOrNothing) {
  const std::size_t before = machine.Protocols().HandleCount();
  EFI_HANDLE handle = nullptr;
  // The second P on the same handle fails: the new handle and its Q go away again.
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &kProtocolP, &interfaces[0], &kProtocolQ, &interfaces[1],
                                                    &kProtocolP, &interfaces[2], nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(machine.Protocols().HandleCount(), before);

  // On an existing handle, what was there stays and nothing new is left.
  EFI_HANDLE existing = NewHandle(kProtocolP, &interfaces[0]);
  EFI_HANDLE same = existing;
  EXPECT_EQ(
      bs()->InstallMultipleProtocolInterfaces(&same, &kProtocolQ, &interfaces[1], &kProtocolP, &interfaces[2], nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(same, existing);
  EXPECT_EQ(ProtocolCount(existing), 1u);
  EXPECT_EQ(machine.Protocols().InterfaceOf(existing, kProtocolQ), nullptr);

  // Success creates one handle with both.
  handle = nullptr;
  ASSERT_EQ(
      bs()->InstallMultipleProtocolInterfaces(&handle, &kProtocolQ, &interfaces[3], &kMarker, &interfaces[4], nullptr),
      EFI_SUCCESS);
  EXPECT_EQ(ProtocolCount(handle), 2u);
}

TEST_F(ProtocolDbTest, DuplicateDevicePathIsAlreadyStarted) {
  Bytes path = Path({Pci(2, 0), Mac(7)});
  Bytes copy = path;  // same bytes, other memory
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&first, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.data(), nullptr),
            EFI_SUCCESS);
  EFI_HANDLE second = nullptr;
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&second, &kProtocolP, &interfaces[0],
                                                    &EFI_DEVICE_PATH_PROTOCOL_GUID, copy.data(), nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(second, nullptr);
  void* interface = nullptr;
  EXPECT_EQ(bs()->LocateProtocol(&kProtocolP, nullptr, &interface), EFI_NOT_FOUND);
}

TEST_F(ProtocolDbTest, UninstallMultiplePutsBackWhatItTookOnFailure) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &kProtocolP, &interfaces[0], &kProtocolQ, &interfaces[1],
                                                    nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(handle, &kProtocolP, &interfaces[0], &kProtocolQ, &interfaces[7],
                                                      nullptr),
            EFI_INVALID_PARAMETER);
  // The same handle carries both again.
  EXPECT_EQ(machine.Protocols().InterfaceOf(handle, kProtocolP), &interfaces[0]);
  EXPECT_EQ(machine.Protocols().InterfaceOf(handle, kProtocolQ), &interfaces[1]);
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(handle, &kProtocolP, &interfaces[0], &kProtocolQ, &interfaces[1],
                                                      nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(machine.Protocols().Valid(handle));
}

// ---- LocateDevicePath --------------------------------------------------------------------------

struct PathCase {
  const char* name;
  Bytes query;
  const EFI_GUID* protocol;
  int expectedHandle;           // index into the fixture's handles, -1 for none
  std::size_t remainingOffset;  // bytes the path pointer moves
};

const Bytes kPciNode = Pci(1, 0);
const Bytes kMacNode = Mac(1);

const PathCase kPathCases[] = {
    {"LongestPrefixWins", Path({Pci(1, 0), Mac(1), Vlan(5)}), &EFI_DEVICE_PATH_PROTOCOL_GUID, 1,
     kPciNode.size() + kMacNode.size()},
    {"ShorterPrefixForOtherMac", Path({Pci(1, 0), Mac(2)}), &EFI_DEVICE_PATH_PROTOCOL_GUID, 0, kPciNode.size()},
    {"ExactMatchLeavesTheEnd", Path({Pci(1, 0)}), &EFI_DEVICE_PATH_PROTOCOL_GUID, 0, kPciNode.size()},
    {"OnlyHandlesWithTheProtocol", Path({Pci(1, 0), Mac(1)}), &kProtocolP, 0, kPciNode.size()},
    {"NoPrefix", Path({Pci(3, 0)}), &EFI_DEVICE_PATH_PROTOCOL_GUID, -1, 0},
};

class LocateDevicePathTest : public ProtocolDbTest, public ::testing::WithParamInterface<PathCase> {
 protected:
  void SetUp() override {
    handles[0] = nullptr;
    ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&handles[0], &EFI_DEVICE_PATH_PROTOCOL_GUID, bus.data(),
                                                      &kProtocolP, &interfaces[0], nullptr),
              EFI_SUCCESS);
    handles[1] = NewHandle(EFI_DEVICE_PATH_PROTOCOL_GUID, nic.data());
    handles[2] = NewHandle(EFI_DEVICE_PATH_PROTOCOL_GUID, other.data());
  }
  Bytes bus = Path({Pci(1, 0)});
  Bytes nic = Path({Pci(1, 0), Mac(1)});
  Bytes other = Path({Pci(1, 1)});
  EFI_HANDLE handles[3] = {};
};

TEST_P(LocateDevicePathTest, FindsTheNearestHandle) {
  const PathCase& c = GetParam();
  Bytes query = c.query;
  EFI_DEVICE_PATH_PROTOCOL* path = AsPath(query);
  EFI_HANDLE device = nullptr;
  const EFI_STATUS status = bs()->LocateDevicePath(c.protocol, &path, &device);
  if (c.expectedHandle < 0) {
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_EQ(path, AsPath(query));
    return;
  }
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(device, handles[c.expectedHandle]);
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(path) - query.data(), static_cast<std::ptrdiff_t>(c.remainingOffset));
}

INSTANTIATE_TEST_SUITE_P(Paths, LocateDevicePathTest, ::testing::ValuesIn(kPathCases), zema::testing::ByName);

TEST_F(ProtocolDbTest, MalformedQueryPathIsRefused) {
  Bytes bad = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0};  // a node shorter than its header
  EFI_DEVICE_PATH_PROTOCOL* path = AsPath(bad);
  EFI_HANDLE device = nullptr;
  EXPECT_EQ(bs()->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &path, &device), EFI_INVALID_PARAMETER);
}

}  // namespace
