// Driver model: connect and disconnect with small host-side drivers — a bus driver that makes
// children BY_CHILD_CONTROLLER and a leaf driver that binds to those children.
#include <string>
#include <vector>

#include "tests/common/machine_test.h"

namespace {

// The controller carries this protocol and the bus children carry kChildIo. Since each driver
// consumes one of the two, the bus driver can bind only to the controller and the leaf driver only
// to the children.
constexpr EFI_GUID kBusIo = EFI_GUID_INIT(0x2F3A0C11, 0x0001, 0x4E5D, 0x91, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88);
constexpr EFI_GUID kChildIo = EFI_GUID_INIT(0x2F3A0C11, 0x0002, 0x4E5D, 0x91, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88);

// The address of binding is what gets installed, and From casts that address back to the whole
// record. The binding must therefore stay the first member, and a record must not move once it is
// registered.
struct TestDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding;  // first: the record is found from This
  std::string name;
  EFI_BOOT_SERVICES* bs;
  std::vector<std::string>* log;
  const EFI_GUID* consumes;
  std::size_t childCount = 0;           // children Start creates
  EFI_STATUS stopStatus = EFI_SUCCESS;  // what Stop answers
  // Handles that Start has created and Stop has not yet removed.
  std::vector<EFI_HANDLE> children;
  // All children share the address of this one field as their interface, so the uninstall has to
  // pass the same address.
  int childInterface = 0;
  std::string (*nameOf)(EFI_HANDLE) = nullptr;

  static TestDriver* From(EFI_DRIVER_BINDING_PROTOCOL* This) { return reinterpret_cast<TestDriver*>(This); }
  void Log(const std::string& what, EFI_HANDLE handle) { log->push_back(name + " " + what + " " + nameOf(handle)); }
};

