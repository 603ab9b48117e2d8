// The call trace: pcd_driver's start-up as the trace shows it, filters, decoded arguments and the
// nesting of a call made from inside another.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/debug/trace.h"
#include "emulator/debug/trace_names.h"
#include "support/uefi/pcd.h"
#include "tests/common/named_case.h"
#include "tests/debug/image/debug_probe.h"
#include "tests/debug/pcd_boot.h"

namespace zema::testing {
namespace {

using zema::testing::PrintTo;

// Splits at newlines. A newline at the end gives no extra empty line, and an empty text gives an
// empty vector, which lets the size checks count trace lines exactly.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The traced output of body, with the trace off again afterwards.
template <typename Body>
std::string Traced(std::string_view filter, Body&& body) {
  // The stream is local, so the trace has to be off before it goes. An ASSERT that fails inside a
  // lambda body returns from the lambda only, so Disable is still reached.
  std::ostringstream out;
  Trace::Enable(filter, &out);
  body();
  Trace::Disable();
  return out.str();
}

// A bare machine with a firmware volume. Nothing is started in advance: a test starts pcd_driver
// or the probe image itself, usually inside a traced body, so that the start-up calls are part of
// the trace.
class TraceTest : public ::testing::Test {
 protected:
  // What stays is the running pcd driver's state; anything else is a leak.
  void TearDown() override {
    // The trace goes off first in case a test stopped early. The guards are checked before the
    // fault list is read, so that damage found by this check can still appear in the report.
    Trace::Disable();
    machine.Pool().CheckGuards();
    EXPECT_TRUE(machine.Pool().Faults().empty()) << machine.Pool().FaultReport();
    // An empty report passes. A block with another owner fails the test, so a test that has the
    // probe allocate something must free it again.
    for (const std::string& line : Lines(machine.Pool().LeakReport())) {
      EXPECT_NE(line.find("owned by pcd_driver"), std::string::npos) << line;
    }
    EXPECT_TRUE(machine.Faults().empty());
  }
  EFI_BOOT_SERVICES* bs() { return machine.BootServices(); }

