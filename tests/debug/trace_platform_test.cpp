// The call trace of the default platform booted from the five real images: the platform's calls
// into the images' protocol members, the resume module's pre-memory service calls and the
// decoded arguments of the HII, firmware-volume, device-path, graphics, VLAN, variable-lock and
// driver-health services.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/debug/trace.h"
#include "emulator/devices/variable_lock.h"
#include "machine/batch.h"
#include "machine/platform.h"
#include "support/uefi/device_path.h"
#include "support/uefi/graphics_output.h"
#include "support/uefi/vlan_config.h"
#include "tests/common/named_case.h"

namespace {

using zema::testing::PrintTo;

// Calls the host makes into the platform's protocols after the boot, for the members the booted
// images do not call on their own.
template <typename Protocol>
Protocol* Located(zema::BootedPlatform& machine, const EFI_GUID& guid) {
  // A failed lookup is only recorded here, because a function that returns a value cannot use
  // gtest's ASSERT macros. The pointer starts out null, so each caller asserts on it before it
  // calls through the protocol.
  void* api = nullptr;
  EXPECT_EQ(machine.GetMachine().BootServices()->LocateProtocol(&guid, nullptr, &api), EFI_SUCCESS);
  return static_cast<Protocol*>(api);
}

// Adds VLAN 100 with priority 3 and takes the same id out again, so the Remove has something to
// find and the VLAN does not stay configured. The two calls give the two lines that the case
// VlanSetAndRemoveById expects in this order.
void SetAndRemoveVlan(zema::BootedPlatform& machine) {
  auto* vlan = Located<EFI_VLAN_CONFIG_PROTOCOL>(machine, EFI_VLAN_CONFIG_PROTOCOL_GUID);
  ASSERT_NE(vlan, nullptr);
  EXPECT_EQ(vlan->Set(vlan, 100, 3), EFI_SUCCESS);
  EXPECT_EQ(vlan->Remove(vlan, 100), EFI_SUCCESS);
}

// A whole path, then one whose first node is shorter than its header: the trace shows the nodes
// of the first and does not walk the second.
void SizeDevicePaths(zema::BootedPlatform& machine) {
  // The size service is asked by the host, not by an image, which is why the case looks for "host"
  // as the caller.
  auto* utilities = Located<EFI_DEVICE_PATH_UTILITIES_PROTOCOL>(machine, EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID);
  ASSERT_NE(utilities, nullptr);
  // Each node starts with type, subtype and a 16-bit length, low byte first. The lengths are 6 for
  // the messaging node (4 of header, 2 of data) and 4 for the end node, so the size is 10, the
  // Size=10 of the expected trace.
  const std::uint8_t whole[] = {MESSAGING_DEVICE_PATH, 0x14, 6, 0, 0x2A, 0, END_DEVICE_PATH_TYPE, 0xFF, 4, 0};
  // The first node claims length 2, less than its own 4-byte header. The service answers 0 for
  // such a path, and the trace writes "(malformed device path)" in place of the nodes.
  const std::uint8_t malformed[] = {MESSAGING_DEVICE_PATH, 0x14, 2, 0, END_DEVICE_PATH_TYPE, 0xFF, 4, 0};
  EXPECT_EQ(utilities->GetDevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(whole)), sizeof(whole));
  EXPECT_EQ(utilities->GetDevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(malformed)), 0u);
}

