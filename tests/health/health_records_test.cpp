// The health table through the host build of the manager: which (driver, controller, child)
// answers are recorded, in what order, how often the drivers are asked, and that every message
// list handed over is freed exactly once. The walk over another driver's exported forms runs
// here too, where the sanitizer sees a read past the export.
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "emulator/base/guid.h"
#include "emulator/devices/driver_health_driver.h"
#include "health/health.h"
#include "support/startup.h"
#include "tests/common/machine_test.h"
#include "tests/common/named_case.h"
#include "tests/health/health_lists.h"

namespace {

using zema::testing::PrintTo;

using Driver = zema::DriverHealthDriver;

// A record as the test names it: indices into the scenario's drivers and handles, -1 for none.
struct Expected {
  // Position in Platform::drivers. Unlike the two handle indices, -1 has no meaning here: the test
  // passes it straight to at(), which throws for it.
  int driver;
  int controller;
  int child;
  EFI_DRIVER_HEALTH_STATUS status;
  // Number of entries ahead of the one whose HiiHandle is null. A record without a message list
  // counts as 0.
  std::size_t messages;
};

// What a case builds and later checks against. The drivers sit behind unique_ptr, so a reference
// returned by AddDriver or NewDriver stays valid when the vector grows.
struct Platform {
  std::vector<std::unique_ptr<Driver>> drivers;
  // Shared by all drivers of a case, so an index in Expected does not depend on which driver made
  // the handle.
  std::vector<EFI_HANDLE> handles;  // controllers and children, in creation order
};

// One scenario: build fills an empty platform, then a single collection has to give exactly these
// records in this order.
struct CollectCase {
  const char* name;
  std::function<void(zema::Machine&, Platform&)> build;
  std::vector<Expected> records;
  std::size_t handleBuffers;  // LocateHandleBuffer calls: ByProtocol, then AllHandles at most once
};

class HealthRecordsTest : public MachineTest {
 protected:
  // CollectHealthRecords takes no arguments, so the manager's global service tables have to point
  // at this test's machine before the test body runs.
  void SetUp() override {
    ModuleBootServices = bs();
    ModuleRuntimeServices = rt();
  }
  // The order matters. The records hold driver interfaces and message lists, so they go first,
  // while drivers and machine still exist; the drivers were built on the machine, so they go
  // before the base class ends its work.
  void TearDown() override {
    DiscardHealthRecords();
    platform.drivers.clear();
    MachineTest::TearDown();
  }
  Driver& AddDriver(const char16_t* name) {
    platform.drivers.push_back(std::make_unique<Driver>(machine, name));
    return *platform.drivers.back();
  }
  // A negative index gives the null handle, which is what a record carries when it has no
  // controller or child. A positive index out of range throws instead of reading past the vector.
  EFI_HANDLE Handle(int index) const { return index < 0 ? nullptr : platform.handles.at(index); }

