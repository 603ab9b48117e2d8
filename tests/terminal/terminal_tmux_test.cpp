// The terminal front-end as a person uses it: the demo machine's browser runs in a detached
// tmux session; keys go in with send-keys and the screen comes back with capture-pane.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/terminal/tmux_pane.h"

namespace {

using zema::testing::Output;

class TerminalTmuxTest : public zema::testing::TmuxTest {
 protected:
  // Moves from the top of the front page down until `title` is the selected line.
  bool SelectOnFrontPage(const std::string& title) {
    Send("Up Up Up Up Up Up");
    for (int i = 0; i < 10; ++i) {
      if (WaitFor("> " + title, 4)) return true;
      Send("Down");
    }
    return WaitFor("> " + title);
  }
};

TEST_F(TerminalTmuxTest, AResolutionIsChosenSavedAndTheBrowserLeft) {
  Start(ZEMA_TERMINAL_DEMO);
  ASSERT_TRUE(WaitFor("Front Page")) << Screen();
  EXPECT_TRUE(WaitFor("> ZEMA Platform Configuration")) << Screen();
  EXPECT_TRUE(WaitFor("  VLAN Configuration")) << Screen();
  Send("Enter");
  ASSERT_TRUE(WaitFor("ZEMA Settings")) << Screen();
  Send("Down");
  ASSERT_TRUE(WaitFor("> Change Preferred Resolution")) << Screen();
  Send("Enter");
  ASSERT_TRUE(WaitFor("|>640x480")) << Screen();
  Send("Down Enter");
  ASSERT_TRUE(WaitFor("<800x600>")) << Screen();
  Send("F10");
  ASSERT_TRUE(WaitFor("Save changes and exit? Y/N")) << Screen();
  Send("y");
  ASSERT_TRUE(WaitFor("Changes saved.")) << Screen();
  ASSERT_TRUE(WaitFor("Front Page")) << Screen();
  Send("Enter Down + Escape");
  ASSERT_TRUE(WaitFor("Save changes? Y/N")) << Screen();
  Send("n");
  ASSERT_TRUE(WaitFor("Front Page")) << Screen();
  // The VLAN form refuses an ID out of range with a message a key closes.
  Send("Down Enter Enter 5 0 0 0 Enter");
  ASSERT_TRUE(WaitFor("Value 5000 is outside 0 to 4094.")) << Screen();
  Send("x");
  ASSERT_TRUE(WaitFor("Range: 0 to 4094")) << Screen();
  EXPECT_EQ(Screen().find("Press any key"), std::string::npos) << Screen();
  Send("Escape Escape Escape");
  EXPECT_TRUE(WaitFor("exit=0")) << Screen();
}

// The walk of a new user on the machine booted from the real images: the front page offers
// the form drivers' formsets; a VLAN is added on the first controller and a resolution chosen
// and saved; after leaving, the batch commands of a new run (a reboot) with the same variable
// file show the stored choice and the PCD tokens the settings driver set from it.
// The browser takes the terminal's size: at each size the help, the hints and the number editor
// are on screen; a resize lays it out again, and a terminal too small says what it needs.
TEST_F(TerminalTmuxTest, TheBrowserIsLaidOutForTheTerminalsSizeAndItsResizes) {
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{40, 12}, Size{80, 24}, Size{132, 43}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    Start(ZEMA_TERMINAL_DEMO, size.width, size.height);
    ASSERT_TRUE(WaitFor("Front Page")) << Screen();
    EXPECT_TRUE(WaitFor("Up/Down Move  Enter Open  S Shell")) << Screen();
    EXPECT_TRUE(WaitFor("Change various ZEMA")) << "the formset's help\n" << Screen();
    // The rule spans the terminal: the whole width is used.
    EXPECT_TRUE(WaitFor("\n" + std::string(static_cast<std::size_t>(size.width), '-') + "\n")) << Screen();
    Send("Down Enter Enter");
    ASSERT_TRUE(WaitFor(">   VLAN ID")) << Screen();
    EXPECT_TRUE(WaitFor("F10 Save  Esc Exit")) << Screen();
    Send("4");
    EXPECT_TRUE(WaitFor("| From 0 to 4094 |")) << "the number editor on screen\n" << Screen();
    EXPECT_TRUE(WaitFor("| [4_]")) << Screen();
    Resize(30, 10);
    EXPECT_TRUE(WaitFor("Terminal too small")) << Screen();
    EXPECT_TRUE(WaitFor("(need 40x12)")) << Screen();
    Resize(size.width, size.height);
    EXPECT_TRUE(WaitFor("| [4_]")) << "what was shown comes back\n" << Screen();
    Send("2 Enter");
    EXPECT_TRUE(WaitFor("[42]")) << Screen();
    Send("Escape");
    ASSERT_TRUE(WaitFor("> Enter Configuration Menu")) << Screen();
    Send("Escape");
    ASSERT_TRUE(WaitFor("Save changes? Y/N")) << Screen();
    Send("N");
    ASSERT_TRUE(WaitFor("Up/Down Move  Enter Open  S Shell")) << Screen();
    Send("Escape");
    EXPECT_TRUE(WaitFor("exit=0")) << Screen();
    TearDown();
    session_.clear();
  }
}

