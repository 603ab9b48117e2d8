// The described platform and the faults on request, through zema-machine's main in-process on the
// real images: a platform file booted and looked at with batch commands, refused files with their
// line and reason, and each kind of fault seen firing in the trace and doing what it says.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/hii/browser_core.h"
#include "machine/batch.h"
#include "machine/platform.h"
#include "tests/machine/run_machine.h"

namespace {

namespace fs = std::filesystem;

// Runs the whole machine once per test with a command line and a batch script, then searches its
// exit status, output, error text and trace for what the run should have left. A fixture supplies
// a folder of the test's own, where platform files, token files, the trace and the variable store
// are written before or during the run. Most checks are tables of cases: a table names the input
// and the expected text, and one test body serves all its rows. The last part of the fault tests
// drives the platform and the form browser directly, since it needs the status of single browser
// steps.
const fs::path kFirmware = ZEMA_FIRMWARE_DIR;
// The token file of the source tree, read as a template; changed copies go to the test's folder.
const fs::path kTokens = fs::path(ZEMA_SOURCE_DIR) / "platform" / "pcd_tokens.json";
// Identifies the form set that holds the preferred resolution question, for opening it directly in
// the browser.
constexpr EFI_GUID kPlatformFormSet =
    EFI_GUID_INIT(0x7235C51C, 0x0C80, 0x4CAB, 0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1);

using zema::testing::RunMachine;
using zema::testing::RunResult;

// Base of all the fixtures here. Every run made through Main takes its variable store from the
// test's folder, so no run depends on variables kept elsewhere.
class DescribedPlatformTest : public zema::testing::MachineFolderTest {
 protected:
  DescribedPlatformTest() : MachineFolderTest("zema-platform") {}