  Platform platform;
};

class HealthCollectTest : public HealthRecordsTest, public ::testing::WithParamInterface<CollectCase> {};

TEST_P(HealthCollectTest, RecordsTheAnswersInHandleOrder) {
  GetParam().build(machine, platform);
  // Building the case may call the service too, so only the difference across the collection is
  // compared.
  const std::size_t before = machine.CallCount("LocateHandleBuffer");
  CollectHealthRecords();
  EXPECT_EQ(machine.CallCount("LocateHandleBuffer") - before, GetParam().handleBuffers);
  // Has to be an assertion that stops the test: the loop below uses the same index for the
  // expected list and the table.
  ASSERT_EQ(HealthRecordCount, GetParam().records.size());
  for (std::size_t i = 0; i < HealthRecordCount; ++i) {
    const Expected& want = GetParam().records[i];
    const HEALTH_RECORD& got = HealthRecords[i];
    SCOPED_TRACE(::testing::Message() << "record " << i);
    // at() turns a wrong driver index in the case table into a test failure rather than a read
    // outside the vector.
    EXPECT_EQ(got.DriverHandle, platform.drivers.at(want.driver)->Handle());
    EXPECT_EQ(got.ControllerHandle, Handle(want.controller));
    EXPECT_EQ(got.ChildHandle, Handle(want.child));
    EXPECT_EQ(got.HealthStatus, want.status);
    std::size_t messages = 0;
    // The array carries no count; an entry with a null HiiHandle ends it. The null check comes
    // first because a record may have no list at all.
    for (const EFI_DRIVER_HEALTH_HII_MESSAGE* m = got.MessageList; m != nullptr && m->HiiHandle != nullptr; ++m) {
      messages++;
    }
    EXPECT_EQ(messages, want.messages);
    EXPECT_NE(got.DriverHealth, nullptr);
  }
}

// Drivers and handles of the cases: h(i) is the i-th controller or child made.
EFI_HANDLE NewHandle(Driver& d, Platform& p) {
  // The size is read before the new handle is added, so the first handle is made with 0 and the
  // second with 1. The numbers run on across drivers because the list is shared.
  p.handles.push_back(d.AddController(static_cast<std::uint8_t>(p.handles.size())));
  return p.handles.back();
}
Driver& NewDriver(zema::Machine& m, Platform& p, EFI_DRIVER_HEALTH_STATUS overall) {
  // Only the overall status is set. A controller or child pair gets an answer through a separate
  // SetStatus call, and without one its query fails.
  p.drivers.push_back(std::make_unique<Driver>(m, u"Driver"));
  p.drivers.back()->SetDriverStatus(overall);
  return *p.drivers.back();
}
// Any non-null value will do, since null would end the message list. The tests here compare it
// with null and do not look behind it.
const EFI_HII_HANDLE kMessageList = reinterpret_cast<EFI_HII_HANDLE>(0x1000);

// The driver's overall answer decides how far a collection goes: healthy gives one record without
// handles, a failed query gives none, and any other status used here leads to the walk over all
// handles. That walk needs the second LocateHandleBuffer call, hence 1 or 2 in the last column.
const CollectCase kCollectCases[] = {
    {"NoDriver", [](zema::Machine&, Platform&) {}, {}, 1},
    {"HealthyDriverIsOneRecordAndNoHandleList",
     [](zema::Machine& m, Platform& p) {
       Driver& d = NewDriver(m, p, EfiDriverHealthStatusHealthy);
       d.SetStatus(NewHandle(d, p), nullptr, EfiDriverHealthStatusFailed);  // never asked
     },
     {{0, -1, -1, EfiDriverHealthStatusHealthy, 0}},
     1},
    {"FailedDriverListsItsControllerThenItsChildren",
     [](zema::Machine& m, Platform& p) {
       Driver& d = NewDriver(m, p, EfiDriverHealthStatusFailed);
       EFI_HANDLE controller = NewHandle(d, p);
       EFI_HANDLE first = NewHandle(d, p);
       EFI_HANDLE second = NewHandle(d, p);
       d.SetStatus(controller, nullptr, EfiDriverHealthStatusRepairRequired, {{kMessageList, 2}, {kMessageList, 3}});
       // The second child's answer is set before the first child's, yet the first child is
       // expected first. The records therefore follow the handle list and not the order in which
       // answers were registered.
       d.SetStatus(controller, second, EfiDriverHealthStatusHealthy);
       d.SetStatus(controller, first, EfiDriverHealthStatusRebootRequired, {{kMessageList, 5}});
     },
     {{0, 0, -1, EfiDriverHealthStatusRepairRequired, 2},
      {0, 0, 1, EfiDriverHealthStatusRebootRequired, 1},
      {0, 0, 2, EfiDriverHealthStatusHealthy, 0}},
     2},
    {"FailingControllerQueryStopsOnlyItsChildren",
     [](zema::Machine& m, Platform& p) {
       // Configuration required counts as unhealthy here just as failed does, so the handles are
       // walked.
       Driver& d = NewDriver(m, p, EfiDriverHealthStatusConfigurationRequired);
       // Gets no status of its own as a controller, so that query fails and no record with index 0
       // as controller is expected.
       EFI_HANDLE unanswered = NewHandle(d, p);
       EFI_HANDLE answered = NewHandle(d, p);
       d.SetStatus(unanswered, answered, EfiDriverHealthStatusFailed);  // its controller fails: never asked
       d.SetStatus(answered, nullptr, EfiDriverHealthStatusReconnectRequired);
       // The handle that failed as a controller is still offered as a child of the other one,
       // which gives the record {0, 1, 0}.
       d.SetStatus(answered, unanswered, EfiDriverHealthStatusFailed);
     },
     {{0, 1, -1, EfiDriverHealthStatusReconnectRequired, 0}, {0, 1, 0, EfiDriverHealthStatusFailed, 0}},
     2},
    {"DriverWhoseOverallQueryFailsIsSkipped",
     [](zema::Machine& m, Platform& p) {
       Driver& broken = NewDriver(m, p, EfiDriverHealthStatusFailed);
       // The overall query now returns an error, so the failed status set above is not seen and
       // the controller below adds no record. With no unhealthy driver left, one
       // LocateHandleBuffer call is enough.
       broken.FailDriverQuery(EFI_DEVICE_ERROR);
       broken.SetStatus(NewHandle(broken, p), nullptr, EfiDriverHealthStatusFailed);
       // The driver after the broken one is still asked. Its record names driver 1, because the
       // index counts drivers made and not drivers recorded.
       NewDriver(m, p, EfiDriverHealthStatusHealthy);
     },
     {{1, -1, -1, EfiDriverHealthStatusHealthy, 0}},
     1},
    {"TwoUnhealthyDriversShareOneHandleList",
     [](zema::Machine& m, Platform& p) {
       Driver& a = NewDriver(m, p, EfiDriverHealthStatusFailed);
       Driver& b = NewDriver(m, p, EfiDriverHealthStatusRebootRequired);
       // Made through the first driver, but both answer for it, so each gives one record with the
       // same controller. A handle list fetched per driver would make three calls instead of two.
       EFI_HANDLE shared = NewHandle(a, p);
       a.SetStatus(shared, nullptr, EfiDriverHealthStatusFailed);
       b.SetStatus(shared, nullptr, EfiDriverHealthStatusRebootRequired);
     },
     {{0, 0, -1, EfiDriverHealthStatusFailed, 0}, {1, 0, -1, EfiDriverHealthStatusRebootRequired, 0}},
     2},
};

INSTANTIATE_TEST_SUITE_P(Cases, HealthCollectTest, ::testing::ValuesIn(kCollectCases), zema::testing::ByName);

// 1 + N + N × K queries for an unhealthy driver: N handles, K controllers answered.
TEST_F(HealthRecordsTest, UnhealthyDriverIsOfferedEveryHandleAsControllerAndChild) {
  Driver& d = AddDriver(u"Disk");
  d.SetDriverStatus(EfiDriverHealthStatusFailed);
  EFI_HANDLE first = d.AddController(1);
  EFI_HANDLE second = d.AddController(2);
  // Gets no status, so its controller query fails. It counts among the N handles but not among the
  // K controllers that answered.
  d.AddController(3);
  d.SetStatus(first, nullptr, EfiDriverHealthStatusFailed);
  d.SetStatus(second, nullptr, EfiDriverHealthStatusFailed);
  UINTN count = 0;
  EFI_HANDLE* all = nullptr;
  // Taken after the last handle is made, so the count is the N that the collection will meet. Only
  // the number is needed, and the buffer is freed at once.
  ASSERT_EQ(bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &all), EFI_SUCCESS);
  bs()->FreePool(all);
  CollectHealthRecords();
  // With 10 handles this is 1 + 10 + 20 = 31 queries. Every handle is offered as a child of each
  // answering controller, the controller itself included.
  EXPECT_EQ(d.StatusQueries(), 1 + count + count * 2);
  // No child pair was given a status, so only the two controllers leave a record.
  EXPECT_EQ(HealthRecordCount, 2u);
}

