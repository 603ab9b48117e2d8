// A machine restored to its snapshot holds exactly what it held when the snapshot was taken:
// handles and protocols, pool buffers (at their addresses, with their bytes), variables, events,
// the HII lists under their handles, the tables and the globals of the module code; and what an
// input left allocated is named before each restore, input after input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulator/base/text_format.h"
#include "emulator/core/machine.h"
#include "emulator/hii/hii_platform.h"
#include "support/startup.h"
#include "tests/hii/package_builder.h"

namespace zema {
namespace {

// The fixture installs this protocol before a snapshot is taken, and Mutate removes it again. The
// value differs from kProtocolB in its first field, so a protocol left behind by Mutate cannot
// pass for this one.
constexpr EFI_GUID kProtocolA =
    EFI_GUID_INIT(0x5A0E0001, 0x1111, 0x4111, 0x81, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11);
constexpr EFI_GUID kProtocolB =
    EFI_GUID_INIT(0x5A0E0002, 0x2222, 0x4222, 0x82, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22);
// Serves as the vendor of the test variables, as the GUID of the browser store and as the GUID of
// the HOB data. Those are separate namespaces, so sharing the value causes no clash.
constexpr EFI_GUID kVendor = EFI_GUID_INIT(0x5A0E0003, 0x3333, 0x4333, 0x83, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33);
constexpr EFI_GUID kOtherList =
    EFI_GUID_INIT(0x5A0E0004, 0x4444, 0x4444, 0x84, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44);
constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Their addresses stand in for protocol interfaces and for a HOB list pointer, and the numbers are
// not read. Being globals, they outlive each test's machine, so a pointer left in HobListCache
// does not dangle.
int interfaceA = 1, interfaceB = 2;

// Gives a pool buffer whose bytes are all fill, so that a later change or a reused block shows.
// The check is an EXPECT because gtest's ASSERT macros need a function that returns void.
void* Allocate(Machine& machine, std::size_t size, std::uint8_t fill) {
  void* buffer = nullptr;
  EXPECT_EQ(machine.Pool().Allocate(EfiBootServicesData, size, nullptr, &buffer), EFI_SUCCESS);
  std::memset(buffer, fill, size);
  return buffer;
}

// One installed interface, reduced to what a restore must bring back. Handle and interface are
// compared as addresses, the protocol by its GUID value. The GUID is held by pointer, so it must
// still be readable when a list taken before an input is compared after the restore.
struct Installed {
  EFI_HANDLE handle;
  const EFI_GUID* protocol;
  void* interface;
  bool operator==(const Installed& other) const {
    return handle == other.handle && SameGuid(*protocol, *other.protocol) && interface == other.interface;
  }
};

// Keeps the order in which the database reports its entries. The vectors are compared element by
// element, so a restore that brought back the same entries in another order would fail.
std::vector<Installed> Protocols(Machine& machine) {
  std::vector<Installed> all;
  for (const auto& entry : machine.Protocols().AllInstalled())
    all.push_back({entry.handle, entry.protocol, entry.interface});
  return all;
}

// Copies the package bytes of the lists, in handle order, so later edits in place do not reach the
// copy. Find is dereferenced without a check because its handles come from the same database a
// moment before.
std::vector<std::vector<Bytes>> Lists(HiiPlatform& hii) {
  std::vector<std::vector<Bytes>> lists;
  for (EFI_HII_HANDLE handle : hii.Database().Handles()) lists.push_back(hii.Database().Find(handle)->packages);
  return lists;
}

// Reads through the string service, not from the stored packages, so it shows what a module would
// be given. The buffer takes 63 characters and a terminator. A failing call, a longer string
// included, reads as "(none)".
std::u16string StringOf(HiiPlatform& hii, EFI_HII_HANDLE list, EFI_STRING_ID id) {
  CHAR16 text[64] = {};
  UINTN size = sizeof text;
  if (hii.Strings().GetString("en-US", list, id, text, &size) != EFI_SUCCESS) return u"(none)";
  return reinterpret_cast<const char16_t*>(text);
}

// The state that is snapshotted: one protocol, two pool buffers, one variable, one armed timer and
// one string list. The tests rely on these numbers: two live buffers, one variable, and 2 as the
// next string ID. Anything added to the constructor that changes them must be followed in the
// tests. The machine and the HII platform are saved and restored by separate calls, so tests that
// touch HII data need both.
class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() {
    // handle starts as null, which asks Install for a new handle. EXPECT is used throughout
    // because a constructor cannot leave through an ASSERT.
    EXPECT_EQ(machine.Protocols().Install(&handle, &kProtocolA, &interfaceA), EFI_SUCCESS);
    kept = Allocate(machine, 48, 0x11);
    // The size differs from kept's 48 bytes and so does the fill, so the two buffers cannot be
    // confused when their contents are checked.
    freed = Allocate(machine, 300, 0x22);
    const std::uint32_t value = 7;
    EXPECT_EQ(machine.Variables().SetVariable(u"Kept", &kVendor, kVolatile, sizeof value, &value), EFI_SUCCESS);
    EXPECT_EQ(machine.Events().Create(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, nullptr, &timer), EFI_SUCCESS);
    // Armed at time 0, so it falls due when the clock reaches five ticks. It has no notify
    // function, which lets the tests poll it with Check.
    EXPECT_EQ(machine.Events().SetTimer(timer, TimerRelative, 5 * EventSystem::kTick), EFI_SUCCESS);
    const Bytes list = testing::PackageList(testing::kListGuid, {testing::StringPackage("en-US", {u"first"})});
    EXPECT_EQ(hii.Database().NewPackageList(testing::AsList(list), handle, &strings), EFI_SUCCESS);
    // The string service reads the list before the snapshot: what it keeps must not outlive a change.
    EXPECT_EQ(StringOf(hii, strings, 1), u"first");
  }