TEST_F(TerminalTmuxTest, AVlanAndAResolutionAreSetAndTheNextRunShowsThem) {
  const std::filesystem::path variables =
      std::filesystem::path(::testing::TempDir()) / ("zema-terminal-" + std::to_string(getpid()) + ".json");
  const std::string machine =
      std::string(ZEMA_MACHINE) + " --firmware " + ZEMA_FIRMWARE_DIR + " --nv " + variables.string();
  // The columns this test reads are those of an 80-column screen.
  Start(machine + " --reset-nv", 80, 25);
  ASSERT_TRUE(WaitFor("Front Page")) << Screen();
  ASSERT_TRUE(WaitFor("  VLAN Configuration (MAC:525400123457)")) << Screen();
  const std::string front = Screen();
  auto count = [&front](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = front.find(text); at != std::string::npos; at = front.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("  VLAN Configuration (MAC:"), 2u) << "one per network controller, told apart\n" << front;
  EXPECT_EQ(count("  Driver Health Manager "), 1u) << front;
  EXPECT_EQ(count(" ZEMA Platform Configuration "), 1u) << front;

  ASSERT_TRUE(SelectOnFrontPage("VLAN Configuration (MAC:525400123456)")) << Screen();
  Send("Enter Enter");
  ASSERT_TRUE(WaitFor(">   VLAN ID ")) << Screen();
  EXPECT_TRUE(WaitFor("0-9/Enter Type")) << "the hint names the digits\n" << Screen();
  Send("1 0 0 Enter Down 3 Enter Down");
  ASSERT_TRUE(WaitFor("> Add VLAN")) << Screen();
  Send("Enter");
  ASSERT_TRUE(WaitFor("    VLAN ID: 100, Priority:3 ")) << Screen();
  Send("Escape Escape");
  ASSERT_TRUE(WaitFor("Up/Down Move  Enter Open")) << Screen();

  ASSERT_TRUE(SelectOnFrontPage("ZEMA Platform Configuration")) << Screen();
  Send("Enter Down");
  ASSERT_TRUE(WaitFor("> Change Preferred Resolution for Next Boot <640x480>")) << Screen();
  Send("Enter End Enter");
  ASSERT_TRUE(WaitFor("<1920x1080>")) << Screen();
  Send("F10");
  ASSERT_TRUE(WaitFor("Save changes and exit? Y/N")) << Screen();
  Send("y");
  ASSERT_TRUE(WaitFor("Changes saved.")) << Screen();
  ASSERT_TRUE(WaitFor("Up/Down Move  Enter Open")) << Screen();
  Send("Escape");
  ASSERT_TRUE(WaitFor("exit=0")) << Screen();
  EXPECT_NE(JoinedScreen().find("setup browser left; the variables are kept in " + variables.string().substr(0, 40)),
            std::string::npos)
      << "the way out says where the settings went\n"
      << Screen();

  const std::string stored = Output(machine + " --batch dmpstore 2>&1");
  const std::string tokens = Output(machine + " --batch pcd 2>&1");
  std::filesystem::remove(variables);
  // 1920 and 1080 as two little-endian 32-bit numbers.
  EXPECT_NE(stored.find("PlatformConfig  7235C51C-0C80-4CAB-87AC-3B084A6304B1  NV+BS+RT  8 bytes\n"
                        "  0000: 80 07 00 00 38 04 00 00"),
            std::string::npos)
      << stored;
  EXPECT_NE(tokens.find("40       (default space)  ZemaPlatform.VideoHorizontalResolution  UINT32  size 4  value 1920"),
            std::string::npos)
      << tokens;
  EXPECT_NE(tokens.find("41       (default space)  ZemaPlatform.VideoVerticalResolution  UINT32  size 4  value 1080"),
            std::string::npos)
      << tokens;
}

}  // namespace