// Each list is handed over anew by every collection; a list freed twice or never is a pool
// fault or a leak at teardown.
TEST_F(HealthRecordsTest, CollectingTwiceFreesEveryMessageListOnce) {
  Driver& d = AddDriver(u"Disk");
  d.SetDriverStatus(EfiDriverHealthStatusFailed);
  EFI_HANDLE controller = d.AddController(1);
  EFI_HANDLE child = d.AddController(2);
  d.SetStatus(controller, nullptr, EfiDriverHealthStatusFailed, {{kMessageList, 1}});
  d.SetStatus(controller, child, EfiDriverHealthStatusFailed, {{kMessageList, 1}, {kMessageList, 2}});
  // Read after the drivers and their answers are set up, so that what the setup allocates does not
  // count as the collection's.
  const std::size_t before = machine.Pool().LiveCount();
  CollectHealthRecords();
  EXPECT_EQ(machine.Pool().LiveCount(), before + 3) << "the table and two message lists";
  // No discard in between: the second collection has to release the first one's table and lists
  // itself, or the live count would rise from 3 to 6 above the start.
  CollectHealthRecords();
  EXPECT_EQ(machine.Pool().LiveCount(), before + 3);
  DiscardHealthRecords();
  EXPECT_EQ(machine.Pool().LiveCount(), before);
  EXPECT_TRUE(machine.Pool().Faults().empty()) << machine.Pool().FaultReport();
}