  // Everything the fixture set up, changed or undone, and new things beside it.
  void Mutate() {
    // Null again, so kProtocolB lands on a handle of its own and the restore has a whole handle to
    // drop, not just an interface.
    EFI_HANDLE other = nullptr;
    ASSERT_EQ(machine.Protocols().Install(&other, &kProtocolB, &interfaceB), EFI_SUCCESS);
    ASSERT_EQ(machine.Protocols().Uninstall(handle, &kProtocolA, &interfaceA), EFI_SUCCESS);
    std::memset(kept, 0x99, 48);
    // One buffer is freed here and one allocated next, so the number of live buffers stays 2. The
    // count alone would not reveal a missing restore; the allocation counter and the lookups by
    // address do.
    ASSERT_EQ(machine.Pool().Free(freed, nullptr), EFI_SUCCESS);
    Allocate(machine, 64, 0x33);
    // A size of zero deletes the variable, so the restore has to recreate it and not merely put
    // back its value.
    ASSERT_EQ(machine.Variables().SetVariable(u"Kept", &kVendor, kVolatile, 0, nullptr), EFI_SUCCESS);
    const std::uint8_t byte = 1;
    ASSERT_EQ(machine.Variables().SetVariable(u"New", &kVendor, kVolatile, 1, &byte), EFI_SUCCESS);
    ASSERT_EQ(machine.Events().Close(timer), EFI_SUCCESS);
    EFI_EVENT event = nullptr;
    ASSERT_EQ(machine.Events().Create(0, 0, nullptr, nullptr, nullptr, &event), EFI_SUCCESS);
    // Goes past the closed timer's due time of five ticks, so a restore that kept the clock at
    // nine would leave the timer overdue.
    machine.AdvanceTime(9 * EventSystem::kTick);
    ASSERT_EQ(hii.Strings().SetString(strings, 1, "en-US", reinterpret_cast<const CHAR16*>(u"changed")), EFI_SUCCESS);
    // Makes the service read the changed text, so that anything it keeps from reads is out of date
    // by the time of the restore.
    ASSERT_EQ(StringOf(hii, strings, 1), u"changed");
    const Bytes list = testing::PackageList(kOtherList, {testing::StringPackage("en-US", {u"other"})});
    EFI_HII_HANDLE added = nullptr;
    // The new list belongs to other, since handle has lost its protocol above.
    ASSERT_EQ(hii.Database().NewPackageList(testing::AsList(list), other, &added), EFI_SUCCESS);
    // Comes after the string edit, which needs the list to exist. The restore must undo both the
    // edit and the removal.
    ASSERT_EQ(hii.Database().RemovePackageList(strings), EFI_SUCCESS);
    hii.Browser().OpenStore(kVendor, u"Store", Bytes{1, 2, 3});
    // A global of the module code and not a member of the machine, so it tests that the snapshot
    // covers such globals too.
    HobListCache = &interfaceB;
    // A recorded fault must go with the input that caused it, or it would be charged to the next
    // one.
    machine.RecordFault("a fault of the input");
  }

