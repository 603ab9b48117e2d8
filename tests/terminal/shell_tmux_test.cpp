// The machine's shell as a person uses it, in a tmux pane: names completed with Tab, a line of
// the history recalled and edited, a controller disconnected and connected again, the setup
// browser opened from the prompt and left back to it; the history kept for the next run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/terminal/tmux_pane.h"

namespace {

namespace fs = std::filesystem;

class ShellTmuxTest : public zema::testing::TmuxTest {
 protected:
  void SetUp() override {
    TmuxTest::SetUp();
    state_ = fs::path(::testing::TempDir()) / ("zema-shell-" + std::to_string(getpid()));
    fs::remove_all(state_);
    fs::create_directories(state_);
  }
  void TearDown() override {
    TmuxTest::TearDown();
    fs::remove_all(state_);
  }
  void StartShell(const std::string& mode = " --shell") {
    Start("env XDG_STATE_HOME=" + state_.string() + " " + ZEMA_MACHINE + " --firmware " + ZEMA_FIRMWARE_DIR + " --nv " +
          (state_ / "variables.json").string() + " --reset-nv" + mode);
  }
  // The browser's front page, its first formset selected.
  bool FrontPageShown() { return WaitFor("Front Page") && WaitFor("> ZEMA Platform Configuration"); }
  // The shell runs a command: `mode` names the booted machine's mode.
  bool ShellRunsCommands() {
    Send("mode Enter");
    return WaitFor("current: mode 1 (800x600) of 6");
  }

  fs::path state_;
};

TEST_F(ShellTmuxTest, CompletionHistoryConnectRoundTripAndSetup) {
  StartShell();
  ASSERT_TRUE(WaitFor("zema>")) << Screen();

  // A command name completed: "dis" becomes "disconnect" (the pane drops trailing blanks).
  Send("dis Tab");
  ASSERT_TRUE(WaitFor("zema> disconnect")) << Screen();
  Send("4 Enter");
  ASSERT_TRUE(WaitFor("disconnect h4 (network controller 1): EFI_SUCCESS")) << Screen();
  Send("devtree Enter");
  ASSERT_TRUE(WaitFor("h4 (network controller 1)  PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)\n")) << Screen();

  // The line recalled from the history and edited into its opposite: the driver is back.
  Send("Up Up C-a C-d C-d C-d Enter");
  ASSERT_TRUE(WaitFor("connect h4 (network controller 1): EFI_SUCCESS")) << Screen();
  Send("C-l devtree Enter");
  // (The pane is 100 columns wide: the line goes on in the next row.)
  ASSERT_TRUE(
      WaitFor("h4 (network controller 1)  PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)  [VLAN Configuration"))
      << Screen();

  // Handle numbers offered after a command that takes a handle.
  Send("C-l openinfo Space 1 Tab Tab");
  ASSERT_TRUE(WaitFor("10  11  12")) << Screen();
  Send("C-u");

  // A variable name completed from the store.
  Send("'setvar ShellNote -guid 7235C51C-0C80-4CAB-87AC-3B084A6304B1 -nv -bs =4869' Enter");
  ASSERT_TRUE(WaitFor("2 bytes: EFI_SUCCESS")) << Screen();
  Send("C-l dmpstore Space Shell Tab Enter");
  ASSERT_TRUE(WaitFor("ShellNote  7235C51C-0C80-4CAB-87AC-3B084A6304B1  NV+BS  2 bytes")) << Screen();

  // The browser from the prompt, and back to the prompt, which still runs commands.
  Send("C-l setup Enter");
  ASSERT_TRUE(FrontPageShown()) << Screen();
  Send("Escape");
  ASSERT_TRUE(WaitFor("zema> setup\nzema>")) << Screen();
  ASSERT_TRUE(ShellRunsCommands()) << Screen();
  EXPECT_EQ(Screen().find("Front Page"), std::string::npos) << "the browser's screen stayed\n" << Screen();

  // A mistyped command is named, with the way to the list.
  Send("frobnicate Enter");
  ASSERT_TRUE(WaitFor("zema: frobnicate: unknown command \"frobnicate\"; \"help\" lists the commands")) << Screen();

  Send("exit Enter");
  ASSERT_TRUE(WaitFor("exit=0")) << Screen();

  // The next run's prompt has this run's lines: the last but one is the mistyped command.
  Stop();
  StartShell();
  ASSERT_TRUE(WaitFor("zema>")) << Screen();
  Send("Up Up");
  EXPECT_TRUE(WaitFor("zema> frobnicate")) << Screen();
  Send("C-u exit Enter");
  EXPECT_TRUE(WaitFor("exit=0")) << Screen();
}

// The front page offers the shell, as a boot manager does; leaving it returns to the browser.
TEST_F(ShellTmuxTest, TheBrowserFrontPageOpensTheShellAndComesBack) {
  StartShell("");
  ASSERT_TRUE(WaitFor("S Shell")) << Screen();
  Send("s");
  ASSERT_TRUE(WaitFor("zema>")) << Screen();
  ASSERT_TRUE(ShellRunsCommands()) << Screen();
  Send("exit Enter");
  ASSERT_TRUE(FrontPageShown()) << Screen();
  Send("Escape");
  EXPECT_TRUE(WaitFor("exit=0")) << Screen();
}

}  // namespace