// The driver's own open of the protocol it consumes on the controller, as a real driver makes it.
EFI_STATUS OpenConsumed(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, void** io) {
  // The agent is the driver's binding handle and the controller is the one being managed. A
  // BY_DRIVER open is refused while a driver already holds the protocol that way, and this keeps a
  // driver from starting twice.
  TestDriver* d = TestDriver::From(This);
  return d->bs->OpenProtocol(Controller, d->consumes, io, This->DriverBindingHandle, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
}

// Tries the open that Start will make and undoes it at once. Without the close, the open in Start
// would meet this one and fail. The status of a failed open is handed on as the answer.
EFI_STATUS EFIAPI DriverSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  TestDriver* d = TestDriver::From(This);
  void* io = nullptr;
  if (const EFI_STATUS status = OpenConsumed(This, Controller, &io); EFI_ERROR(status)) {
    return status;
  }
  d->bs->CloseProtocol(Controller, d->consumes, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Opens the consumed protocol and leaves it open: this open marks the driver as managing the
// controller until DriverStop closes it.
EFI_STATUS EFIAPI DriverStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL* Remaining) {
  TestDriver* d = TestDriver::From(This);
  void* io = nullptr;
  if (const EFI_STATUS status = OpenConsumed(This, Controller, &io); EFI_ERROR(status)) {
    return status;
  }
  d->Log(Remaining != nullptr ? "start(remaining)" : "start", Controller);
  for (std::size_t i = 0; i < d->childCount; ++i) {
    // A null handle makes the install create a new one, so it has to be reset for each child.
    EFI_HANDLE child = nullptr;
    d->bs->InstallProtocolInterface(&child, &kChildIo, EFI_NATIVE_INTERFACE, &d->childInterface);
    // This second open, with the child in the place of the controller, is what ties the child to
    // its parent. Without it the new handle would be unrelated to the controller.
    d->bs->OpenProtocol(Controller, d->consumes, &io, This->DriverBindingHandle, child,
                        EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    d->children.push_back(child);
  }
  return EFI_SUCCESS;
}

// Works in two stages, as the driver model asks: a call with a list of children removes just
// those, and a later call with a count of 0 gives up the controller itself.
EFI_STATUS EFIAPI DriverStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                             EFI_HANDLE* Children) {
  TestDriver* d = TestDriver::From(This);
  // Refuses before anything is closed, so the driver remains fully started and can be stopped
  // later.
  if (EFI_ERROR(d->stopStatus)) {
    d->Log("refuses stop", Controller);
    return d->stopStatus;
  }
  if (NumberOfChildren == 0) {
    d->Log("stop", Controller);
    return d->bs->CloseProtocol(Controller, d->consumes, This->DriverBindingHandle, Controller);
  }
  for (UINTN i = 0; i < NumberOfChildren; ++i) {
    // The child's link to the parent is closed first, then its protocol is removed. The removal
    // makes the leaf driver stop, and the bus logs only afterwards, so "leaf stop K1" comes before
    // "bus stop child K1". The handle may be gone by then; the log uses it only as a key for a
    // name.
    d->bs->CloseProtocol(Controller, d->consumes, This->DriverBindingHandle, Children[i]);
    d->bs->UninstallProtocolInterface(Children[i], &kChildIo, &d->childInterface);
    d->Log("stop child", Children[i]);
    std::erase(d->children, Children[i]);
  }
  return EFI_SUCCESS;
}

// One controller and two registered drivers: a bus driver that makes two children and a leaf
// driver for them. The tests read the shared log to see which driver was started or stopped, and
// in what order. The interfaces are plain integers of which only the address matters.
class DriverModelTest : public MachineTest {
 protected:
  void SetUp() override {
    // The controller handle is still null here, so the install creates it, with kBusIo as its only
    // protocol.
    EFI_STATUS status = bs()->InstallProtocolInterface(&controller, &kBusIo, EFI_NATIVE_INTERFACE, &busInterface);
    ASSERT_EQ(status, EFI_SUCCESS);
    Register(bus, "bus", &kBusIo, 0x10, 2);
    Register(leaf, "leaf", &kChildIo, 0x10, 0);
  }
  void Register(TestDriver& d, const char* name, const EFI_GUID* consumes, UINT32 version, std::size_t children) {
    d.binding = {DriverSupported, DriverStart, DriverStop, version, nullptr, nullptr};
    d.name = name;
    d.bs = bs();
    d.log = &log;
    d.consumes = consumes;
    d.childCount = children;
    d.nameOf = NameOf;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(
        bs()->InstallProtocolInterface(&handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &d.binding),
        EFI_SUCCESS);
    // The handle exists only after the install, so the binding is completed afterwards; the
    // installed interface is this same record. One handle serves as image and as driver, which
    // lets a test name a driver by either.
    d.binding.ImageHandle = handle;
    d.binding.DriverBindingHandle = handle;
  }
  // Names handles in the log: the controller, or the bus child by position.
  static std::string NameOf(EFI_HANDLE handle) {
    // The drivers hold a plain function pointer, which cannot carry an object, so the fixture is
    // reached through the static pointer.
    DriverModelTest* self = current;
    if (handle == self->controller) {
      return "C";
    }
    for (std::size_t i = 0; i < self->childNames.size(); ++i) {
      if (self->childNames[i] == handle) {
        return "K" + std::to_string(i + 1);
      }
    }
    // A new handle gets the next number when it is first logged: the first becomes K1, the second
    // K2. Clearing the log does not clear the names, so a child keeps its number through the whole
    // test.
    self->childNames.push_back(handle);
    return "K" + std::to_string(self->childNames.size());
  }
  // Connects recursively, so both drivers start and the leaf's log lines give the children the
  // names K1 and K2 before a test clears the log.
  void ConnectAll() {
    ASSERT_EQ(bs()->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
    ASSERT_EQ(bus.children.size(), 2u);
  }
  std::size_t OpensOn(EFI_HANDLE handle, const EFI_GUID& guid) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    // A handle or protocol that no longer exists counts as no opens.
    if (bs()->OpenProtocolInformation(handle, &guid, &entries, &count) != EFI_SUCCESS) {
      return 0;
    }
    // The service allocates the list and the caller has to free it.
    bs()->FreePool(entries);
    return count;
  }

  // gtest builds a new fixture for each test, so the pointer refers to the one that is running.
  DriverModelTest() { current = this; }
  static inline DriverModelTest* current = nullptr;

  int busInterface = 0;
  EFI_HANDLE controller = nullptr;
  TestDriver bus{};
  TestDriver leaf{};
  std::vector<std::string> log;
  std::vector<EFI_HANDLE> childNames;
};

TEST_F(DriverModelTest, RecursiveConnectReachesTheChildren) {
  ASSERT_EQ(bs()->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"bus start C"}));
  // The bus driver is already started (its Supported meets its own open); the children get the leaf.
  ASSERT_EQ(bs()->ConnectController(controller, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  // The leaf starts add to the log although the call returned EFI_NOT_FOUND: that status speaks of
  // the controller itself, on which no further driver was started.
  EXPECT_EQ(log, (std::vector<std::string>{"bus start C", "leaf start K1", "leaf start K2"}));
  EXPECT_EQ(machine.Protocols().Children(controller).size(), 2u);
}

TEST_F(DriverModelTest, DisconnectStopsChildrenFirst) {
  ConnectAll();
  log.clear();
  ASSERT_EQ(bs()->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  // Removing a child's protocol first asks the leaf driver that holds it to stop.
  EXPECT_EQ(log, (std::vector<std::string>{"leaf stop K1", "bus stop child K1", "leaf stop K2", "bus stop child K2",
                                           "bus stop C"}));
  // A handle lasts only while it has a protocol. Each child had just kChildIo, so removing it
  // ended the handle.
  for (EFI_HANDLE child : childNames) {
    EXPECT_FALSE(machine.Protocols().Valid(child));
  }
  EXPECT_EQ(OpensOn(controller, kBusIo), 0u);
}

TEST_F(DriverModelTest, DisconnectOneChildKeepsTheController) {
  ConnectAll();
  // Both handles are copied out first, because stopping a child erases it from the list and would
  // shift the second one to index 0.
  const EFI_HANDLE first = bus.children[0];
  const EFI_HANDLE second = bus.children[1];
  log.clear();
  ASSERT_EQ(bs()->DisconnectController(controller, bus.binding.DriverBindingHandle, first), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"leaf stop K1", "bus stop child K1"}));
  log.clear();
  // The last child takes the controller's stop with it.
  ASSERT_EQ(bs()->DisconnectController(controller, bus.binding.DriverBindingHandle, second), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"leaf stop K2", "bus stop child K2", "bus stop C"}));
  // The bus driver no longer manages the controller, so the call succeeds although the handle
  // given as the child never was one. While the driver is still managing it, a handle that is no
  // child is refused, as BadHandlesAreRefused shows.
  EXPECT_EQ(bs()->DisconnectController(controller, bus.binding.DriverBindingHandle, leaf.binding.DriverBindingHandle),
            EFI_SUCCESS)
      << "a driver that manages nothing has nothing to stop";
}