  Machine machine{MachineOptions{.variableFile = {}, .logCalls = false}};
  // Built from machine, so it must stay declared after it: members are built in this order and
  // destroyed in reverse.
  HiiPlatform hii{machine};
  EFI_HANDLE handle = nullptr;
  void* kept = nullptr;
  void* freed = nullptr;
  EFI_EVENT timer = nullptr;
  EFI_HII_HANDLE strings = nullptr;
};

TEST_F(SnapshotTest, RestoreBringsBackEveryPartAsItStood) {
  // Set before the snapshot to a value other than the one Mutate writes, so that the later
  // comparison can tell restored from changed.
  HobListCache = &interfaceA;
  const std::vector<Installed> protocols = Protocols(machine);
  const std::vector<std::vector<Bytes>> lists = Lists(hii);
  const std::size_t events = machine.Events().Count();
  const std::uint64_t allocations = machine.Pool().Allocations();
  auto snapshot = machine.TakeSnapshot();
  // Machine::TakeSnapshot does not take this along: the HII state has its own Save, and its
  // Restore is called after the machine's.
  const HiiPlatform::Saved saved = hii.Save();

  // Several rounds on one snapshot show that a restore does not use it up or alter it.
  for (int round = 0; round < 3; round++) {
    Mutate();
    ASSERT_TRUE(machine.Restore(*snapshot));
    hii.Restore(saved);

    EXPECT_EQ(Protocols(machine), protocols);
    EXPECT_EQ(machine.Pool().LiveCount(), 2u);
    // The counter goes back as well. Mutate's allocation would otherwise leave it higher after
    // each round.
    EXPECT_EQ(machine.Pool().Allocations(), allocations);
    // Both lookups are asserted first because the lines below read memory through these pointers.
    ASSERT_NE(machine.Pool().Find(kept), nullptr);
    ASSERT_NE(machine.Pool().Find(freed), nullptr);  // the freed buffer lives again where it was
    EXPECT_EQ(machine.Pool().Find(freed)->size, 300u);
    EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::uint8_t*>(kept), static_cast<std::uint8_t*>(kept) + 48),
              std::vector<std::uint8_t>(48, 0x11));
    EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::uint8_t*>(freed), static_cast<std::uint8_t*>(freed) + 300),
              std::vector<std::uint8_t>(300, 0x22));
    EXPECT_EQ(machine.Pool().Free(freed, nullptr), EFI_SUCCESS);  // and is a pool buffer again, once
    EXPECT_EQ(machine.Pool().Free(freed, nullptr), EFI_INVALID_PARAMETER);
    // Takes back the two frees just tried, so the checks after it start from the snapshot again.
    // The fault list must be empty although the second free was refused.
    ASSERT_TRUE(machine.Restore(*snapshot));
    EXPECT_TRUE(machine.Pool().Faults().empty());

    std::uint32_t value = 0;
    UINTN size = sizeof value;
    EXPECT_EQ(machine.Variables().GetVariable(u"Kept", &kVendor, nullptr, &size, &value), EFI_SUCCESS);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(machine.Variables().Find(u"New", kVendor), nullptr);
    EXPECT_EQ(machine.Variables().Count(), 1u);

    EXPECT_EQ(machine.Events().Count(), events);
    EXPECT_TRUE(machine.Events().Valid(timer));
    // The fixture does not advance the clock, so the snapshot holds time 0.
    EXPECT_EQ(machine.Now(), 0u);
    // Armed as it was: due five ticks on.
    EXPECT_EQ(machine.Events().Check(timer), EFI_NOT_READY);
    machine.AdvanceTime(5 * EventSystem::kTick);
    EXPECT_EQ(machine.Events().Check(timer), EFI_SUCCESS);

    EXPECT_EQ(hii.Database().Handles(), std::vector<EFI_HII_HANDLE>{strings});
    // Compares the bytes of the packages, while the string read below goes through the service.
    // One could be right with the other out of date.
    EXPECT_EQ(Lists(hii), lists);
    EXPECT_EQ(StringOf(hii, strings, 1), u"first");
    // The browser store was opened after Save, so it must be gone altogether, not just emptied.
    EXPECT_FALSE(hii.Browser().StoreValues(kVendor, u"Store").has_value());
    EXPECT_EQ(HobListCache, &interfaceA);
    EXPECT_TRUE(machine.Faults().empty());
    // The timer check moved the clock to five ticks. Without this restore the next round would
    // start from there instead of from the snapshot. The HII side was only read since its own
    // restore.
    ASSERT_TRUE(machine.Restore(*snapshot));
  }
}

