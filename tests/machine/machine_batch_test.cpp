// The machine a person starts, driven as a script would: zema-machine's main in-process on the
// real images of build/firmware, with a variable file of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/base/guid.h"
#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"
#include "emulator/hii/browser_core.h"
#include "emulator/hii/hii_platform.h"
#include "machine/batch.h"
#include "machine/boot.h"
#include "machine/platform.h"
#include "support/uefi/mm_access.h"
#include "support/uefi/mm_communication.h"
#include "support/uefi/pcd_service_ppi.h"
#include "support/uefi/s3_resume2.h"
#include "tests/loader/pe_files.h"
#include "tests/machine/run_machine.h"
#include "tests/platform_settings/platform_settings_constants.h"

namespace {

namespace fs = std::filesystem;

// Runs the whole machine inside the test process and checks what a person would read and script
// against: exit status, standard output, standard error and the variable file. Most tests go
// through the fixture, which adds a firmware folder and a variable file to the arguments and hands
// back one run's status and texts. Tests that need state the text does not show boot a platform
// object directly and query it, or pass it a script. Runs within one test share the variable file,
// so their order matters wherever one run reads what an earlier one left. The tables of cases lean
// on the fixed handle numbers, default settings and column widths of the real images, so a change
// to any of those shows up here as missing text.
const fs::path kFirmware = ZEMA_FIRMWARE_DIR;
// Binds to the shared constant instead of copying it, so its address can be passed to the variable
// services. It serves both as the formset to open and as the vendor GUID of the test variables,
// and prints as 7235C51C-0C80-4CAB-87AC-3B084A6304B1 in a dump.
constexpr const EFI_GUID& kPlatformFormSet = zema::testing::kPlatformFormSetGuid;

using zema::testing::RunMachine;
using zema::testing::RunResult;

// Adds to the base fixture's folder a variable file path and the two ways to run the program.
// Nothing here creates the file, so a test starts with an empty store unless it writes one itself,
// which is why a plain dmpstore shows 0 variables.
class MachineRunTest : public zema::testing::MachineFolderTest {
 protected:
  MachineRunTest() : MachineFolderTest("zema-machine") {}
  void SetUp() override {
    // The base's set-up comes first because the next line builds its path from the base's folder.
    MachineFolderTest::SetUp();
    variables = folder / "variables.json";
  }