  fs::path Write(const std::string& name, const std::string& text) {
    const fs::path file = folder / name;
    // Binary mode keeps line ends and non-ASCII bytes exactly as given, which the refused files
    // rely on. The temporary stream closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  RunResult Main(std::vector<std::string> arguments) {
    // The firmware folder and the variable store come first, then the caller's arguments in their
    // order, so a script given last stays last.
    std::vector<std::string> all = {"--firmware", kFirmware.string(), "--nv", (folder / "variables.json").string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunMachine(all);
  }
};

// Three controllers, a health driver in each state the protocol has, messages, a form of a
// driver's own, and a token file whose horizontal resolution is not the default one.
const char kThreeControllers[] = R"(# three controllers
network-controller 02:00:00:00:00:01
network-controller 02:00:00:00:00:02
network-controller 02:00:00:00:00:03
video-memory 4M
graphics-mode 800x600
graphics-mode 1024x768
health-driver "Alpha Driver"
  controller "Alpha Disk" tag 10
  state healthy
health-driver "Bravo Driver"
  controller "Bravo Disk" tag 11
  state repair-required
  message "Bravo lost a disk"
health-driver "Charlie Driver"
  controller "Charlie Store" tag 12
  state configuration-required
  form "Charlie Setup" 11111111-2222-3333-4444-555555555555 66666666-7777-8888-9999-AAAAAAAAAAAA
health-driver "Delta Driver"
  controller "Delta Port" tag 13
  state failed
  message "Delta is broken"
health-driver "Echo Driver"
  controller "Echo Link" tag 14
  state reconnect-required
  message "Echo wants a reconnect"
health-driver "Foxtrot Driver"
  controller "Foxtrot Bus" tag 15
  state reboot-required
pcd-tokens tokens.json
)";

// Returns the token file's text with another default width. The dot in the pattern does not match
// a line break, so the name and its default must stand on one line; the captured text between them
// is put back unchanged. With 1024, the ending "default": 800 becomes "default": 1024. If the
// pattern matches nothing the text comes back as it was, and the caller's check for the new value
// then fails.
std::string TokensWithWidth(unsigned width) {
  std::ifstream in(kTokens);
  std::stringstream text;
  text << in.rdbuf();
  return std::regex_replace(text.str(), std::regex(R"re("VideoHorizontalResolution"(.*)"default": 800)re"),
                            "\"VideoHorizontalResolution\"$1\"default\": " + std::to_string(width));
}

// Booted from the loose images, and from the shipped volume (whose own DXE database the token
// file's replaces).
class BootedDescribedPlatformTest : public DescribedPlatformTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BootedDescribedPlatformTest, ThreeControllersAndAHealthDriverInEachStateBootAsDescribed) {
  // Must exist before the boot and under this name, since the platform file refers to it as plain
  // tokens.json. The width differs from the template's 800, so seeing 1024 proves that this copy
  // was used.
  Write("tokens.json", TokensWithWidth(1024));
  const fs::path file = Write("three.platform", kThreeControllers);
  std::vector<std::string> arguments = {"--platform", file.string()};
  // Both boots expect the same output; only the place the drivers are loaded from differs.
  if (GetParam()) arguments.insert(arguments.end(), {"--volume", (kFirmware / "zema.fv").string()});
  // The health manager's form, the cursor on each selectable driver in turn.
  arguments.insert(arguments.end(),
                   {"--batch", "dh; forms; pcd; setup Down Enter; setup Down; setup Down; setup Down"});
  const RunResult run = Main(arguments);
  // Fatal, because searching the output of a failed run would only add a long list of missing
  // texts.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Values here are derived from the description: 02:00:00:00:00:01 appears as
  // MAC(020000000001,0x1), and controllers are numbered from 1 while their PCI roots start at 0.
  // The form set shows the second GUID of the form statement. The two texts with a bar check the
  // help column beside the menu, which changes with the cursor.
  const std::vector<std::string> shows = {
      "(network controller 1)\n  EFI_DEVICE_PATH_PROTOCOL  PciRoot(0x0)/Pci(0x3,0x0)/MAC(020000000001,0x1)",
      "(network controller 2)\n  EFI_DEVICE_PATH_PROTOCOL  PciRoot(0x1)/Pci(0x3,0x0)/MAC(020000000002,0x1)",
      "(network controller 3)\n  EFI_DEVICE_PATH_PROTOCOL  PciRoot(0x2)/Pci(0x3,0x0)/MAC(020000000003,0x1)",
      "help \"VLAN Configuration (MAC:020000000003)\"",
      "(health driver Foxtrot Driver)",
      "formset \"Charlie Setup\"  66666666-7777-8888-9999-AAAAAAAAAAAA",
      // The healthy and the failed one are no selectable lines; the others act.
      "text \"Alpha Driver\"",
      "action \"Bravo Driver    Bravo Disk\"",
      "ref \"Charlie Driver    Charlie Store\"",
      "text \"Delta Driver    Delta Port\"",
      "action \"Echo Driver    Echo Link\"",
      "action \"Foxtrot Driver    Foxtrot Bus\"",
      "ZemaPlatform.VideoHorizontalResolution  UINT32  size 4  value 1024",
      "> Bravo Driver    Bravo Disk                            |\n  Charlie Driver    Charlie Store    ->                 | Bravo lost a disk",
      "| Repair Required.",
      "| Configuration",
      "| Reconnect Required.",
      "| Echo wants a reconnect",
      "| Reboot Required.",
  };
  // Each text is searched for on its own, so order does not matter, and a failure does not hide
  // the ones after it.
  for (const std::string& text : shows) {
    EXPECT_NE(run.out.find(text), std::string::npos) << "missing \"" << text << "\" in:\n" << run.out;
  }
  // A description replaces the built-in platform instead of adding to it; finding only the new
  // devices would not show that.
  EXPECT_EQ(run.out.find("MAC(525400123456"), std::string::npos) << "the default controllers are still there";
  EXPECT_EQ(run.out.find("Disk Array Driver"), std::string::npos) << "the default health drivers are still there";
}

INSTANTIATE_TEST_SUITE_P(Boots, BootedDescribedPlatformTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Turns the flag into a readable test name; the generator runs the
                           // loose images (false) first.
                           return std::string(info.param ? "FromTheVolume" : "FromTheLooseImages");
                         });