namespace {

// A trace asked for while the browser owns the terminal goes to a file, so the screen stays the
// browser's; leaving names the file, which holds the boot's calls in call order.
TEST_F(TerminalTmuxTest, TraceOfAnInteractiveRunGoesToAFileNamedAtExit) {
  const std::filesystem::path state =
      std::filesystem::path(::testing::TempDir()) / ("zema-trace-" + std::to_string(getpid()));
  std::filesystem::remove_all(state);
  Start("env XDG_STATE_HOME=" + state.string() + " " + ZEMA_MACHINE + " --firmware " + ZEMA_FIRMWARE_DIR +
        " --reset-nv --trace LocateProtocol");
  ASSERT_TRUE(WaitFor("Front Page")) << Screen();
  EXPECT_EQ(Screen().find("LocateProtocol("), std::string::npos) << "the trace wrote over the browser\n" << Screen();
  Send("Escape");
  const std::filesystem::path trace = state / "zema" / "trace.txt";
  ASSERT_TRUE(WaitFor("the trace is in " + trace.string())) << Screen();
  EXPECT_TRUE(WaitFor("exit=0")) << Screen();
  std::ifstream in(trace);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("LocateProtocol(Protocol="), std::string::npos) << text;
  std::filesystem::remove_all(state);
}

// Under gdb a breakpoint's stop writes gdb's prompt over the browser; when the program goes on,
// the browser draws its whole screen again.
TEST_F(TerminalTmuxTest, TheBrowserIsDrawnAgainWhenTheProgramGoesOnAfterABreakpoint) {
  if (std::system("command -v gdb >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb is not installed";
  const std::filesystem::path variables =
      std::filesystem::path(::testing::TempDir()) / ("zema-terminal-gdb-" + std::to_string(getpid()) + ".json");
  // LeakSanitizer cannot run under ptrace: the sanitizer build's runner leaves it off.
  Start(std::string("ASAN_OPTIONS=detect_leaks=0 gdb -q -nx -x ") + ZEMA_SOURCE_DIR +
            "/tools/gdb/zema_images.py -ex \"break ExtractConfig\" -ex run" + " --args " + ZEMA_MACHINE +
            " --firmware " + ZEMA_FIRMWARE_DIR + " --debug-images --watchdog 0 --reset-nv" + " --nv " +
            variables.string(),
        80, 25);
  ASSERT_TRUE(WaitFor("Front Page", 400)) << Screen();
  ASSERT_TRUE(WaitFor("> ZEMA Platform Configuration")) << Screen();
  Send("Enter");
  ASSERT_TRUE(WaitFor("Breakpoint 1", 200)) << Screen();
  ASSERT_TRUE(WaitFor("(gdb)")) << Screen();
  Send("delete Enter continue Enter");
  ASSERT_TRUE(WaitFor("ZEMA Settings")) << Screen();
  for (int i = 0; i < 20 && Screen().find("(gdb)") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string screen = Screen();
  EXPECT_EQ(screen.find("(gdb)"), std::string::npos) << "gdb's text is drawn over\n" << screen;
  EXPECT_EQ(screen.find("Breakpoint 1"), std::string::npos) << screen;
  EXPECT_EQ(screen.rfind("                          ZEMA Platform Configuration\n", 0), 0u) << screen;
  EXPECT_NE(screen.find("\n--------------------------------------------------------------------------------\n"),
            std::string::npos)
      << screen;
  Send("Escape");
  ASSERT_TRUE(WaitFor("Up/Down Move  Enter Open  S Shell")) << Screen();
  Send("Escape");
  EXPECT_TRUE(WaitFor("exited normally", 200)) << Screen();
  std::filesystem::remove(variables);
  std::filesystem::remove(variables.string() + ".lock");
}

}  // namespace