// The string service's reads are restored with the lists: an input's edits in place (a new
// string, a string set in its own block, a package of a new language) are undone in what it
// serves, not only in the stored packages, round after round.
TEST_F(SnapshotTest, StringEditsOfAnInputAreGoneFromWhatTheServiceServes) {
  auto snapshot = machine.TakeSnapshot();
  const HiiPlatform::Saved saved = hii.Save();
  const std::vector<std::vector<Bytes>> lists = Lists(hii);
  // Holds the ID given out in the first round, for comparison with the later ones.
  EFI_STRING_ID firstNew = 0;
  for (int round = 0; round < 3; round++) {
    EFI_STRING_ID added = 0;
    const auto* text = reinterpret_cast<const CHAR16*>(u"added");
    ASSERT_EQ(hii.Strings().NewString(strings, &added, "en-US", nullptr, text), EFI_SUCCESS);
    if (round == 0) firstNew = added;
    EXPECT_EQ(added, firstNew);  // the ids the last input took are free again
    // The fixture's list has one string, with ID 1, so the next free one is 2. If the restore left
    // the old ID taken, the second round would get 3.
    EXPECT_EQ(added, 2u);
    ASSERT_EQ(hii.Strings().SetString(strings, 1, "en-US", reinterpret_cast<const CHAR16*>(u"set in place")),
              EFI_SUCCESS);
    EFI_STRING_ID french = 0;
    // A language the list does not have yet, so this adds a package where the calls above edit an
    // existing one.
    ASSERT_EQ(hii.Strings().NewString(strings, &french, "fr-FR", nullptr, text), EFI_SUCCESS);
    ASSERT_EQ(StringOf(hii, strings, 1), u"set in place");

    ASSERT_TRUE(machine.Restore(*snapshot));
    hii.Restore(saved);
    EXPECT_EQ(Lists(hii), lists);
    EXPECT_EQ(StringOf(hii, strings, 1), u"first");
    // The ID taken in this round must be unknown again, before the next round asks for it anew.
    EXPECT_EQ(StringOf(hii, strings, added), u"(none)");
    // A second way into the service, checked apart from GetString so that neither can serve an old
    // text unnoticed.
    EXPECT_EQ(hii.Strings().Lookup(strings, "en-US", 1), u"first");
    char languages[32] = {};
    UINTN size = sizeof languages;
    ASSERT_EQ(hii.Strings().GetLanguages(strings, languages, &size), EFI_SUCCESS);
    // An exact match: "fr-FR" left behind by the input would show up here.
    EXPECT_STREQ(languages, "en-US");
  }
}

TEST_F(SnapshotTest, FreedBuffersComeBackAtTheirAddressesAfterLeavingTheQuarantine) {
  auto snapshot = machine.TakeSnapshot();
  ASSERT_EQ(machine.Pool().Free(freed, nullptr), EFI_SUCCESS);
  // Enough frees after it to push it out of the quarantine, where its memory would go back.
  for (std::size_t i = 0; i < 2 * PoolLedger::kQuarantineBlocks; i++) {
    // The same size as freed but another fill. If its block had been given back and reused, its
    // bytes would read 0x44 instead of 0x22.
    ASSERT_EQ(machine.Pool().Free(Allocate(machine, 300, 0x44), nullptr), EFI_SUCCESS);
  }
  ASSERT_TRUE(machine.Restore(*snapshot));
  ASSERT_NE(machine.Pool().Find(freed), nullptr);
  // The last of the 300 bytes, so the contents must have come back over the full length.
  EXPECT_EQ(static_cast<std::uint8_t*>(freed)[299], 0x22);
  EXPECT_TRUE(machine.Pool().Faults().empty());
}