  // A failed ASSERT here ends only this helper; the calling test carries on and fails later on
  // what is missing.
  void StartPcd() {
    std::string error;
    ASSERT_EQ(StartPcdDriver(machine, volume, &error), EFI_SUCCESS) << error;
  }
  // Loads the probe image from the fixture folder, starts it, and then looks up the protocol that
  // it is expected to have installed. The lookup has to follow the start, since the pointer comes
  // from the running image.
  void StartProbe() {
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(machine.LoadImageFile(std::filesystem::path(ZEMA_FIXTURE_DIR) / "debug_probe.efi", &image), EFI_SUCCESS)
        << machine.LastLoadError();
    ASSERT_EQ(machine.Images().Start(image, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_EQ(bs()->LocateProtocol(&DEBUG_PROBE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&probe)), EFI_SUCCESS);
  }

  Machine machine;
  // Declared after the machine because it is built from it; members are destroyed in reverse
  // order, so it also goes first.
  FirmwareVolume volume{machine};
  // Null until StartProbe has succeeded.
  DEBUG_PROBE_PROTOCOL* probe = nullptr;
};

TEST_F(TraceTest, PcdStartUpShowsItsServiceCallsInOrderWithGuidNames) {
  // An empty filter selects everything.
  const std::string trace = Traced("", [&] { StartPcd(); });
  // Each step: the service and what its line must also say, in the order of the start-up.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {" HandleProtocol(", "Protocol=EFI_LOADED_IMAGE_PROTOCOL_GUID"},
      {" HandleProtocol(", "Protocol=EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID"},
      {".ReadSection(", "-> EFI_SUCCESS"},
      {" InstallMultipleProtocolInterfaces(", "Protocol=PCD_SERVICE_PROTOCOL_GUID"},
      {" InstallMultipleProtocolInterfaces(", "Protocol=PCD_SERVICE_INFO_PROTOCOL_GUID"},
      {" CreateEvent(", "Type=EVT_NOTIFY_SIGNAL, NotifyTpl=TPL_CALLBACK, NotifyFunction=pcd_driver+0x"},
      {" RegisterProtocolNotify(", "Protocol=VARIABLE_WRITE_LOCK_PROTOCOL_GUID, Event=ev1"},
      {" SignalEvent(", "Event=ev1) -> EFI_SUCCESS"},
  };
  const std::vector<std::string> lines = Lines(trace);
  std::size_t at = 0;
  // The scan only moves forward. For each step it skips lines until one contains both the service
  // and the detail, so other calls may lie between the steps but the order must hold.
  for (const auto& [service, detail] : steps) {
    while (at < lines.size() &&
           (lines[at].find(service) == std::string::npos || lines[at].find(detail) == std::string::npos)) {
      ++at;
    }
    // Running out of lines means the step is missing or too early. It must stop the test, since
    // the next statement indexes lines with this position.
    ASSERT_LT(at, lines.size()) << "no" << service << " line with '" << detail << "' in order in:\n" << trace;
    // With a space on both sides the name is matched as the caller column, not as part of a text
    // such as "NotifyFunction=pcd_driver+0x".
    EXPECT_NE(lines[at].find(" pcd_driver "), std::string::npos) << lines[at];
    // Moves on so that one line cannot serve two steps: the two InstallMultipleProtocolInterfaces
    // steps need two separate lines.
    ++at;
  }
}

TEST_F(TraceTest, ACallMadeInsideAnotherIsOneLevelDeeperAndWrittenAfterIt) {
  // The pcd driver's notification (at SignalEvent) asks for the variable-lock protocol; the trace
  // reads in call order, the outer call first.
  const std::vector<std::string> lines = Lines(Traced("SignalEvent,LocateProtocol", [&] { StartPcd(); }));
  // Exactly two calls pass this filter; the size is asserted because both lines are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  // The numbers count only what passes the filter: HandleProtocol and others come earlier in the
  // start-up, yet SignalEvent is number 1 here.
  EXPECT_NE(lines[0].find("#1 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("#2 "), std::string::npos) << lines[1];
  const std::size_t outer = lines[0].find("SignalEvent(Event=");
  const std::size_t inner = lines[1].find("LocateProtocol(Protocol=VARIABLE_WRITE_LOCK_PROTOCOL_GUID");
  ASSERT_NE(outer, std::string::npos) << lines[0];
  ASSERT_NE(inner, std::string::npos) << lines[1];
  // Both offsets point at the first letter of the service name. If the outer name starts at column
  // 40, the inner one has to start at column 42.
  EXPECT_EQ(inner, outer + 2) << "one level deeper is two columns further in:\n" << lines[0] << "\n" << lines[1];
}

// Unlike the platform cases these pieces have no order: each is searched for in the whole trace.
struct FilterCase {
  const char* name;
  const char* filter;
  std::vector<const char*> present;  // a line for each
  std::vector<const char*> absent;   // no line with any
};

// Items add up rather than narrow each other. "HandleProtocol, debug_probe" keeps HandleProtocol
// from any caller and also the probe's other calls, while pcd_driver's CreateEvent matches neither
// item and drops out. The blank after the comma does not count. In the last row a single "(" is
// enough to prove silence, because each call line has one.
const FilterCase kFilters[] = {
    {"OneImage",
     "debug_probe",
     {" debug_probe ", "AllocatePool(", "InstallProtocolInterface("},
     {" pcd_driver ", "HandleProtocol("}},
    {"OtherImage", "pcd_driver", {" pcd_driver ", "HandleProtocol("}, {" debug_probe "}},
    {"OneService", "AllocatePool", {" debug_probe ", " pcd_driver "}, {"HandleProtocol(", "FreePool("}},
    {"MemberOfAProtocol", "ReadSection", {"FirmwareVolume2.ReadSection("}, {"AllocatePool("}},
    {"ServiceAndImage", "HandleProtocol, debug_probe", {"HandleProtocol(", "AllocatePool(Pool"}, {"CreateEvent("}},
    {"Nothing", "no_such_image", {}, {"("}},
};

class TraceFilterTest : public TraceTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(TraceFilterTest, SelectsTheNamedImagesAndServices) {
  void* buffer = nullptr;
  // Both images run in full under each filter, so the calls are the same in every case and only
  // the selection differs.
  const std::string trace = Traced(GetParam().filter, [&] {
    StartPcd();
    StartProbe();
    ASSERT_EQ(probe->Allocate(16, &buffer), EFI_SUCCESS);
  });
  // Freed once the trace is off, so the host's own call does not show up in it. Left alone, the
  // block would fail the leak check in TearDown, which accepts only memory owned by pcd_driver.
  ASSERT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);
  for (const char* text : GetParam().present)
    EXPECT_NE(trace.find(text), std::string::npos) << text << " in:\n" << trace;
  for (const char* text : GetParam().absent)
    EXPECT_EQ(trace.find(text), std::string::npos) << text << " in:\n" << trace;
}

INSTANTIATE_TEST_SUITE_P(Filters, TraceFilterTest, ::testing::ValuesIn(kFilters), ByName);

// Host calls through the tables: the caller is "host" and each argument kind decodes.
struct DecodeCase {
  const char* name;
  // Makes the call to be decoded. The test does not look at the returned status, since the
  // expected text already contains it.
  EFI_STATUS (*call)(Machine&);
  // A part of one line: it may begin at the caller column, as with "host", and may stop before an
  // address or a time.
  const char* expected;
};

EFI_STATUS SetConfig(Machine& m) {
  // One byte of data gives DataSize=1 in the trace. The quotes inside the variable name are there
  // to show that the trace escapes them in its own quoted text.
  const UINT8 data = 1;
  return m.RuntimeServices()->SetVariable(u"Platform\"Config\"", &EFI_GLOBAL_VARIABLE, 0x7, 1, &data);
}
EFI_STATUS GetMissing(Machine& m) {
  // The size goes in and comes out, so the trace shows it twice: DataSize=4 among the arguments
  // and {DataSize=4} after the status, even though the call fails.
  UINTN size = 4;
  UINT8 data[4];
  return m.RuntimeServices()->GetVariable(u"Nope", &DEBUG_PROBE_PROTOCOL_GUID, nullptr, &size, data);
}
EFI_STATUS RaiseAndRestore(Machine& m) {
  // RaiseTPL runs first and returns the old level, which goes straight to RestoreTPL, so the level
  // ends where it began. RestoreTPL returns nothing, hence the fixed success below.
  m.BootServices()->RestoreTPL(m.BootServices()->RaiseTPL(TPL_NOTIFY));
  return EFI_SUCCESS;
}
// EVT_NOTIFY_WAIT needs a notify function. It lies in the test program and not in a loaded image,
// so the trace writes it as "host 0x" and an address instead of an image name and an offset.
VOID EFIAPI IgnoreNotify(EFI_EVENT, VOID*) {}
EFI_STATUS TimerEvent(Machine& m) {
  EFI_EVENT event = nullptr;
  EFI_STATUS status =
      m.BootServices()->CreateEvent(EVT_TIMER | EVT_NOTIFY_WAIT, TPL_CALLBACK, IgnoreNotify, nullptr, &event);
  // Closes the event so that it does not outlive the case; the status of the creation has been
  // kept for the return.
  m.BootServices()->CloseEvent(event);
  return status;
}
EFI_STATUS NullHandle(Machine& m) {
  // A pure output. As the call fails, the expected text goes from the status directly to "(", with
  // no part in braces, unlike the in-out size of GetMissing.
  VOID* interface = nullptr;
  return m.BootServices()->HandleProtocol(nullptr, &EFI_PCD_PROTOCOL_GUID, &interface);
}

const DecodeCase kDecodes[] = {
    {"Ucs2TextAndKnownGuid", SetConfig,
     "host                       SetVariable(VariableName=u\"Platform\\\"Config\\\"\", VendorGuid=EFI_GLOBAL_VARIABLE, "
     "Attributes=0x7, DataSize=1) -> EFI_SUCCESS"},
    {"UnknownGuidInRegistryFormAndInOutSize", GetMissing,
     "GetVariable(VariableName=u\"Nope\", VendorGuid=6D1F3A52-9B0C-4E27-814A-35C27E90B16F, DataSize=4) -> "
     "EFI_NOT_FOUND {DataSize=4}"},
    {"TplsBothWays", RaiseAndRestore, "RaiseTPL(NewTpl=TPL_NOTIFY) -> EFI_SUCCESS {OldTpl=TPL_APPLICATION}"},
    {"EventTypeFlags", TimerEvent,
     "CreateEvent(Type=EVT_TIMER|EVT_NOTIFY_WAIT, NotifyTpl=TPL_CALLBACK, NotifyFunction=host 0x"},
    {"NullHandleAndFailedOutputsLeftOut", NullHandle,
     "HandleProtocol(Handle=NULL, Protocol=EFI_PCD_PROTOCOL_GUID) -> EFI_INVALID_PARAMETER ("},
};

class TraceDecodeTest : public TraceTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(TraceDecodeTest, DecodesTheArguments) {
  const std::string trace = Traced("", [&] { GetParam().call(machine); });
  EXPECT_NE(trace.find(GetParam().expected), std::string::npos) << trace;
}

INSTANTIATE_TEST_SUITE_P(Arguments, TraceDecodeTest, ::testing::ValuesIn(kDecodes), ByName);

TEST_F(TraceTest, NothingIsWrittenOnceDisabled) {
  std::ostringstream out;
  Trace::Enable("", &out);
  Trace::Disable();
  // The call itself must succeed, so the empty text shows that a working call went untraced and
  // not that nothing happened.
  ASSERT_EQ(SetConfig(machine), EFI_SUCCESS);
  EXPECT_FALSE(Trace::On());
  EXPECT_EQ(out.str(), "");
}

}  // namespace
// The names a filter is checked against are those the sources trace: every literal name handed
// to a traced entry (the service frames, the calls into images, the PCD calls with their keyed
// forms) is in the list, and the list names nothing else.
TEST(TraceNamesTest, TheListIsEveryNameTheSourcesTrace) {
  // Group 1 is the entry with any template arguments, groups 2 and 3 are those arguments, and
  // group 4 is the quoted name. Only a string literal in first place is seen; the white space
  // allowed before it lets the name stand on the next line.
  const std::regex call(
      R"re(\b(Serve|ServePath|ServeText|TraceService|CallInto(<[^>]*>)?|TraceLeavingCall|PcdCall(<[^>]*>)?)\(\s*"([^"]+)")re");
  const std::regex notEmulated(R"re(\bNotEmulated<"([^"]+)")re");
  std::set<std::string> traced;
  for (const char* folder : {"emulator", "machine"}) {
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::path(ZEMA_SOURCE_DIR) / folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".cpp" && extension != ".h") continue;
      std::ifstream in(entry.path());
      // The file is read as one text rather than line by line, so a call broken over two lines
      // still matches. The iterators below point into this string.
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
        traced.insert((*it)[4]);
        // One PcdCall stands for two traced names: PcdCall("Name" adds both Name and NameKeyed.
        // The test is for a prefix because group 1 may go on with template arguments.
        if ((*it)[1].str().starts_with("PcdCall")) traced.insert((*it)[4].str() + "Keyed");
      }
      // The services the platform does not provide are traced by the name they are listed under.
      for (auto it = std::sregex_iterator(text.begin(), text.end(), notEmulated); it != std::sregex_iterator(); ++it) {
        traced.insert((*it)[1]);
      }
    }
  }
  // Stops early when the folder or the patterns find next to nothing; otherwise each listed name
  // would be reported as not traced.
  ASSERT_GT(traced.size(), 100u) << "the sources were not read";
  // The list is asked for twice, so both calls must refer to the same container for the two
  // iterators to form one range.
  const std::set<std::string> listed(TracedServiceNames().begin(), TracedServiceNames().end());
  // Checks both directions without stopping, so one run reports all the names that differ.
  for (const std::string& name : traced) EXPECT_TRUE(listed.count(name)) << name << " is traced but not listed";
  for (const std::string& name : listed) EXPECT_TRUE(traced.count(name)) << name << " is listed but not traced";
}

TEST(TraceNamesTest, UnknownItemsAreThoseThatNameNothing) {
  const std::vector<std::string> images = {"pcd_driver"};
  EXPECT_TRUE(UnknownTraceItems("", images).empty());
  // Blanks around an item and empty items are ignored. A member counts with or without its
  // protocol, and "host" is accepted although it is not among the images.
  EXPECT_TRUE(UnknownTraceItems(" pcd_driver , AllocatePool,Callback,,ConfigAccess.Callback, host", images).empty());
  // Items must match in full: a file extension, the first half of a service name or a protocol
  // without a member names nothing. The unknown items come back in the order of the filter.
  EXPECT_EQ(UnknownTraceItems("pcd_driver.efi, Allocate,ConfigAccess", images),
            (std::vector<std::string>{"pcd_driver.efi", "Allocate", "ConfigAccess"}));
}

}  // namespace zema::testing