// The platform's graphics modes are the ones the platform settings driver offers.
TEST_F(DescribedPlatformTest, TheDescribedModesAreTheOnesOffered) {
  // The larger mode fills the memory exactly: 1024 x 512 pixels at 4 bytes are 2097152 bytes,
  // which is 2M. A limit that refused equality would reject this file.
  const fs::path file = Write("modes.platform", "video-memory 2M\ngraphics-mode 1024x512\ngraphics-mode 640x400\n");
  const RunResult run = Main({"--platform", file.string(), "--batch", "forms"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The value shown is the first mode of the file, not a default from elsewhere.
  EXPECT_NE(run.out.find("one-of \"Change Preferred Resolution for Next Boot\" = 1024x512"), std::string::npos)
      << run.out;
}

struct RefusedCase {
  // Becomes the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // The complete platform file, from which the line numbers in the error are counted.
  std::string text;
  // Starts with the line number. It is matched as part of the output, so a case may stop before
  // text that varies, such as a path.
  std::string error;  // after "FILE:"
};

// Gives each row of the table its own folder and its own run.
class RefusedFileTest : public DescribedPlatformTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFileTest, IsRefusedWithTheLineAndTheReasonAndNothingBoots) {
  // Cut off inside an array, so it cannot parse. Written for every case, though only the one that
  // names broken.json reads it; none.json is deliberately never written.
  Write("broken.json", "{\"dxe\": [");
  const fs::path file = Write("bad.platform", GetParam().text);
  // Asking for the image list makes a boot visible: had the machine started, the command would
  // have printed something and the check for empty output would fail.
  const RunResult run = Main({"--platform", file.string(), "--batch", "images"});
  EXPECT_EQ(run.status, 1);
  // The file name, line and reason are checked as one string, so a right reason reported for the
  // wrong line still fails.
  EXPECT_NE(run.err.find("zema: " + file.string() + ":" + GetParam().error), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "") << "the machine booted";
}

const std::string kGood = "video-memory 16M\ngraphics-mode 800x600\n";

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedFileTest,
    ::testing::Values(
        RefusedCase{"UnknownStatement", kGood + "network-card 02:00:00:00:00:01\n",
                    "3: unknown statement \"network-card\"; the statements: network-controller, video-memory"},
        RefusedCase{"WordsMissing", kGood + "network-controller\n", "3: expected network-controller MAC"},
        RefusedCase{"BadMac", kGood + "network-controller 02:00:0g:00:00:01\n",
                    "3: \"02:00:0g:00:00:01\" is no MAC address"},
        RefusedCase{"SameMacTwice",
                    kGood + "network-controller 02:00:00:00:00:01\n\nnetwork-controller 02:00:00:00:00:01\n",
                    "5: a second controller with the MAC address 02:00:00:00:00:01"},
        RefusedCase{"BadMode", "video-memory 16M\ngraphics-mode 800by600\n", "2: \"800by600\" is no graphics mode"},
        RefusedCase{"ZeroMode", "video-memory 16M\ngraphics-mode 0x600\n", "2: \"0x600\" is no graphics mode"},
        RefusedCase{"ModeTwice", kGood + "graphics-mode 800x600\n",
                    "3: the mode 800x600 is given twice (first on line 2)"},
        RefusedCase{"ModeBeyondVideoMemory", "video-memory 1M\ngraphics-mode 640x400\ngraphics-mode 800x600\n",
                    "3: the mode 800x600 needs 1920000 bytes of video memory; the platform has 1048576"},
        RefusedCase{"BadVideoMemory", "video-memory 16Q\ngraphics-mode 800x600\n",
                    "1: \"16Q\" is no size of video memory"},
        RefusedCase{"NoVideoMemory", "graphics-mode 800x600\n\n", "2: no video-memory"},
        RefusedCase{"NoMode", "video-memory 16M\n", "1: no graphics-mode"},
        RefusedCase{"StateWithoutDriver", kGood + "state healthy\n",
                    "3: state belongs to a health-driver, and none comes before it"},
        RefusedCase{"UnknownState", kGood + "health-driver \"A\"\n  controller \"B\" tag 1\n  state broken\n",
                    "5: no health state \"broken\"; the states: healthy, repair-required, configuration-required, "
                    "failed, reconnect-required, reboot-required"},
        RefusedCase{"DriverWithoutController", kGood + "health-driver \"A\"\n  state failed\n",
                    "3: the health driver \"A\" has no controller"},
        RefusedCase{
            "TagTwice",
            kGood + "health-driver \"A\"\n controller \"B\" tag 7\nhealth-driver \"C\"\n controller \"D\" tag 7\n",
            "6: the tag 7 numbers the controller of \"A\" already"},
        RefusedCase{"TagOfTheFormHandles", kGood + "health-driver \"A\"\n controller \"B\" tag 240\n",
                    "4: \"240\" is no tag (1 to 239)"},
        RefusedCase{"DriverTwice", kGood + "health-driver \"A\"\n controller \"B\" tag 1\nhealth-driver \"A\"\n",
                    "5: a second health driver named \"A\" (first on line 3)"},
        RefusedCase{"QuoteNotClosed", kGood + "health-driver \"A\n", "3: a text in quotes is not closed"},
        RefusedCase{"TextNotAscii", kGood + "health-driver \"Caf\xC3\xA9\"\n",
                    "3: a text holds a character that is not printable ASCII"},
        RefusedCase{"BadFormGuid",
                    kGood + "health-driver \"A\"\n controller \"B\" tag 1\n form \"T\" 1234 "
                            "66666666-7777-8888-9999-AAAAAAAAAAAA\n",
                    "5: \"1234\" is no GUID"},
        RefusedCase{"TokenFileMissing", kGood + "pcd-tokens none.json\n", "3: the token file "},
        RefusedCase{"TokenFileBroken", kGood + "pcd-tokens broken.json\n", "3: the token file "}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(DescribedPlatformTest, AFileThatCannotBeReadIsAFailedCommand) {
  const RunResult run = Main({"--platform", (folder / "none.platform").string(), "--batch", "images"});
  EXPECT_EQ(run.status, 1);
  // No line number follows the name here, only a colon and a space, because no line was ever read.
  EXPECT_NE(run.err.find("zema: " + (folder / "none.platform").string() + ": "), std::string::npos) << run.err;
}

// A fault on request: the command line or the script that plans it, the trace's filter, and what
// the run must show (output and trace, in one text).
struct FaultCase {
  const char* name;
  // Options placed before the trace file and the script. A fault planned here is already in force
  // during the first boot.
  std::vector<std::string> arguments;
  // Batch commands, run after the boot. A fault planned here can affect only later calls, so such
  // a script must go on to cause one, by a form, a reset or a resume.
  std::string script;
  // The exit status of the whole run. A driver that fails to start because of a fault still leaves
  // it 0.
  int status;
  // Regular expressions, unlike the plain texts of the other tables: literal parentheses and bars
  // need a backslash.
  std::vector<std::string> shows;
};

// The table below supplies the rows; without a platform file in its arguments, a row runs on the
// built-in platform and its drivers.
class FaultRequestTest : public DescribedPlatformTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultRequestTest, FiresInTheTraceAndDoesWhatItSays) {
  const FaultCase& c = GetParam();
  std::vector<std::string> arguments = c.arguments;
  // The trace goes to a file of its own, so it neither mixes with the script's output nor depends
  // on how the streams are interleaved.
  arguments.insert(arguments.end(), {"--trace-file", (folder / "trace.txt").string(), "--batch", c.script});
  const RunResult run = Main(arguments);
  EXPECT_EQ(run.status, c.status) << run.err;
  // Read only after the run has returned. If no trace was written the text stays empty, and the
  // patterns that look for trace lines fail.
  std::ifstream in(folder / "trace.txt");
  std::stringstream trace;
  trace << in.rdbuf();
  // Output first, trace second, joined so that a case need not say where its text appears. A
  // pattern spanning several lines must follow this order.
  const std::string all = run.out + trace.str();
  for (const std::string& text : c.shows) {
    // A search, not a full match, so a pattern may describe just part of a line. The error text is
    // added to the message only and is not searched.
    EXPECT_TRUE(std::regex_search(all, std::regex(text))) << "missing /" << text << "/ in:\n" << all << run.err;
  }
}

// The call line of the fault and the fault's own line right after it.
std::string Fired(const std::string& call, const std::string& fault) {
  // Allows exactly one line break between the two parts, so another call logged in between makes
  // the match fail. Both arguments are inserted as patterns, not as literal text, and must be
  // escaped by the caller.
  return call + R"([^\n]*\n[^\n]*platform +fault fired: )" + fault;
}

// Down and Enter open the health manager's form with the cursor on the first selectable driver;
// the second Enter acts on that line and asks for the repair.
const std::string kHealthForm = "setup Down Enter Enter";
// The leading mark shows the cursor still on the driver, and the help beside it still names the
// old state. After a repair that works, the same line shows Configuration instead, as the cleared
// case checks.
const std::string kStillRepairRequired = R"(> Disk Array Driver    Disk Array Controller +\| Repair Required\.)";

// The size case plans its fault after the first boot, so it needs the reset to make the driver
// allocate its 8 bytes again. The reset case uses [^]*, which also crosses line breaks, to require
// the failed entry twice, once per boot. Of the resume steps only a failing boot script leaves the
// status 0, because the resume goes on without it; the other four end the command with 1. The
// cleared repair is the control: the same keys, but the repair succeeds.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultRequestTest,
    ::testing::Values(
        FaultCase{
            "ServiceOnTheCommandLine",
            {"--fail-service", "LocateProtocol", "--trace", "LocateProtocol"},
            "images",
            0,
            {Fired(
                 R"(pcd_driver +LocateProtocol\(Protocol=VARIABLE_WRITE_LOCK_PROTOCOL_GUID, Registration=NULL\) -> EFI_DEVICE_ERROR)",
                 "LocateProtocol called by pcd_driver answered EFI_DEVICE_ERROR"),
             R"(health_manager_driver.efi +ImageEntry -> EFI_NOT_FOUND)",
             // The platform's own calls are served.
             R"(host +LocateProtocol\(Protocol=EFI_HII_DATABASE_PROTOCOL_GUID, Registration=NULL\) -> EFI_SUCCESS)"}},
        FaultCase{"ServiceWithItsStatus",
                  {"--fail-service", "LocateProtocol=EFI_ACCESS_DENIED", "--trace", "LocateProtocol"},
                  "images",
                  0,
                  {Fired(R"(platform_settings_driver +LocateProtocol\([^\n]*-> EFI_ACCESS_DENIED)",
                         "LocateProtocol called by platform_settings_driver answered EFI_ACCESS_DENIED"),
                   R"(platform_settings_driver.efi +ImageEntry -> EFI_NOT_FOUND)"}},
        FaultCase{"ServiceByCommandAfterTheBoot",
                  {"--trace", "HandleProtocol"},
                  "fault service HandleProtocol; " + std::string("setup Down Enter"),
                  0,
                  {R"(service HandleProtocol: its calls by the images answer EFI_DEVICE_ERROR)",
                   Fired(R"(health_manager_driver +HandleProtocol\([^\n]*-> EFI_DEVICE_ERROR)",
                         "HandleProtocol called by health_manager_driver answered EFI_DEVICE_ERROR")}},
        FaultCase{
            "AllocationByNumber",
            {"--fail-alloc", "3", "--trace", "AllocatePool"},
            "fault",
            0,
            {Fired(R"(AllocatePool\([^\n]*-> EFI_OUT_OF_RESOURCES)",
                   R"(allocation of \d+ bytes by \w+ answered EFI_OUT_OF_RESOURCES \(injected: allocation number 3)"),
             R"(alloc 3: allocation number 3)"}},
        FaultCase{
            "AllocationBySize",
            {"--trace", "AllocatePool"},
            "fault size 8; reset",
            0,
            {Fired(
                R"(vlan_config_driver +AllocatePool\(PoolType=EfiBootServicesData, Size=8\) -> EFI_OUT_OF_RESOURCES)",
                R"(allocation of 8 bytes by vlan_config_driver answered EFI_OUT_OF_RESOURCES \(injected: a failing size\))")}},
        FaultCase{"RepairOnTheCommandLine",
                  {"--fail-repair", "Disk Array Driver", "--trace", "DriverHealth.Repair"},
                  kHealthForm,
                  0,
                  {Fired(R"(DriverHealth.Repair\([^\n]*-> EFI_DEVICE_ERROR)",
                         "the repair of Disk Array Driver answered EFI_DEVICE_ERROR"),
                   kStillRepairRequired}},
        FaultCase{"RepairByCommand",
                  {"--trace", "DriverHealth.Repair"},
                  "fault repair \"Disk Array Driver\"; " + kHealthForm,
                  0,
                  {"the repair of Disk Array Driver answered EFI_DEVICE_ERROR", kStillRepairRequired}},
        // Cleared, the repair works again: what the others see is the fault's doing.
        FaultCase{"ClearedRepair",
                  {"--fail-repair", "Disk Array Driver", "--trace", "DriverHealth.Repair"},
                  "fault clear; fault; " + kHealthForm,
                  0,
                  {"no faults planned", R"(DriverHealth.Repair\([^\n]*-> EFI_SUCCESS)",
                   R"(  Disk Array Driver    Disk Array Controller +\| Configuration)"}},
        // A planned fault holds for the next boot too.
        FaultCase{
            "KeptAcrossAReset",
            {"--fail-service", "LocateProtocol", "--trace", "LocateProtocol"},
            "images; reset",
            0,
            {R"(platform_settings_driver.efi +ImageEntry -> EFI_NOT_FOUND[^]*platform_settings_driver.efi +ImageEntry -> EFI_NOT_FOUND)"}},
        FaultCase{"ResumeSavedData",
                  {"--fail-s3", "saved-data", "--trace", "SetWatchdogTimer"},
                  "s3",
                  1,
                  {"fault fired: resume step saved-data: the boot path kept no S3 resume anchor",
                   "EFI_SW_PEI_EC_S3_RESUME_FAILED", "result: EFI_ABORTED"}},
        FaultCase{
            "ResumeBootScript",
            {"--trace", "SetWatchdogTimer"},
            "fault s3 boot-script; s3",
            0,
            {"fault fired: resume step boot-script", "EFI_SW_PEI_EC_S3_BOOT_SCRIPT_ERROR", "result: EFI_SUCCESS"}},
        FaultCase{"ResumeExecutor",
                  {"--fail-s3", "executor", "--trace", "SetWatchdogTimer"},
                  "s3",
                  1,
                  {"fault fired: resume step executor", "hand-off: stopped in the dead loop"}},
        FaultCase{"ResumeFacs",
                  {"--fail-s3", "facs", "--trace", "SetWatchdogTimer"},
                  "s3",
                  1,
                  {"fault fired: resume step facs: the platform has no ACPI FACS", "EFI_SW_PEI_EC_S3_OS_WAKE_ERROR"}},
        FaultCase{
            "ResumeWakingVector",
            {"--fail-s3", "waking-vector", "--trace", "SetWatchdogTimer"},
            "s3",
            1,
            {"fault fired: resume step waking-vector", "EFI_SW_PEI_PC_OS_WAKE[^]*EFI_SW_PEI_EC_S3_OS_WAKE_ERROR"}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(DescribedPlatformTest, AFailingSetVariableKeepsTheChosenResolutionFromTheStore) {
  // Built directly instead of through Main, because the test needs the status of each browser
  // step, which a script would not give.
  zema::PlatformOptions options{.firmware = kFirmware};
  zema::BootedPlatform machine(options);
  ASSERT_TRUE(machine.Boot());
  // An empty text means the fault was accepted. It is planned only after Boot has returned, so
  // variables written during the boot are not refused and the failure belongs to the submit below.
  ASSERT_EQ(machine.Faults().FailService("SetVariable"), "");
  // Comes after the planning and before the browser makes its first call.
  machine.ArmFaults(false);
  {
    // Lives in a block of its own, so the browser is gone before the batch command uses the same
    // machine.
    zema::BrowserCore browser(machine.GetMachine(), machine.Hii());
    ASSERT_EQ(browser.OpenFormSet(kPlatformFormSet), EFI_SUCCESS) << browser.LastError();
    ASSERT_EQ(browser.Select(u"Change Preferred Resolution for Next Boot"), EFI_SUCCESS) << browser.LastError();
    // Choosing the value still succeeds: it changes only what the browser holds. The refused write
    // shows up at the submit.
    ASSERT_EQ(browser.SetValue(1), EFI_SUCCESS) << browser.LastError();
    // Any status but success will do, and the check is not fatal, so the form is still left
    // properly afterwards.
    EXPECT_NE(browser.Submit(), EFI_SUCCESS) << "the store took a change SetVariable refused";
    browser.Exit();
  }
  std::ostringstream out;
  std::ostringstream err;
  // Looks into the store itself through a batch command. The failed submit alone would not prove
  // that nothing was written.
  ASSERT_EQ(zema::RunBatch(machine, "dmpstore", out, err), 0) << err.str();
  EXPECT_NE(out.str().find("0 variables"), std::string::npos) << out.str();
}

struct UnknownNameCase {
  const char* name;
  std::vector<std::string> arguments;
  // 2 when an option on the command line is refused, 1 when a batch command fails.
  int status;
  // Part of the expected error text; the lists of valid names may be cut short, so a longer list
  // still matches.
  std::string error;
};

// Its rows name no platform file, so the valid driver names are those of the built-in platform.
class UnknownFaultNameTest : public DescribedPlatformTest, public ::testing::WithParamInterface<UnknownNameCase> {};

// One body serves both ways of asking for a fault; the row's arguments decide whether an option or
// a script command carries the bad name.
TEST_P(UnknownFaultNameTest, IsRefusedWithTheNamesThereAre) {
  const RunResult run = Main(GetParam().arguments);
  EXPECT_EQ(run.status, GetParam().status);
  EXPECT_NE(run.err.find(GetParam().error), std::string::npos) << run.err;
}

// Several names are near misses, which shows that names must match in full: "SetVariables" has one
// letter too many, and "Disk Driver" leaves out a word of "Disk Array Driver". EFI_SUCCESS is a
// known status but is refused because a fault has to answer with an error. Allocation 0 is refused
// since the count starts at 1, and an unknown kind of fault is answered with the command's usage.
INSTANTIATE_TEST_SUITE_P(
    Names, UnknownFaultNameTest,
    ::testing::Values(
        UnknownNameCase{"ServiceOnTheCommandLine",
                        {"--fail-service", "SetVariables"},
                        2,
                        "zema: no service \"SetVariables\"; the services that can fail: AllocatePages, FreePages,"},
        UnknownNameCase{"ServiceByCommand",
                        {"--batch", "fault service Nope"},
                        1,
                        "failed: no service \"Nope\"; the services that can fail: AllocatePages"},
        UnknownNameCase{
            "NoErrorStatus", {"--fail-service", "GetVariable=EFI_SUCCESS"}, 2, "\"EFI_SUCCESS\" is no error status"},
        UnknownNameCase{
            "ResumeStep",
            {"--fail-s3", "smm"},
            2,
            "zema: no resume step \"smm\"; the steps: saved-data, boot-script, executor, facs, waking-vector"},
        UnknownNameCase{"RepairDriver",
                        {"--fail-repair", "Disk Driver"},
                        2,
                        "zema: no health driver \"Disk Driver\"; the platform's: \"Disk Array Driver\", \"Boot Media "
                        "Driver\", \"Serial Console Driver\", \"Keyboard Driver\""},
        UnknownNameCase{"AllocationZero", {"--batch", "fault alloc 0"}, 1, "the allocations are counted from 1"},
        UnknownNameCase{"FaultKind", {"--batch", "fault disk 1"}, 1, "expected fault [alloc N"}),
    [](const ::testing::TestParamInfo<UnknownNameCase>& info) { return std::string(info.param.name); });

}  // namespace