TEST_F(DriverModelTest, FailedStopIsADeviceError) {
  ASSERT_EQ(bs()->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // From here DriverStop returns this error before it closes anything.
  bus.stopStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(bs()->DisconnectController(controller, nullptr, nullptr), EFI_DEVICE_ERROR);
  // Uninstalling the protocol it holds is refused while the driver will not stop.
  EXPECT_EQ(bs()->UninstallProtocolInterface(controller, &kBusIo, &busInterface), EFI_ACCESS_DENIED);
  // The refused uninstall must leave the very same interface in place.
  EXPECT_EQ(machine.Protocols().InterfaceOf(controller, kBusIo), &busInterface);
  // Once the driver agrees to stop, the same disconnect succeeds, which shows that the earlier
  // failures left it in a state that can be stopped.
  bus.stopStatus = EFI_SUCCESS;
  EXPECT_EQ(bs()->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(DriverModelTest, UninstallStopsTheHoldingDriver) {
  ConnectAll();
  log.clear();
  ASSERT_EQ(bs()->UninstallProtocolInterface(controller, &kBusIo, &busInterface), EFI_SUCCESS);
  // Only the end of the log is checked here: the bus driver lets go of the controller after all
  // its children.
  EXPECT_EQ(log.back(), "bus stop C");
  // kBusIo was the controller's only protocol, so the handle ends with it.
  EXPECT_FALSE(machine.Protocols().Valid(controller));
}

TEST_F(DriverModelTest, ExclusiveOpenTakesTheProtocolFromTheDriver) {
  ASSERT_EQ(bs()->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The exclusive open needs an agent that is a real handle, so one is made by installing a
  // protocol on it.
  EFI_HANDLE agent = nullptr;
  int marker = 0;
  ASSERT_EQ(bs()->InstallProtocolInterface(&agent, &kChildIo, EFI_NATIVE_INTERFACE, &marker), EFI_SUCCESS);
  log.clear();
  void* io = nullptr;
  ASSERT_EQ(bs()->OpenProtocol(controller, &kBusIo, &io, agent, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  // There are no leaf lines because the connect was not recursive. The children are logged for the
  // first time here and get their numbers K1 and K2 now.
  EXPECT_EQ(log, (std::vector<std::string>{"bus stop child K1", "bus stop child K2", "bus stop C"}));
  // While it is held exclusively no driver starts.
  EXPECT_EQ(bs()->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // Names the same agent and null controller as the open, so that it closes exactly that one.
  bs()->CloseProtocol(controller, &kBusIo, agent, nullptr);
}

TEST_F(DriverModelTest, DriversAreTriedByVersionUnlessNamed) {
  TestDriver newer{};
  // Consumes the same protocol as the bus driver, so only one of the two can hold the controller;
  // version 0x20 against 0x10 decides which is tried first.
  Register(newer, "newer", &kBusIo, 0x20, 0);
  ASSERT_EQ(bs()->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log.front(), "newer start C") << "installed last but the highest version";
  ASSERT_EQ(bs()->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  log.clear();
  // The list of drivers ends with a null handle. It puts the bus driver ahead of the newer one
  // despite its lower version.
  EFI_HANDLE named[] = {bus.binding.ImageHandle, nullptr};
  ASSERT_EQ(bs()->ConnectController(controller, named, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log.front(), "bus start C");
  ASSERT_EQ(bs()->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(DriverModelTest, RemainingDevicePathIsPassedThrough) {
  // A path that is only an end node of 4 bytes: type, subtype and the length in two bytes, low one
  // first. Start logs "start(remaining)" when the pointer it gets is not null.
  std::uint8_t end[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0};
  ASSERT_EQ(bs()->ConnectController(controller, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(end), FALSE),
            EFI_SUCCESS);
  EXPECT_EQ(log.front(), "bus start(remaining) C");
  bs()->DisconnectController(controller, nullptr, nullptr);
}

TEST_F(DriverModelTest, BadHandlesAreRefused) {
  ConnectAll();
  // A valid address that is not a handle, so it tests the lookup of handles and not just a check
  // for null.
  EFI_HANDLE bogus = reinterpret_cast<EFI_HANDLE>(&busInterface);
  EXPECT_EQ(bs()->ConnectController(bogus, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->DisconnectController(controller, bogus, nullptr), EFI_INVALID_PARAMETER);
  // A child of another controller is not the bus driver's child here.
  EXPECT_EQ(bs()->DisconnectController(controller, bus.binding.DriverBindingHandle, controller), EFI_INVALID_PARAMETER);
  bs()->DisconnectController(controller, nullptr, nullptr);
}

}  // namespace