  // Puts the firmware folder and the variable file in front of the test's own arguments:
  // {"--batch", "images"} becomes --firmware DIR --nv FILE --batch images. Calls within one test
  // name the same variable file, so a second call starts with the non-volatile variables the first
  // one left. A test of a missing --firmware has to call RunMachine directly.
  RunResult Main(std::vector<std::string> arguments, const fs::path& firmware = kFirmware) {
    std::vector<std::string> all = {"--firmware", firmware.string(), "--nv", variables.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunMachine(all);
  }
  RunResult Batch(const std::string& script) { return Main({"--batch", script}); }

  // A firmware folder like the real one, with `name` left out or replaced by `content`.
  fs::path FirmwareWith(const std::string& name, const std::optional<std::string>& content) {
    // The copy has a fixed name inside the test's folder, and creating a link that already exists
    // throws, so a test can call this once. One that needs two places changed edits the returned
    // folder itself.
    const fs::path copy = folder / "firmware";
    fs::create_directories(copy);
    for (const fs::directory_entry& entry : fs::directory_iterator(kFirmware)) {
      // The named entry is skipped, not linked and then replaced: opening a link for writing would
      // follow it and overwrite the real image that the other tests use. The walk does not
      // descend, so a subfolder is linked as a whole and its contents stay reachable through the
      // copy.
      if (entry.path().filename() != name) fs::create_symlink(entry.path(), copy / entry.path().filename());
    }
    // No content leaves the place empty, while an empty string would make an empty file. The
    // stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before the machine looks at the folder.
    if (content) std::ofstream(copy / name, std::ios::binary) << *content;
    return copy;
  }

  fs::path variables;
};

// Each command, on a fresh machine: what its output must hold, and what it must not.
struct CommandCase {
  // May hold several commands. It is also the source of the test's name, so two cases with the
  // same plain command would get the same name, which GoogleTest does not accept.
  const char* command;
  // Each text is looked for on its own, in no order. Where lines must follow each other, one text
  // spans the line break, as with a handle's line and the protocol line below it.
  std::vector<const char*> shows;
  // Searched in the whole output, including the echo of the commands after "> ". That is how the
  // exit case shows that the command after it did not run: it hides the echo "> images".
  std::vector<const char*> hides = {};
};

class BatchCommandTest : public MachineRunTest, public ::testing::WithParamInterface<CommandCase> {};

// A command counts as working when it exits with 0 and leaves standard error empty, so a warning
// printed during the boot fails the case too. Status is asserted first, because the texts say
// little after a failed run and the error text is the useful part then.
TEST_P(BatchCommandTest, ShowsWhatTheMachineHolds) {
  const RunResult run = Batch(GetParam().command);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  for (const char* text : GetParam().shows) {
    EXPECT_NE(run.out.find(text), std::string::npos) << "missing \"" << text << "\" in:\n" << run.out;
  }
  for (const char* text : GetParam().hides) {
    EXPECT_EQ(run.out.find(text), std::string::npos) << "unexpected \"" << text << "\" in:\n" << run.out;
  }
}

// The handle numbers in these cases hang together. The VLAN driver's image is h19 and its children
// on the two controllers are h23 and h24, the last handles of a boot. The next new handle is thus
// h25, both for the child made after disconnect and connect and for a second loaded image; h23 is
// not given out again. A platform change that makes one more handle early in the boot shifts these
// numbers in many cases at once.
INSTANTIATE_TEST_SUITE_P(
    Commands, BatchCommandTest,
    ::testing::Values(
        CommandCase{
            "images",
            {"s3_resume_module.efi          S3ResumeEntry -> EFI_SUCCESS",
             "pcd_driver.efi                ImageEntry -> EFI_SUCCESS",
             "platform_settings_driver.efi  ImageEntry -> EFI_SUCCESS",
             "vlan_config_driver.efi        ImageEntry -> EFI_SUCCESS",
             "health_manager_driver.efi     ImageEntry -> EFI_SUCCESS",
             // Each with its handle, where it was loaded and its debug copy.
             "vlan_config_driver.efi        ImageEntry -> EFI_SUCCESS\n  h19 (image vlan_config_driver.efi)  at 0x",
             "/debug/vlan_config_driver.efi\n"}},
        // Both controllers with the VLAN protocol, each with the form child the connected VLAN
        // driver made under its MAC node.
        CommandCase{
            "dh",
            {"(network controller 1)\n  EFI_DEVICE_PATH_PROTOCOL  PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)",
             "(network controller 2)\n  EFI_DEVICE_PATH_PROTOCOL  PciRoot(0x1)/Pci(0x3,0x0)/MAC(525400123457,0x1)",
             "MAC(525400123456,0x1)/VenHw(D79DF6B0-EF44-43BD-9797-43E93BCF5FA8)\n  EFI_HII_CONFIG_ACCESS_PROTOCOL",
             "MAC(525400123457,0x1)/VenHw(D79DF6B0-EF44-43BD-9797-43E93BCF5FA8)\n  EFI_HII_CONFIG_ACCESS_PROTOCOL",
             "PCD_SERVICE_PROTOCOL", "EFI_GRAPHICS_OUTPUT_PROTOCOL", "EFI_DRIVER_HEALTH_PROTOCOL",
             "(image vlan_config_driver.efi)\n  EFI_LOADED_IMAGE_PROTOCOL"}},
        CommandCase{"dmpstore", {"0 variables"}},
        CommandCase{"forms",
                    {"formset \"ZEMA Platform Configuration\"  7235C51C-0C80-4CAB-87AC-3B084A6304B1",
                     "one-of \"Change Preferred Resolution for Next Boot\" = 640x480",
                     "help \"VLAN Configuration (MAC:525400123456)\"", "help \"VLAN Configuration (MAC:525400123457)\"",
                     "numeric \"  VLAN ID\"", "formset \"Driver Health Manager\"",
                     "Disk Array Driver    Disk Array Controller", "ref \"Boot Media Driver    Boot Media Store\""}},
        CommandCase{"pcd",
                    {"40       (default space)  ZemaPlatform.VideoHorizontalResolution  UINT32  size 4  value 800",
                     "41       (default space)  ZemaPlatform.VideoVerticalResolution  UINT32  size 4  value 600",
                     "49       (default space)  ZemaPlatform.VideoResolutionSet  BOOLEAN  size 1  value 0",
                     "196614   A1AFF049-FDEB-442A-B320-13AB4CB72BBC  ZemaVpd.VpdBase  UINT64  size 8"}},
        CommandCase{"reset", {"pre-memory phase", "5 images loaded, pool clean"}},
        CommandCase{"setup", {"ZEMA Platform Configuration", "VLAN Configuration", "Driver Health Manager"}},
        // The keys open the health manager, the second formset of the front page.
        CommandCase{"setup Down Enter",
                    {"> Disk Array Driver    Disk Array Controller            | Repair Required.",
                     "  Boot Media Driver    Boot Media Store ->"}},
        CommandCase{"s3",
                    {"EFI_SW_PEI_PC_OS_WAKE", "hand-off: 64-bit waking vector 0x1000 entered", "result: EFI_SUCCESS"}},
        CommandCase{"help", {"images", "dmpstore", "pcd", "reset"}},
        // The views of the handle database: one numbering of handles, stable for the boot (the
        // platform makes its handles in a fixed order).
        CommandCase{
            "dh 4",
            {"h4 (network controller 1)\n  EFI_DEVICE_PATH_PROTOCOL  PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)\n",
             "  EFI_VLAN_CONFIG_PROTOCOL\n"},
            {"network controller 2"}},
        CommandCase{"dh -p EFI_DRIVER_HEALTH_PROTOCOL",
                    {"h6 (health driver Disk Array Driver)\n", "h8 (health driver Boot Media Driver)\n",
                     "h11 (health driver Serial Console Driver)\n", "h13 (health driver Keyboard Driver)\n"},
                    {"network controller", "image "}},
        CommandCase{
            "dh -v 4",
            {"    opened by h19 (image vlan_config_driver.efi) for h4 (network controller 1)  BY_DRIVER  count 1\n",
             "    opened by h19 (image vlan_config_driver.efi) for h23  BY_CHILD_CONTROLLER  count 1\n"}},
        CommandCase{"drivers",
                    {"h19      0x0000000A  2   2   VLAN Configuration Driver  (image vlan_config_driver)\n"}},
        CommandCase{"devices",
                    {"h4       0   1   1   network controller 1  PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)\n",
                     "h23      1   0   0   PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)/VenHw("}},
        CommandCase{"devtree",
                    {"h4 (network controller 1)  PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)  [VLAN Configuration "
                     "Driver]\n  h23  PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)/VenHw(",
                     "h5 (network controller 2)  PciRoot(0x1)/Pci(0x3,0x0)/MAC(525400123457,0x1)  [VLAN Configuration "
                     "Driver]\n  h24  "}},
        CommandCase{
            "openinfo 4",
            {"  EFI_VLAN_CONFIG_PROTOCOL\n    by h19 (image vlan_config_driver.efi) for h4 (network controller 1)  "
             "BY_DRIVER  count 1\n    by h19 (image vlan_config_driver.efi) for h23  BY_CHILD_CONTROLLER  count 1\n"}},
        // A disconnect takes the driver and its child away; a connect brings a new child.
        CommandCase{"disconnect 4; devtree",
                    {"disconnect h4 (network controller 1): EFI_SUCCESS\n",
                     "h4 (network controller 1)  PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)\nh5"},
                    {"h23"}},
        CommandCase{"disconnect 4; connect 4; devtree",
                    {"connect h4 (network controller 1): EFI_SUCCESS\n",
                     "MAC(525400123456,0x1)  [VLAN Configuration Driver]\n  h25  PciRoot(0x0)/Pci(0x3,0x0)/MAC("},
                    {"h23"}},
        // The trace names handles as every view does.
        CommandCase{
            "trace on DisconnectController; disconnect 4",
            {"DisconnectController(ControllerHandle=h4, DriverImageHandle=NULL, ChildHandle=NULL) -> EFI_SUCCESS"}},
        CommandCase{
            "health",
            {"h6 Disk Array Driver: EfiDriverHealthStatusRepairRequired\n"
             "  h7 Disk Array Controller: EfiDriverHealthStatusRepairRequired\n",
             "h8 Boot Media Driver: EfiDriverHealthStatusConfigurationRequired\n"
             "  h9 Boot Media Store: EfiDriverHealthStatusConfigurationRequired  (has a configuration form)\n",
             "  h12 Serial Port: EfiDriverHealthStatusHealthy\n", "  h14 Keyboard: EfiDriverHealthStatusHealthy\n"}},
        // The graphics console starts the platform's preferred mode (PCD): 800x600.
        CommandCase{
            "mode",
            {"  mode 0  640x480\n* mode 1  800x600\n", "  mode 5  1920x1080\n", "current: mode 1 (800x600) of 6\n"}},
        CommandCase{
            "memmap",
            {"0x0000000000906000 0x0000000000906FFF EfiACPIMemoryNVS        kept       FACS\n",
             "0x0000000000940000 0x000000000097FFFF SMRAM                   kept       SMRAM",
             "0x0000000000A00000 0x0000000000DFFFFF EfiReservedMemoryType   kept       page-table area\n",
             "0x0000000000E00000 0x00000000017FFFFF EfiConventionalMemory   scrubbed   holds the PEI core's stack\n",
             "0x00000000FEE00000 0x00000000FEE00FFF EfiMemoryMappedIO       device"}},
        CommandCase{"unload 19; images",
                    {"unload h19 (image vlan_config_driver.efi): EFI_SUCCESS\n",
                     "vlan_config_driver.efi        ImageEntry -> EFI_SUCCESS\n  h19  unloaded\n"}},
        CommandCase{"load " ZEMA_FIRMWARE_DIR "/vlan_config_driver.efi; drivers",
                    {"entry -> EFI_SUCCESS\n", "h19      0x0000000A  2   2   VLAN Configuration Driver",
                     "h25      0x0000000A  0   0   VLAN Configuration Driver"}},
        CommandCase{"pcd 40",
                    {"40       (default space)  ZemaPlatform.VideoHorizontalResolution  UINT32  size 4  value 800"},
                    {"VideoVerticalResolution", "tokens"}},
        CommandCase{"pcd VideoVerticalResolution",
                    {"41       (default space)  ZemaPlatform.VideoVerticalResolution  UINT32  size 4  value 600"}},
        CommandCase{"pcd set 40 1024; pcd set VideoResolutionSet TRUE; pcd",
                    {"VideoHorizontalResolution  UINT32  size 4  value 1024 (0x400)\n",
                     "VideoResolutionSet  BOOLEAN  size 1  value 1 (0x1)\n"}},
        CommandCase{"setvar ShellNote -guid 7235C51C-0C80-4CAB-87AC-3B084A6304B1 -nv -bs =4869; dmpstore ShellNote",
                    {"ShellNote  7235C51C-0C80-4CAB-87AC-3B084A6304B1  NV+BS  2 bytes: EFI_SUCCESS\n",
                     "> dmpstore ShellNote\nShellNote  7235C51C-0C80-4CAB-87AC-3B084A6304B1  NV+BS  2 bytes\n"
                     "  0000: 48 69                                           *Hi*\n1 variables\n"}},
        CommandCase{"setvar ShellNote -guid 7235C51C-0C80-4CAB-87AC-3B084A6304B1 -nv -bs =4869; setvar ShellNote "
                    "-guid 7235C51C-0C80-4CAB-87AC-3B084A6304B1 =; dmpstore -guid 7235C51C-0C80-4CAB-87AC-3B084A6304B1",
                    {"> dmpstore -guid 7235C51C-0C80-4CAB-87AC-3B084A6304B1\n0 variables\n"}},
        CommandCase{"help connect", {"usage: connect [HANDLE]\n  connects the drivers"}, {"dmpstore"}},
        CommandCase{"exit; images", {"> exit\n"}, {"> images"}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) {
      // GoogleTest takes only letters, digits and underscores in a parameter name, and the names
      // must differ. A command made of words keeps them: "dh 4" becomes dh_4.
      std::string name = info.param.command;
      std::replace(name.begin(), name.end(), ' ', '_');
      if (std::all_of(name.begin(), name.end(),
                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; })) {
        // Returned without a number, so this path relies on the commands in the table being
        // different from each other.
        return name;
      }
      // Other characters, as test names cannot hold them: the start, made of names, numbered.
      name = name.substr(0, 24);
      // Replaces what is left after the cut to 24 characters, so "disconnect 4; devtree" gives
      // disconnect_4__devtree_17. The index is what keeps long commands apart: both setvar cases
      // shorten to setvar_ShellNote__guid_7 and differ only in the 28 and 29 added to them.
      for (char& c : name) {
        // The cast matters because isalnum is undefined for negative values other than EOF, which
        // a plain char can hold for bytes above 127.
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
      }
      return name + "_" + std::to_string(info.index);
    });

// A command that cannot do what it is asked fails the script with status 1 and says why.
struct FailingCase {
  // A single command, used twice: as the script and, word for word, as the quoted name in the
  // expected message.
  const char* command;
  // The start of the reason. It has to follow "failed: " directly, but the message may go on after
  // it, so a case can stop before details it does not care about.
  const char* says;
};

class BatchFailureTest : public MachineRunTest, public ::testing::WithParamInterface<FailingCase> {};

// Status 1 is a command that was started and could not do its work; 2 is kept for scripts and
// command lines refused before anything runs. The message is matched from "zema: command" through
// to the reason, so the right reason under the wrong command name fails as well.
TEST_P(BatchFailureTest, ExitsOneWithTheReason) {
  const RunResult run = Batch(GetParam().command);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(
      run.err.find(std::string("zema: command \"") + GetParam().command + "\" (line 1) failed: " + GetParam().says),
      std::string::npos)
      << run.err;
}

// The value cases sit on the edges of their types: 0x100000000 is one more than the largest
// UINT32, 2 is the first number a BOOLEAN refuses, and =123 has an odd number of hex digits and so
// no whole last byte. Tests are named by position, so a case put in the middle renames the ones
// after it.
INSTANTIATE_TEST_SUITE_P(
    Commands, BatchFailureTest,
    ::testing::Values(
        FailingCase{"connect 999", "there is no handle 999 in this boot (dh lists them)"},
        FailingCase{"openinfo four", "\"four\" is not a handle number (as dh shows them: 12 or h12)"},
        FailingCase{"disconnect", "disconnect takes one handle"}, FailingCase{"dh 1 2", "dh takes one handle at most"},
        FailingCase{"dh -p NOPE", "unknown protocol \"NOPE\""}, FailingCase{"dh -x", "unknown option \"-x\""},
        FailingCase{"dmpstore -guid", "-guid needs a value"}, FailingCase{"dmpstore Missing", "no variable Missing"},
        FailingCase{"dmpstore -guid 1234", "\"1234\" is not a GUID"},
        FailingCase{"setvar X", "usage: setvar NAME -guid GUID [-nv] [-bs] [-rt] =HEX"},
        FailingCase{"setvar X =zz", "the data character 0 is not a hex digit"},
        FailingCase{"setvar X =123", "the data has 3 hex digits, not a multiple of 2"},
        FailingCase{"pcd 9999", "no PCD token 9999 (pcd lists them)"},
        FailingCase{"pcd set 40", "usage: pcd [TOKEN] or pcd set TOKEN VALUE"},
        FailingCase{"pcd set 40 abc", "\"abc\" is not a value of a UINT32 token"},
        FailingCase{"pcd set 40 0x100000000", "\"0x100000000\" is not a value of a UINT32 token"},
        FailingCase{"pcd set 49 2", "\"2\" is not a value of a BOOLEAN token"},
        FailingCase{"help nope", "no command \"nope\" (help lists them)"},
        FailingCase{"unload 4", "h4 (network controller 1) is not an image"},
        FailingCase{"load /nonexistent.efi", "cannot load /nonexistent.efi: EFI_NOT_FOUND"},
        // Already connected: no driver takes it again.
        FailingCase{"connect 4", "no driver took h4 (network controller 1) (EFI_NOT_FOUND)"}),
    [](const ::testing::TestParamInfo<FailingCase>& info) { return "case_" + std::to_string(info.index); });

// What the prompt offers for a word: the table's command names, a command's own words, the
// handles of this boot and the variables of the store.
TEST_F(MachineRunTest, CompletionsComeFromTheTableAndTheMachine) {
  // Completion has no text output of its own to read, so the test boots a platform and asks the
  // command runner directly.
  zema::BootedPlatform machine({.firmware = kFirmware, .variables = variables});
  ASSERT_TRUE(machine.Boot());
  std::ostringstream out;
  zema::CommandRunner runner(machine, out);
  using Words = std::vector<std::string>;
  // The results are compared as ordered lists, and the order is not alphabetical: setvar comes
  // before setup, and --dot comes last. Reordering what the runner offers breaks these checks even
  // when the same words are there.
  EXPECT_EQ(runner.Completions("", "dis"), Words{"disconnect"});
  EXPECT_EQ(runner.Completions("", "de"), (Words{"devices", "devtree"}));
  EXPECT_EQ(runner.Completions("help ", "se"), (Words{"setvar", "setup"}));
  EXPECT_EQ(runner.Completions("dh ", "-"), (Words{"-p", "-v", "--dot"}));
  EXPECT_EQ(runner.Completions("trace ", "o"), (Words{"on", "off"}));
  // Handle numbers match by their leading digits, so "2" offers 2 itself and 20 to 24. The list
  // ends at 24 because that is the last handle of a fresh boot.
  EXPECT_EQ(runner.Completions("connect ", "2"), (Words{"2", "20", "21", "22", "23", "24"}));
  EXPECT_EQ(runner.Completions("frobnicate ", ""), Words{});
  EXPECT_TRUE(runner.CompletesFiles("load "));
  EXPECT_FALSE(runner.CompletesFiles("dh "));
  // The variable is made through the same runner, so the next line shows that names are read from
  // the store at the time of the request. An empty optional from Run means success; a failing
  // command would carry a value.
  ASSERT_EQ(runner.Run("setvar ShellNote -guid 7235C51C-0C80-4CAB-87AC-3B084A6304B1 -bs =01", out), std::nullopt);
  EXPECT_EQ(runner.Completions("dmpstore ", "Sh"), Words{"ShellNote"});
  // A disconnect takes the VLAN driver's child away: its number is no longer offered.
  ASSERT_EQ(runner.Run("disconnect 4", out), std::nullopt) << out.str();
  // Disconnecting handle 4 destroys h23, the child under the first controller. The second
  // controller's child h24 stays, which shows that the completion follows the live handle database
  // and not a numeric range.
  EXPECT_EQ(runner.Completions("dh ", "2"), (Words{"2", "20", "21", "22", "24"}));
}

// The pre-memory phase runs the resume module's image as the resume does: on the platform's PEI
// core with its MM and PCD PPIs, the processor as reset leaves it (interrupts off), and the trap
// armed on the image, so that its reads of the interrupt flag see that processor's and its
// configuration brackets leave the flag off.
TEST_F(MachineRunTest, ThePreMemoryBootRunsTheImageUnderTheArmedTrap) {
  zema::BootedPlatform machine({.firmware = kFirmware, .variables = variables});
  ASSERT_TRUE(machine.Boot());
  // Guards the index on the next line, and the first record has to be the resume module: its
  // pre-memory entry comes before the drivers'.
  ASSERT_FALSE(machine.Images().empty());
  EXPECT_EQ(machine.Images()[0].Result(), "S3ResumeEntry -> EFI_SUCCESS");
  const zema::BootedPlatform::PreMemoryEnd& pre = machine.PreMemory();
  EXPECT_FALSE(pre.interruptsEnabled);
  // An empty list of breaches would also be the result of a trap that was never armed. The count
  // of trapped instructions on the next line rules that out, so the two checks are worth something
  // only together.
  EXPECT_EQ(pre.breaches, std::vector<std::string>{});
  EXPECT_GT(pre.trappedInstructions, 0u);
  // Compared in order: the memory access, communication and PCD PPIs come first, and the resume
  // PPI that the image's own entry installs comes last. Its presence shows that the entry did its
  // work and did not just return success.
  EXPECT_EQ(pre.ppis, (std::vector<std::string>{
                          zema::GuidText(EFI_PEI_MM_ACCESS_PPI_GUID), zema::GuidText(EFI_PEI_MM_COMMUNICATION_PPI_GUID),
                          zema::GuidText(PCD_SERVICE_PPI_GUID), zema::GuidText(EFI_PEI_S3_RESUME2_PPI_GUID)}));
}

// The resolution chosen in the settings form, saved, then seen through the store and, after
// the reboot, through the PCD tokens that the platform settings driver sets from it.
TEST_F(MachineRunTest, ChosenResolutionIsStoredAndAppliedAfterReset) {
  zema::BootedPlatform machine({.firmware = kFirmware, .variables = variables});
  ASSERT_TRUE(machine.Boot());
  {
    // The inner block ends the browser before the script below resets the machine, so no browser
    // made on the first boot's handle and form databases is left when the second boot starts.
    zema::BrowserCore browser(machine.GetMachine(), machine.Hii());
    ASSERT_EQ(browser.OpenFormSet(kPlatformFormSet), EFI_SUCCESS) << browser.LastError();
    // Questions are picked by their prompt text, so a reworded prompt in the form fails here with
    // the browser's own error.
    ASSERT_EQ(browser.Select(u"Change Preferred Resolution for Next Boot"), EFI_SUCCESS) << browser.LastError();
    ASSERT_EQ(browser.SetValue(5), EFI_SUCCESS) << browser.LastError();  // the sixth mode: 1920x1080
    ASSERT_EQ(browser.Submit(), EFI_SUCCESS) << browser.LastError();
    browser.Exit();
  }
  std::ostringstream out;
  std::ostringstream err;
  // The order of the script carries the test: a dump before the reset, the reset, the tokens as
  // the new boot set them, and a second dump. All of it lands in one string, which the checks
  // below search.
  ASSERT_EQ(zema::RunBatch(machine, "dmpstore; reset; pcd; dmpstore", out, err), 0) << err.str();
  const std::string text = out.str();
  // 1920 and 1080 as two little-endian words.
  const std::string stored =
      "PlatformConfig  7235C51C-0C80-4CAB-87AC-3B084A6304B1  NV+BS+RT  8 bytes\n  0000: 80 07 00 00 38 04 00 00";
  // Finds the variable in the first dump. 1920 is 0x780 and 1080 is 0x438, which give the bytes 80
  // 07 00 00 and 38 04 00 00.
  const std::size_t first = text.find(stored);
  ASSERT_NE(first, std::string::npos) << text;
  // Searching again from one past the first hit needs a second copy of the same text, and only the
  // dump after the reset can supply it. Without the offset the search would find the first dump
  // again and prove nothing.
  EXPECT_NE(text.find(stored, first + 1), std::string::npos) << "the reboot lost the variable:\n" << text;
  EXPECT_NE(text.find("VideoHorizontalResolution  UINT32  size 4  value 1920"), std::string::npos) << text;
  EXPECT_NE(text.find("VideoVerticalResolution  UINT32  size 4  value 1080"), std::string::npos) << text;
  // Starts as 0 on a fresh machine, so 1 shows that the stored choice was applied and that the two
  // sizes above are not defaults.
  EXPECT_NE(text.find("VideoResolutionSet  BOOLEAN  size 1  value 1"), std::string::npos) << text;
  // One for the first boot and one for the reset in the script.
  EXPECT_EQ(machine.BootCount(), 2u);
}

// The file keeps the variables from one run of the machine to the next; --reset-nv drops them.
TEST_F(MachineRunTest, VariablesLastAcrossRunsUntilResetNv) {
  {
    // The block destroys this machine before the next run opens the same file, so what that run
    // shows has come from the file and not from memory.
    zema::BootedPlatform machine({.firmware = kFirmware, .variables = variables});
    ASSERT_TRUE(machine.Boot());
    // The four bytes all differ, so a wrong byte order would show: stored low byte first, the
    // value dumps as 78 56 34 12.
    const std::uint32_t data = 0x12345678;
    // The UEFI prototypes take pointers to non-const data even for input, hence the casts around
    // the name, the GUID and the value.
    ASSERT_EQ(machine.GetMachine().RuntimeServices()->SetVariable(
                  const_cast<CHAR16*>(u"KeptValue"), const_cast<EFI_GUID*>(&kPlatformFormSet),
                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof data,
                  const_cast<std::uint32_t*>(&data)),
              EFI_SUCCESS);
  }
  const RunResult kept = Batch("dmpstore");
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(kept.out.find("KeptValue  7235C51C-0C80-4CAB-87AC-3B084A6304B1  NV+BS  4 bytes\n  0000: 78 56 34 12"),
            std::string::npos)
      << kept.out;
  // Uses the same file as the run before, which still showed the variable, so the empty dump is
  // the effect of --reset-nv alone.
  const RunResult cleared = Main({"--reset-nv", "--batch", "dmpstore"});
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_NE(cleared.out.find("0 variables"), std::string::npos) << cleared.out;
}

// Without a file, a reboot still keeps the non-volatile variables (and only those).
TEST_F(MachineRunTest, ResetWithoutFileKeepsOnlyNonVolatileVariables) {
  // No path is given, so the variables that outlast the reset have to be carried over in memory.
  zema::BootedPlatform machine({.firmware = kFirmware, .variables = std::nullopt});
  ASSERT_TRUE(machine.Boot());
  const std::uint8_t data = 7;
  EFI_RUNTIME_SERVICES* rt = machine.GetMachine().RuntimeServices();
  // Both variables have the same vendor, size and data. Their attributes are the one thing besides
  // the name that differs, so these must decide which of them survives.
  auto set = [&](const char16_t* name, UINT32 attributes) {
    return rt->SetVariable(const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(&kPlatformFormSet), attributes, 1,
                           const_cast<std::uint8_t*>(&data));
  };
  ASSERT_EQ(set(u"Stays", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_SUCCESS);
  ASSERT_EQ(set(u"Goes", EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_SUCCESS);
  ASSERT_TRUE(machine.Reset());
  // The checks ask for the machine again after the reset and do not use rt, which was taken from
  // the boot before. Find gives a null pointer for a variable that does not exist.
  EXPECT_NE(machine.GetMachine().Variables().Find(u"Stays", kPlatformFormSet), nullptr);
  EXPECT_EQ(machine.GetMachine().Variables().Find(u"Goes", kPlatformFormSet), nullptr);
}

TEST_F(MachineRunTest, BatchFileTakesLinesAndComments) {
  const fs::path script = folder / "script.txt";
  // Covers a line that is all comment, a plain command, and a comment after a semicolon, which
  // must not count as an empty or unknown command. The temporary stream closes here, so the file
  // is complete before the run reads it.
  std::ofstream(script) << "# the loaded images\nimages\nhelp; # and the list\n";
  const RunResult run = Main({"--batch-file", script.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // The echo and the first line of the command's output are matched as one text, which shows that
  // the comment line before it was neither echoed nor run in between.
  EXPECT_NE(run.out.find("> images\ns3_resume_module.efi"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("> help\n  images"), std::string::npos) << run.out;
}

// Errors: what the user reads, the exit status, and that nothing crashes.
TEST_F(MachineRunTest, UnknownCommandRunsNothing) {
  // The first command is valid and would work. That its echo is missing shows that the whole
  // script is checked before the first command starts, so a typing error at the end cannot leave a
  // script half done.
  const RunResult run = Batch("images; frobnicate now");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("line 1: unknown command \"frobnicate\"; nothing was run"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("dmpstore"), std::string::npos) << "the command list is shown:\n" << run.err;
  EXPECT_EQ(run.out.find("> images"), std::string::npos) << run.out;
}

TEST_F(MachineRunTest, UnknownKeyNameFailsTheSetupCommand) {
  // Key names are arguments that the setup command judges itself while it runs. The result is
  // therefore status 1 with the command named, not the status 2 of a script refused up front.
  const RunResult run = Batch("setup Down Sideways Enter");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("command \"setup Down Sideways Enter\" (line 1) failed: key \"Sideways\""), std::string::npos)
      << run.err;
}

// A command line the runner cannot use is a usage error, status 2, naming what is wrong; --help
// is a success.
TEST_F(MachineRunTest, CommandLineErrorsAreUsageErrors) {
  // Each case needs at least one argument, since the first one labels a failure. The expected text
  // is looked for in both streams together, so a case does not say whether usage goes to standard
  // output or standard error.
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* says;
  } kCases[] = {
      {{"--bogus"}, 2, "--bogus"},
      {{"--watchdog", "soon"}, 2, "--watchdog"},
      {{"--batch", "images", "--batch-file", "x"}, 2, "excludes"},
      {{"--help"}, 0, "--watchdog"},
  };
  for (const auto& c : kCases) {
    const RunResult run = Main(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments[0];
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
  }
  // Without the required folder.
  EXPECT_EQ(RunMachine({"--batch", "images"}).status, 2);
}

// `forms` opens each formset, which runs its driver's callbacks; `forms --passive` only reads the
// registered lists. Each says which it is.
TEST_F(MachineRunTest, FormsSaysItsModeAndThePassiveOneCallsNoDriver) {
  // The trace is switched on first so that a callback would leave a line behind; the absence of
  // "Callback(" can then be read as no driver having been called.
  const RunResult passive = Batch("trace on Callback; forms --passive");
  ASSERT_EQ(passive.status, 0) << passive.err;
  EXPECT_NE(passive.out.find("(passive: the registered package lists as they stand; no driver is called"),
            std::string::npos)
      << passive.out;
  EXPECT_NE(passive.out.find("formset \"ZEMA Platform Configuration\""), std::string::npos) << passive.out;
  EXPECT_EQ(passive.out.find("Callback("), std::string::npos) << passive.out;
  // Questions print as a prompt, " = " and the value, as in one-of "..." = 640x480. Reading values
  // takes the driver, so the passive listing must not hold one.
  EXPECT_EQ(passive.out.find(" = "), std::string::npos) << "a value was shown\n" << passive.out;

  // Also the control for the passive run: the same trace and the same searches do find callbacks
  // and values here, so their absence above is not down to a wrong search text.
  const RunResult active = Batch("trace on Callback; forms");
  ASSERT_EQ(active.status, 0) << active.err;
  EXPECT_NE(active.out.find("(active: each formset opened in the browser"), std::string::npos) << active.out;
  EXPECT_NE(active.out.find("Callback("), std::string::npos) << active.out;
  EXPECT_NE(active.out.find(" = "), std::string::npos) << active.out;

  const RunResult wrong = Batch("forms --quiet");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("expected \"forms\" or \"forms --passive\""), std::string::npos) << wrong.err;
}

TEST_F(MachineRunTest, ArgumentsToACommandWithoutAreRefused) {
  // Refused with status 2, like an unknown command, while a bad option to a command that takes
  // arguments, such as dh -x, fails with 1 when that command runs.
  const RunResult run = Batch("drivers PlatformConfig");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("drivers takes no arguments (got \"PlatformConfig\")"), std::string::npos) << run.err;
}

TEST_F(MachineRunTest, MissingImageIsNamedAndTheRestBoots) {
  const fs::path firmware = FirmwareWith("vlan_config_driver.efi", std::nullopt);
  const RunResult run = Main({"--batch", "images"}, firmware);
  // The images command itself succeeds; the missing image is what makes the run end with 1. A
  // script can rely on the status to notice an incomplete boot even though its commands ran.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find((firmware / "vlan_config_driver.efi").string() + " not loaded: cannot open"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("vlan_config_driver.efi        not loaded: cannot open"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("health_manager_driver.efi     ImageEntry -> EFI_SUCCESS"), std::string::npos) << run.out;
}

// What stands in an image's place, made in the firmware folder copy, and what the run must say.
struct WrongPlace {
  // Also becomes the test's name, so it is limited to letters, digits and underscores.
  const char* label;
  const char* file;                                 // the place
  // Called after the link to the real image has been left out, so it finds the place empty and can
  // create a folder, link or file there without touching the build's own images.
  std::function<void(const fs::path& place)> make;  // what is put there
  // Matched against the table that images prints, so it includes the file name padded to that
  // table's first column.
  const char* says;
};

// GoogleTest finds this through the argument's namespace and prints the label for a parameter,
// where it would otherwise dump the struct's bytes.
void PrintTo(const WrongPlace& c, std::ostream* os) { *os << c.label; }

// A copy of a firmware image marked as an application (the optional header's subsystem field).
void CopyAsApplication(const char* from, const fs::path& to) {
  zema::test::Bytes bytes = zema::test::ReadFirmware(from);
  // The two-byte subsystem field lies 68 bytes into the optional header; 10 is an EFI application
  // and 11 a boot-service driver. Nothing else changes, so a refusal can only be about the kind of
  // image and not about its code.
  zema::test::Put<std::uint16_t>(bytes, zema::test::PeLayout::Of(bytes).optional + 68, 10);
  std::ofstream(to, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The first three cases are refused for what the place is before its content counts. Opening a
// FIFO with no writer would wait and /dev/zero has no end, so a loader that simply read them would
// hang the boot. The last three load as proper images and are refused before their entry is
// called: "not started" in place of "not loaded".
const WrongPlace kWrongPlaces[] = {
    {"Folder", "pcd_driver.efi", [](const fs::path& p) { fs::create_directories(p); },
     "pcd_driver.efi                not loaded: is a folder, not a regular file"},
    {"Fifo", "vlan_config_driver.efi", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     "vlan_config_driver.efi        not loaded: is a FIFO, not a regular file"},
    {"EndlessDevice", "health_manager_driver.efi", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
     "health_manager_driver.efi     not loaded: is a character device, not a regular file"},
    {"Application", "platform_settings_driver.efi",
     [](const fs::path& p) { CopyAsApplication("platform_settings_driver.efi", p); },
     "platform_settings_driver.efi  ImageEntry not started: is an EFI application (subsystem 10); its place takes a "
     "boot-service driver (subsystem 11)"},
    {"PeimAsDriver", "health_manager_driver.efi",
     [](const fs::path& p) { fs::copy_file(kFirmware / "s3_resume_module.efi", p); },
     "health_manager_driver.efi     ImageEntry not started: holds the code of s3_resume_module.efi"},
    {"DriverAsPeim", "s3_resume_module.efi",
     [](const fs::path& p) { fs::copy_file(kFirmware / "vlan_config_driver.efi", p); },
     "s3_resume_module.efi          S3ResumeEntry not started: holds the code of vlan_config_driver.efi"},
};

class WrongPlaceTest : public MachineRunTest, public ::testing::WithParamInterface<WrongPlace> {};

TEST_P(WrongPlaceTest, IsRefusedWithWhatItIsAndTheRestBoots) {
  const WrongPlace& c = GetParam();
  // Leaves the place free, as making a folder, FIFO, link or copy there would fail on an existing
  // link.
  const fs::path firmware = FirmwareWith(c.file, std::nullopt);
  c.make(firmware / c.file);
  const RunResult run = Main({"--batch", "images"}, firmware);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
  EXPECT_NE(run.err.find((firmware / c.file).string()), std::string::npos) << run.err;
  // Every other image still starts.
  for (const char* other : {"pcd_driver.efi", "vlan_config_driver.efi", "health_manager_driver.efi"}) {
    // The string_view makes this a comparison of the text; two plain char pointers would be
    // compared by address.
    if (std::string_view(other) == c.file) continue;
    // Rebuilds the table's row: the name filled up with spaces to 30 columns, so pcd_driver.efi
    // with 14 characters gets 16. A name added to the loop must not be longer than 30, or the
    // unsigned subtraction wraps round.
    EXPECT_NE(
        run.out.find(std::string(other) + std::string(30 - std::strlen(other), ' ') + "ImageEntry -> EFI_SUCCESS"),
        std::string::npos)
        << other << "\n"
        << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Places, WrongPlaceTest, ::testing::ValuesIn(kWrongPlaces),
                         [](const auto& info) { return std::string(info.param.label); });

// Two images in each other's places: each is told by its debug copy, neither is started.
TEST_F(MachineRunTest, SwappedImagesAreNamedAndNotStarted) {
  const fs::path firmware = FirmwareWith("pcd_driver.efi", std::nullopt);
  // Removes the link, not the image behind it. Both places must be free before the copies, since
  // copy_file refuses a destination that exists.
  fs::remove(firmware / "vlan_config_driver.efi");
  fs::copy_file(kFirmware / "vlan_config_driver.efi", firmware / "pcd_driver.efi");
  fs::copy_file(kFirmware / "pcd_driver.efi", firmware / "vlan_config_driver.efi");
  // Both files are intact drivers of the right kind, so neither format nor subsystem can tell them
  // apart; the answer has to name the image whose code was found in each place.
  const RunResult run = Main({"--batch", "images"}, firmware);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("pcd_driver.efi                ImageEntry not started: holds the code of "
                         "vlan_config_driver.efi"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("vlan_config_driver.efi        ImageEntry not started: holds the code of pcd_driver.efi"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("health_manager_driver.efi     ImageEntry -> EFI_SUCCESS"), std::string::npos) << run.out;
}

TEST_F(MachineRunTest, CorruptImageIsNamedWithTheReason) {
  // Has the two-byte signature of a DOS header and then ends, so it gets past a check of the first
  // bytes and fails on the headers that should follow.
  const fs::path firmware = FirmwareWith("health_manager_driver.efi", std::string("MZ but nothing more"));
  // No script is passed, so the texts checked below are what the start prints by itself.
  const RunResult run = Main({}, firmware);
  EXPECT_EQ(run.status, 1);
  const std::string expected = (firmware / "health_manager_driver.efi").string() + " not loaded: ";
  const std::size_t at = run.err.find(expected);
  ASSERT_NE(at, std::string::npos) << run.err;
  // Wants at least one character between "not loaded: " and the end of the line. With no reason
  // the line break would sit exactly at the compared position, and the strict comparison fails.
  EXPECT_GT(run.err.find('\n', at), at + expected.size()) << "no reason given:\n" << run.err;
  EXPECT_EQ(run.err.find("health_manager_driver: health_manager_driver:"), std::string::npos) << "named twice:\n"
                                                                                              << run.err;
  // Five places less the corrupt one: the boot went on to the others.
  EXPECT_NE(run.out.find("4 images loaded"), std::string::npos) << run.out;
}

TEST_F(MachineRunTest, FailingCommandIsNamedWithItsReason) {
  // Without the PCD driver there is no PCD service to walk.
  const RunResult run = Main({"--batch", "images; pcd; dh"}, FirmwareWith("pcd_driver.efi", std::nullopt));
  // The missing driver alone already gives status 1, so this does not show that the command
  // failed. The named reason and the missing echo of dh below do.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("command \"pcd\" (line 1) failed: the PCD service is not installed"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find("> dh"), std::string::npos) << "the script goes on after a failure:\n" << run.out;
}

TEST_F(MachineRunTest, CorruptStoreFileIsKeptAndTheWayOutNamed) {
  // The right format and version, cut off inside the list: a file that is recognised as a store
  // but cannot be read to its end.
  const std::string corrupt = "{\"format\": \"zema-variables\", \"version\": 1, \"variables\": [";
  std::ofstream(variables, std::ios::binary) << corrupt;
  const RunResult run = Batch("dmpstore");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(variables.string()), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("--reset-nv"), std::string::npos) << run.err;
  // The script does not start on an empty store in place of the unreadable one; the user has to
  // choose --reset-nv.
  EXPECT_EQ(run.out.find("> dmpstore"), std::string::npos) << run.out;
  std::ifstream in(variables, std::ios::binary);
  // Byte for byte the same as written. If the run had saved its own empty store on the way out,
  // the variables a user might still rescue from the file would be gone.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), corrupt);
}

TEST_F(MachineRunTest, MissingBatchFileIsNamed) {
  // Status 1 and not 2, as the command line itself is in order and it is the file that cannot be
  // read.
  const RunResult run = Main({"--batch-file", (folder / "absent.txt").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot read batch file"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("absent.txt"), std::string::npos) << run.err;
}

}  // namespace

// The trace follows the script: on with a filter, off again; a bad mode fails the command.
TEST_F(MachineRunTest, TraceCommandTracesTheFilteredCallsUntilOff) {
  // Each reset boots all images again, and the boot is what makes the calls to trace: the first
  // one runs with the filter on, the second with the trace off.
  const RunResult run = Batch("trace on pcd_driver; reset; trace off; reset");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t on = run.out.find("> trace on pcd_driver");
  const std::size_t off = run.out.find("> trace off");
  // The positions are asserted before use because substr throws when it is given npos as its
  // start.
  ASSERT_NE(on, std::string::npos);
  ASSERT_NE(off, std::string::npos);
  // Cuts out the part between the two echoes, so that the checks on the filter see the first reset
  // and not the second one.
  const std::string traced = run.out.substr(on, off - on);
  EXPECT_NE(traced.find("pcd_driver                 HandleProtocol(Handle=h"), std::string::npos) << traced;
  EXPECT_NE(traced.find("InstallMultipleProtocolInterfaces("), std::string::npos) << traced;
  // The two spaces belong to the trace's padded caller column. They keep the search from hitting
  // the image's name where it appears in other text, such as vlan_config_driver.efi.
  EXPECT_EQ(traced.find("vlan_config_driver  "), std::string::npos) << "the filter lets another image through";
  EXPECT_EQ(run.out.substr(off).find("HandleProtocol("), std::string::npos) << "traced after trace off";

  const RunResult bad = Batch("trace sideways");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("expected \"trace on [FILTER]\" or \"trace off\""), std::string::npos) << bad.err;
}

// A filter naming no image and no traced service would trace nothing: it is refused, on the
// command line before anything boots and by the batch command, with the names there are.
TEST_F(MachineRunTest, AnUnknownTraceFilterIsRefusedWithTheNamesThatExist) {
  // HandleProtocol is a valid item and is not listed in the message, while the other two are.
  // Images are known to the trace by name without the .efi, so the file name counts as unknown.
  const RunResult line = Main({"--trace=vlan_config_driver.efi,HandleProtocol,Nope", "--batch", "images"});
  EXPECT_EQ(line.status, 2) << line.err;
  EXPECT_NE(line.err.find("zema: --trace: unknown trace filter items 'vlan_config_driver.efi', 'Nope'; images: "
                          "s3_resume_module pcd_driver platform_settings_driver vlan_config_driver "
                          "health_manager_driver host; services: "),
            std::string::npos)
      << line.err;
  EXPECT_NE(line.err.find(" ConfigAccess.Callback "), std::string::npos) << line.err;
  EXPECT_EQ(line.out.find("> images"), std::string::npos) << "nothing ran\n" << line.out;

  // One unknown item refuses the whole filter: pcd_driver is valid, yet no line of it may be
  // traced.
  const RunResult script = Batch("trace on pcd_driver,Nope; images");
  EXPECT_NE(script.status, 0);
  EXPECT_NE(script.err.find("unknown trace filter item 'Nope'; images: s3_resume_module"), std::string::npos)
      << script.err;
  EXPECT_EQ(script.out.find("pcd_driver                 "), std::string::npos) << "the trace stayed off\n"
                                                                               << script.out;

  // An image, a service, a member and the platform's own name are all names the trace knows.
  const RunResult known = Main({"--trace=s3_resume_module,GetVariable,Callback,Pcd.Get32Keyed,host", "--batch",
                                "trace on health_manager_driver,ConfigAccess.ExtractConfig,Repair; trace off"});
  EXPECT_EQ(known.status, 0) << known.err;
}

// The debug copies boot like the shipped images; a trace file names the calls of the boot.
TEST_F(MachineRunTest, DebugImagesBootAndTraceFileRecordsTheBoot) {
  const fs::path traceFile = folder / "trace.txt";
  // The shipped health manager is corrupt here: only its debug copy can start.
  const RunResult run =
      Main({"--debug-images", "--trace-file", traceFile.string(), "--trace=SignalEvent", "--batch", "images"},
           FirmwareWith("health_manager_driver.efi", std::string("MZ but nothing more")));
  // Status 0 is itself evidence that the debug copy was started, because a corrupt image in that
  // place makes an ordinary run end with 1.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("health_manager_driver.efi     ImageEntry -> EFI_SUCCESS"), std::string::npos) << run.out;
  std::ifstream in(traceFile);
  const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The filter names a service and no image, so calls from any image pass as long as they are to
  // SignalEvent; pcd_driver's is one made during the boot.
  EXPECT_NE(trace.find("pcd_driver                 SignalEvent(Event=ev"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("AllocatePool("), std::string::npos) << "the filter lets other services through";

  // The parent folders do not exist, and opening a file for writing does not create them, so this
  // fails whatever rights the user running the test has.
  const RunResult unwritable =
      Main({"--trace-file", (folder / "no" / "such" / "dir" / "t.txt").string(), "--batch", "images"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("cannot write the trace to"), std::string::npos) << unwritable.err;
}

// The front page offers the platform's setup formsets: the settings, a VLAN formset per
// controller and the health manager once; a driver's own form is reached through the manager.
TEST_F(MachineRunTest, FrontPageOffersThePlatformSetupFormSets) {
  const RunResult run = Batch("setup");
  ASSERT_EQ(run.status, 0) << run.err;
  // Counts by stepping one character past each hit. Exact counts are needed because a plain search
  // would miss a formset that is offered twice.
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = run.out.find(text); at != std::string::npos; at = run.out.find(text, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("ZEMA Platform Configuration"), 1u) << run.out;
  // One for each of the two network controllers, whose formsets share this title text.
  EXPECT_EQ(count("VLAN Configuration"), 2u) << run.out;
  EXPECT_EQ(count("Driver Health Manager"), 1u) << run.out;
  // The Boot Media driver has a form of its own, which must not show up as an entry here beside
  // the health manager that leads to it.
  EXPECT_EQ(count("Boot Media Driver Setup"), 0u) << run.out;
}

// The runner's own calls into an image are traced too: the `pcd` walk reads each token through
// the real pcd_driver's members.
TEST_F(MachineRunTest, TraceShowsTheRunnersCallsIntoTheImage) {
  const RunResult run = Batch("trace on Get32,GetNextTokenSpace; pcd; trace off");
  ASSERT_EQ(run.status, 0) << run.err;
  // "into" marks a call the runner makes to the image; calls made by an image start with the
  // image's name alone. Token 40 is the horizontal resolution, and 800 is its value on a machine
  // with no stored choice.
  EXPECT_NE(run.out.find("into pcd_driver            Pcd.Get32(TokenNumber=40) -> 800"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("into pcd_driver            Pcd.GetNextTokenSpace() -> EFI_SUCCESS {Guid="), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Pcd.Get8("), std::string::npos) << "the filter lets another member through";
}

// The one list of stubs, in the program that links the whole platform: a service added to it,
// or one made real, shows here.
TEST(NotEmulatedTest, TheServicesAnsweredUnsupportedAreTheListedOnes) {
  // Needs no booted machine, so this is a plain test without the fixture.
  std::vector<std::string_view> listed = zema::NotEmulatedServices();
  // Sorted so that the order in which services are listed does not matter. The expected names must
  // stay in the same byte order, with a new one put in its sorted place.
  std::sort(listed.begin(), listed.end());
  const std::vector<std::string_view> expected = {"AllocatePages",
                                                  "ConvertPointer",
                                                  "ExitBootServices",
                                                  "FindKeyboardLayouts",
                                                  "FirmwareVolume2.GetInfo",
                                                  "FirmwareVolume2.GetVolumeAttributes",
                                                  "FirmwareVolume2.ReadFile",
                                                  "FirmwareVolume2.SetInfo",
                                                  "FirmwareVolume2.SetVolumeAttributes",
                                                  "FirmwareVolume2.WriteFile",
                                                  "FreePages",
                                                  "GetKeyboardLayout",
                                                  "GetMemoryMap",
                                                  "GetTime",
                                                  "GetWakeupTime",
                                                  "ManagedNetwork.Cancel",
                                                  "ManagedNetwork.Configure",
                                                  "ManagedNetwork.Groups",
                                                  "ManagedNetwork.McastIpToMac",
                                                  "ManagedNetwork.Poll",
                                                  "ManagedNetwork.Receive",
                                                  "ManagedNetwork.Transmit",
                                                  "QueryCapsuleCapabilities",
                                                  "RegisterPackageNotify",
                                                  "SetKeyboardLayout",
                                                  "SetTime",
                                                  "SetVirtualAddressMap",
                                                  "SetWakeupTime",
                                                  "SetWatchdogTimer",
                                                  "SimpleNetwork.GetStatus",
                                                  "SimpleNetwork.Initialize",
                                                  "SimpleNetwork.MCastIpToMac",
                                                  "SimpleNetwork.NvData",
                                                  "SimpleNetwork.Receive",
                                                  "SimpleNetwork.ReceiveFilters",
                                                  "SimpleNetwork.Reset",
                                                  "SimpleNetwork.Shutdown",
                                                  "SimpleNetwork.Start",
                                                  "SimpleNetwork.StationAddress",
                                                  "SimpleNetwork.Statistics",
                                                  "SimpleNetwork.Stop",
                                                  "SimpleNetwork.Transmit",
                                                  "UnregisterPackageNotify",
                                                  "UpdateCapsule"};
  // Whole lists are compared, so a service that is added, removed or listed twice fails the test.
  // Making a service real means taking its name out of the list above as well.
  EXPECT_EQ(listed, expected);
}