// The third record cannot grow the table (3 × 56 bytes): it is dropped with its message list.
TEST_F(HealthRecordsTest, RecordWithoutRoomIsDroppedWithItsMessages) {
  Driver& d = AddDriver(u"Disk");
  d.SetDriverStatus(EfiDriverHealthStatusFailed);
  EFI_HANDLE controller = d.AddController(1);
  EFI_HANDLE first = d.AddController(2);
  // Created last, so its record is the third one, after the controller alone and the controller
  // with the first child. It is also the one that carries a message list.
  EFI_HANDLE second = d.AddController(3);
  d.SetStatus(controller, nullptr, EfiDriverHealthStatusFailed);
  d.SetStatus(controller, first, EfiDriverHealthStatusFailed);
  d.SetStatus(controller, second, EfiDriverHealthStatusRebootRequired, {{kMessageList, 9}});
  UINTN count = 0;
  EFI_HANDLE* all = nullptr;
  ASSERT_EQ(bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &all), EFI_SUCCESS);
  bs()->FreePool(all);
  // The injected failure picks allocations by size alone. Three records of 56 bytes make 168,
  // which is also the size of a list of 21 handles; in that case the walk would not start and the
  // test would prove nothing.
  ASSERT_NE(count * sizeof(EFI_HANDLE), 3 * sizeof(HEALTH_RECORD)) << "the handle list would fail instead";
  machine.Pool().FailSize(3 * sizeof(HEALTH_RECORD));
  CollectHealthRecords();
  // Lifted before the first assertion, because a failing ASSERT leaves the test at once and the
  // teardown would then run with the failure still in place.
  machine.Pool().ClearInjection();
  ASSERT_EQ(HealthRecordCount, 2u);
  // The records stored before the failure stay intact and in order; only the one without room is
  // gone.
  EXPECT_EQ(HealthRecords[1].ChildHandle, first);
}

// Exported lists for the walk that finds the driver's configuration formset.
using namespace zema::testing;

struct WalkCase {
  const char* name;
  Bytes list;
  bool found;
  // All zero where nothing is to be found, because the test compares the output in that case as
  // well.
  EFI_GUID formSet;
};