// Only the fact of a failure is checked, not which status it is. The expected trace text likewise
// ends at "-> EFI_", so the two stay in step if the error code changes.
void SetMissingMode(zema::BootedPlatform& machine) {
  auto* graphics = Located<EFI_GRAPHICS_OUTPUT_PROTOCOL>(machine, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  ASSERT_NE(graphics, nullptr);
  EXPECT_NE(graphics->SetMode(graphics, 99), EFI_SUCCESS);
}

void LockAVariable(zema::BootedPlatform& machine) {
  // The service object is a local, so the lookup and the call through the protocol both have to
  // happen before this function returns.
  zema::VariableLockService lock(machine.GetMachine());
  ASSERT_EQ(lock.Install(), EFI_SUCCESS);
  auto* api = Located<VARIABLE_WRITE_LOCK_PROTOCOL>(machine, VARIABLE_WRITE_LOCK_PROTOCOL_GUID);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->LockVariable(api, u"ZemaTraced", &EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
}

// One boot under one filter. Calls made by the boot, the batch and the act function all land in
// the same trace text, and the expected pieces are looked for in that text as a whole.
struct PlatformTraceCase {
  const char* name;
  // Comma-separated items. An item may be an image (s3_resume_module), a bare member (Callback) or
  // a member with its protocol (VlanConfig.Set).
  const char* filter;
  const char* batch;                   // run after the boot; empty: the boot only
  void (*act)(zema::BootedPlatform&);  // then this, when set
  std::vector<const char*> present;    // each in one line, in this order
  std::vector<const char*> absent;     // in no line
};

// The pieces are cut where a value should not be pinned, such as a handle number or a count of
// bytes: the first case stops at "ControllerHandle=h" and resumes at "RemainingDevicePath=NULL". A
// name with "into" before it is the image being called, while a name without it can be the caller.
// An image named in a filter selects both directions: CalleeImageSelectsItsCalls expects calls
// into vlan_config_driver and then the NewPackageList call that this image makes.
const PlatformTraceCase kCases[] = {
    {"DriverModelStartsTheVlanDriver",
     "DriverBinding.Start",
     "",
     nullptr,
     {"into vlan_config_driver    DriverBinding.Start(ControllerHandle=h",
      "RemainingDevicePath=NULL) -> EFI_SUCCESS ("},
     // The platform's own drivers are not traced as calls into an image.
     {"into host", "Supported("}},
    {"SupportedAnswersTraceAsStatuses",
     "DriverBinding.Supported",
     "",
     nullptr,
     {"into vlan_config_driver    DriverBinding.Supported(ControllerHandle=h", ") -> EFI_UNSUPPORTED"},
     {"into host"}},
    {"BrowserExtractsAndCallsBack",
     "ExtractConfig,Callback",
     "setup Enter",
     nullptr,
     {"into platform_settings_driver ConfigAccess.ExtractConfig(Request=u\"GUID=", "-> EFI_SUCCESS {Results=u\"GUID=",
      "ConfigAccess.Callback(Action=EFI_BROWSER_ACTION_FORM_OPEN, QuestionId=",
      "ConfigAccess.Callback(Action=EFI_BROWSER_ACTION_RETRIEVE, QuestionId="},
     {"into vlan_config_driver"}},
    {"CallbackOutputsAfterSuccess",
     "Callback",
     "setup Down Enter",
     nullptr,
     {"into health_manager_driver ConfigAccess.Callback(Action=EFI_BROWSER_ACTION_FORM_OPEN, QuestionId=1, Type=",
      "-> EFI_SUCCESS {Value=0x", "ActionRequest=0}"},
     {}},
    {"ResumeModulePeiServices",
     "s3_resume_module",
     "",
     nullptr,
     {"s3_resume_module           PeiServices.InstallPpi(PpiList=[EFI_PEI_S3_RESUME2_PPI_GUID]) -> EFI_SUCCESS"},
     {" pcd_driver "}},
    {"PackageListsByGuidAndLength",
     "NewPackageList",
     "",
     nullptr,
     {"vlan_config_driver", "NewPackageList(PackageList={VLAN_FORMSET_GUID, ", " bytes}, DriverHandle=h",
      ") -> EFI_SUCCESS {Handle=hii"},
     {}},
    {"NewStringTextsAndLanguage",
     "NewString",
     "",
     nullptr,
     {"platform_settings_driver", "NewString(PackageList=hii1, Language=\"en-US\", LanguageName=NULL, String=u\"",
      "-> EFI_SUCCESS {StringId="},
     {}},
    {"GetStringSizeAskedForThenText",
     "GetString",
     "setup Down Enter",
     nullptr,
     {"GetString(Language=\"en-US\", PackageList=hii",
      "StringSize=0) -> EFI_BUFFER_TOO_SMALL {StringSize=", "-> EFI_SUCCESS {StringSize=", "String=u\""},
     {}},
    {"ReadSectionNamesTheFileAndType",
     "ReadSection",
     "",
     nullptr,
     {"pcd_driver",
      "FirmwareVolume2.ReadSection(NameGuid=PCD_DRIVER_FILE_GUID, SectionType=EFI_SECTION_RAW, "
      "SectionInstance=0) -> EFI_SUCCESS {BufferSize="},
     {}},
    {"CalleeImageSelectsItsCalls",
     "vlan_config_driver",
     "",
     nullptr,
     {"into vlan_config_driver    DriverBinding.Supported(", "vlan_config_driver", "NewPackageList("},
     {" pcd_driver ", "PeiServices.", "into platform_settings_driver"}},
    {"AppendDeviceNodeShowsTheNodes",
     "AppendDeviceNode",
     "",
     nullptr,
     {"vlan_config_driver", "AppendDeviceNode(DevicePath=[Acpi/0x01 len 12, Hardware/0x01 len 6, ",
      "End/0xFF len 4], DeviceNode=Hardware/0x04 len 20) -> EFI_SUCCESS {Result=[Acpi/0x01 len 12, ",
      "Hardware/0x04 len 20, End/0xFF len 4]}"},
     {}},
    {"QueryModeNumbersAndSizes",
     "QueryMode",
     "",
     nullptr,
     {"platform_settings_driver", "GraphicsOutput.QueryMode(ModeNumber=0) -> EFI_SUCCESS {SizeOfInfo=36, Info=0x",
      "GraphicsOutput.QueryMode(ModeNumber=1) -> EFI_SUCCESS"},
     {}},
    {"HealthStatusByName",
     "GetHealthStatus",
     "setup Down Enter",
     nullptr,
     {"health_manager_driver",
      "DriverHealth.GetHealthStatus(ControllerHandle=NULL, ChildHandle=NULL) -> EFI_SUCCESS "
      "{HealthStatus=EfiDriverHealthStatusRepairRequired}",
      "DriverHealth.GetHealthStatus(ControllerHandle=h", ", ChildHandle=h", ") -> EFI_UNSUPPORTED"},
     {}},
    {"VlanFindOfEveryVlan",
     "VlanConfig.Find",
     "setup Down Down Enter Enter",
     nullptr,
     {"vlan_config_driver", "VlanConfig.Find(VlanId=NULL) -> "},
     {}},
    {"VlanSetAndRemoveById",
     "VlanConfig.Set,VlanConfig.Remove",
     "",
     SetAndRemoveVlan,
     {"host", "VlanConfig.Set(VlanId=100, Priority=3) -> EFI_SUCCESS", "VlanConfig.Remove(VlanId=100) -> EFI_SUCCESS"},
     {}},
    {"DevicePathSizeNodesOrMalformed",
     "GetDevicePathSize",
     "",
     SizeDevicePaths,
     {"host", "GetDevicePathSize(DevicePath=[Messaging/0x14 len 6, End/0xFF len 4]) -> EFI_SUCCESS {Size=10}",
      "GetDevicePathSize(DevicePath=(malformed device path)) -> EFI_SUCCESS {Size=0}"},
     {}},
    {"SetModeNumber", "SetMode", "", SetMissingMode, {"GraphicsOutput.SetMode(ModeNumber=99) -> EFI_"}, {}},
    {"LockVariableNameAndGuid",
     "LockVariable",
     "",
     LockAVariable,
     {"VariableLock.LockVariable(VariableName=u\"ZemaTraced\", VendorGuid=EFI_GLOBAL_VARIABLE) -> EFI_SUCCESS"},
     {}},
};

// The trace is switched through static functions and writes to a stream that lives in the test
// body. TearDown also runs when an ASSERT leaves that body early, so the trace does not stay on
// for the next test.
class PlatformTraceTest : public ::testing::TestWithParam<PlatformTraceCase> {
 protected:
  void TearDown() override { zema::Trace::Disable(); }
};

TEST_P(PlatformTraceTest, TracesTheCallsInOrder) {
  const PlatformTraceCase& c = GetParam();
  // Declared before the machine and therefore destroyed after it. If an ASSERT returns early with
  // the trace still on, a call traced while the machine is torn down still has a live stream to go
  // to.
  std::ostringstream trace;
  // Enabled before the platform is even constructed, since many cases, such as the one for
  // DriverBinding.Start, look for calls that happen during the boot.
  zema::Trace::Enable(c.filter, &trace);
  zema::BootedPlatform machine({.firmware = ZEMA_FIRMWARE_DIR, .variables = std::nullopt});
  ASSERT_TRUE(machine.Boot());
  // The batch is tested by its first character, so a row without one must give an empty string and
  // not a null pointer.
  if (*c.batch != 0) {
    std::ostringstream out, err;
    ASSERT_EQ(zema::RunBatch(machine, c.batch, out, err), 0) << err.str();
  }
  if (c.act != nullptr) c.act(machine);
  // Off before the text is taken and before the machine goes out of scope, so calls made during
  // the teardown are not traced.
  zema::Trace::Disable();
  const std::string text = trace.str();
  // Offset just behind the last piece found. Each search starts there, so two pieces may sit in
  // one line or many lines apart, but they cannot overlap or come in the wrong order.
  std::size_t at = 0;
  for (const char* piece : c.present) {
    // This must be an ASSERT: with npos the next offset would be meaningless, and the later pieces
    // would fail for no reason of their own.
    const std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "'" << piece << "' after offset " << at << " in:\n" << text;
    at = found + std::string(piece).size();
  }
  // Searched from the start of the text, not from the last offset, so an unwanted call is caught
  // wherever it happened.
  for (const char* piece : c.absent) EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in:\n" << text;
  // Covers the whole run with the trace on, including the act functions, some of which pass bad
  // arguments on purpose.
  EXPECT_TRUE(machine.GetMachine().Faults().empty());
}

// Each row becomes a test of its own that boots its own machine, so no row depends on what an
// earlier one left behind.
INSTANTIATE_TEST_SUITE_P(Platform, PlatformTraceTest, ::testing::ValuesIn(kCases), zema::testing::ByName);

}  // namespace