TEST_F(SnapshotTest, WhatEachInputLeavesIsNamedBeforeItsRestore) {
  auto snapshot = machine.TakeSnapshot();
  for (int input = 0; input < 3; input++) {
    // Directly after a snapshot or a restore nothing may be reported, or one input's leak would be
    // blamed on the next.
    EXPECT_EQ(machine.LeaksSince(*snapshot), "");
    void* temporary = Allocate(machine, 20, 0);
    ASSERT_EQ(machine.Pool().Free(temporary, nullptr), EFI_SUCCESS);
    ASSERT_EQ(machine.Pool().Free(kept, nullptr), EFI_SUCCESS);  // a booted buffer freed is no leak
    EXPECT_EQ(machine.LeaksSince(*snapshot), "");
    // With kept freed and this buffer allocated, two buffers are live, as at the snapshot. The
    // leak must therefore be found by buffer and not by comparing counts.
    void* left = Allocate(machine, 24, 0);
    const std::string leaks = machine.LeaksSince(*snapshot);
    EXPECT_NE(leaks.find("leak: 24 bytes at " + std::string(Format("%p", left))), std::string::npos) << leaks;
    // One line for one leak: neither the freed temporary nor the fixture's buffers may be listed.
    EXPECT_EQ(std::count(leaks.begin(), leaks.end(), '\n'), 1) << leaks;
    ASSERT_TRUE(machine.Restore(*snapshot));
  }
  EXPECT_EQ(machine.Pool().LiveCount(), 2u);
}

TEST_F(SnapshotTest, OverrunsOfBootedBuffersAreStillFoundAfterRestores) {
  auto snapshot = machine.TakeSnapshot();
  for (int input = 0; input < 2; input++) {
    static_cast<std::uint8_t*>(kept)[48] = 0;  // one byte past the end
    // The stray write raises no fault by itself here; the guards are looked at when this is
    // called.
    machine.Pool().CheckGuards();
    ASSERT_EQ(machine.Pool().Faults().size(), 1u);
    EXPECT_NE(machine.Pool().Faults()[0].message.find("overrun"), std::string::npos);
    ASSERT_TRUE(machine.Restore(*snapshot));
    // Checks again after the restore: emptying the fault list is not enough, since a guard byte
    // still damaged would be reported a second time.
    machine.Pool().CheckGuards();
    EXPECT_TRUE(machine.Pool().Faults().empty());
  }
}

TEST_F(SnapshotTest, AHobListInstalledSinceIsDroppedButOneThatMovedRefusesTheRestore) {
  // Taken while no HOB list is installed, so restoring it must remove the one installed next.
  auto bare = machine.TakeSnapshot();
  HobBuilder hobs;
  hobs.AddGuidHob(kVendor, Bytes(16, 1));
  machine.InstallHobList(hobs);
  ASSERT_TRUE(machine.Restore(*bare));
  // Stays null both when the table has no HOB entry and when the entry has a null pointer. Either
  // counts as dropped.
  void* table = nullptr;
  for (UINTN i = 0; i < machine.SystemTable()->NumberOfTableEntries; i++) {
    if (SameGuid(machine.SystemTable()->ConfigurationTable[i].VendorGuid, EFI_HOB_LIST_GUID)) {
      table = machine.SystemTable()->ConfigurationTable[i].VendorTable;
    }
  }
  EXPECT_EQ(table, nullptr);

  void* first = machine.InstallHobList(hobs);
  auto withList = machine.TakeSnapshot();
  // Wipes the start of the installed list, as an input writing through the pointer could. The list
  // itself stays where it is, so this restore must succeed.
  std::memset(first, 0, 8);
  ASSERT_TRUE(machine.Restore(*withList));
  EXPECT_NE(*static_cast<std::uint64_t*>(first), 0u);  // the list's own bytes came back in place
  // The builder still holds the first HOB, so the list grows by more than 4096 bytes. After it is
  // installed anew, Restore must return false for the snapshot that holds the earlier list.
  hobs.AddGuidHob(kVendor, Bytes(4096, 2));
  machine.InstallHobList(hobs);
  EXPECT_FALSE(machine.Restore(*withList));
}

}  // namespace
}  // namespace zema