// The second argument of FormSetOp is the class count the flags announce, the list holds the class
// GUIDs really present. Where the two differ, the opcode's length has to win: with 3 announced and
// 1 present, the bytes of the next opcode, shaped like the health class, must not make formset A a
// match.
const WalkCase kWalkCases[] = {
    {"FirstFormSetOfTheClass",
     List({Forms(Cat({FormSetOp(kFormSetA, 1, {kOtherClass}), FormSetOp(kFormSetB, 2, {kOtherClass, EFI_HII_DRIVER_HEALTH_FORMSET_GUID})}))}),
     true, kFormSetB},
    {"ClassCountCappedByTheOpcodeLength",
     List({Forms(Cat({FormSetOp(kFormSetA, 3, {kOtherClass}), ClassGuidShapedOp(),
                      FormSetOp(kFormSetB, 1, {EFI_HII_DRIVER_HEALTH_FORMSET_GUID})}))}),
     true, kFormSetB},
    {"FlagsAnnounceMoreClassesAtTheEndOfTheExport", ListEndingAt(Forms(FormSetOp(kFormSetA, 3, {kOtherClass}))), false,
     {}},
    {"FormSetShorterThanItsHeaderIsSkipped",
     List({Forms(Cat({Bytes{EFI_IFR_FORM_SET_OP, 22}, Bytes(20, 0), FormSetOp(kFormSetB, 1, {EFI_HII_DRIVER_HEALTH_FORMSET_GUID})}))}),
     true, kFormSetB},
    {"FormsInALaterPackage",
     List({zema::testing::StringPackage("en-US", {u"x"}), Forms(FormSetOp(kFormSetB, 1, {EFI_HII_DRIVER_HEALTH_FORMSET_GUID}))}),
     true, kFormSetB},
    {"NoFormSetOfTheClass", List({Forms(FormSetOp(kFormSetA, 1, {kOtherClass}))}), false, {}},
    {"OpcodeOfLengthZeroEndsThePackage",
     List({Forms(Cat({Bytes{EFI_IFR_FORM_OP, 0}, FormSetOp(kFormSetB, 1, {EFI_HII_DRIVER_HEALTH_FORMSET_GUID})}))}), false,
     {}},
    {"PackagePastTheExport",
     [] {
       Bytes list = ListEndingAt(Forms(FormSetOp(kFormSetB, 1, {EFI_HII_DRIVER_HEALTH_FORMSET_GUID})));
       list.resize(list.size() - 1);  // the package now claims one byte more than is there
       return list;
     }(),
     false, {}},
    // An opcode running past its package ends that package only: the next one is still read.
    {"OpcodePastItsPackageEndsThatPackageOnly",
     List({Forms(Bytes{EFI_IFR_FORM_OP, 9, 0, 0}), Forms(FormSetOp(kFormSetB, 1, {EFI_HII_DRIVER_HEALTH_FORMSET_GUID}))}),
     true, kFormSetB},
    {"EndPackageEndsTheWalk",
     List({Package(EFI_HII_PACKAGE_END, {}), Forms(FormSetOp(kFormSetB, 1, {EFI_HII_DRIVER_HEALTH_FORMSET_GUID}))}), false,
     {}},
    {"PackageShorterThanItsHeaderEndsTheWalk",
     [] {
       Bytes list = List({Forms(Bytes{}), Forms(FormSetOp(kFormSetB, 1, {EFI_HII_DRIVER_HEALTH_FORMSET_GUID}))});
       // This is the low byte of the first package's length. A length of 3 is less than the
       // package header itself, so stepping by it would land inside the header; the good package
       // behind it must not be reached.
       list[sizeof(EFI_HII_PACKAGE_LIST_HEADER)] = 3;  // the first package claims 3 bytes
       return list;
     }(),
     false, {}},
    {"ExportShorterThanItsHeader", Bytes(sizeof(EFI_HII_PACKAGE_LIST_HEADER) - 1, 0), false, {}},
};

class HealthFormSetWalkTest : public ::testing::TestWithParam<WalkCase> {};

// The list sits in a buffer of exactly its size, so a read past it is a sanitizer finding.
TEST_P(HealthFormSetWalkTest, FindsTheDriverHealthFormSet) {
  const Bytes& list = GetParam().list;
  auto exact = std::make_unique<UINT8[]>(list.size());
  std::memcpy(exact.get(), list.data(), list.size());
  // Starts as zero, so a failed walk that still writes a GUID shows up in the comparison below.
  EFI_GUID found{};
  EXPECT_EQ(FindHealthClassFormSet(exact.get(), list.size(), &found) != FALSE, GetParam().found);
  EXPECT_TRUE(zema::SameGuid(found, GetParam().formSet)) << zema::GuidText(found);
}

INSTANTIATE_TEST_SUITE_P(Cases, HealthFormSetWalkTest, ::testing::ValuesIn(kWalkCases), zema::testing::ByName);

}  // namespace
