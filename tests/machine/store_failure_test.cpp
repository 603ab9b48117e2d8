// What a run does when its variable file cannot take a change (a full disk, a read-only mount, a
// parent that is not a folder), and when another run holds the file: the cause is shown, the
// batch fails, and the file keeps what it held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "emulator/core/variable_file_lock.h"
#include "tests/common/scratch_folder.h"
#include "tests/machine/run_machine.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFirmware = ZEMA_FIRMWARE_DIR;
const fs::path kMachine = ZEMA_MACHINE;

// A store the run starts from, with one variable of its own.
constexpr const char* kSeed =
    R"({"format": "zema-variables", "version": 1, "variables": [)"
    R"({"name": "004B006500700074", "guid": "3C1A5E2B-7D44-4F0E-9A61-2B8E0C5D17A3", "attributes": 3, "data": "2A"}]})";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Action {
  const char* name;
  const char* script;
};
constexpr Action kVlanAdd = {"VlanAdd", "setup Down Down Enter Enter Text:100 Enter Down Text:3 Enter Down Enter"};
constexpr Action kResolutionSave = {"ResolutionSave", "setup Enter Down Plus F10 Y"};

enum class Trouble { FullDisk, ReadOnly, BadParent };

struct Case {
  Action action;
  Trouble trouble;
  const char* cause;  // the system's own words for it
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.action.name << " / " << c.cause; }

class StoreFailureTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kFirmware / "pcd_driver.efi")) << kFirmware << " has no images: build them";
    fs::create_directories(folder_ / "mount");
  }

  // Runs the machine on a store in trouble, in a mount namespace of its own (a small tmpfs for
  // the full disk, remounted read-only for the other), and returns its exit status; its streams
  // and the file it left are in the folder.
  int Run(const Case& c) {
    const fs::path script = folder_ / "run.sh";
    std::ofstream(script) << R"SH(set -u
dir="$ZT_DIR/mount"
nv="$dir/variables.json"
case "$ZT_TROUBLE" in
  full|ro)
    mount -t tmpfs -o size=256k tmpfs "$dir" || exit 90
    printf '%s' "$ZT_SEED" > "$nv"
    if [ "$ZT_TROUBLE" = full ]; then dd if=/dev/zero of="$dir/filler" bs=4096 2>/dev/null; fi
    if [ "$ZT_TROUBLE" = ro ]; then mount -o remount,ro "$dir" || exit 90; fi ;;
  parent)
    printf 'a file' > "$dir/plain"; nv="$dir/plain/variables.json" ;;
esac
"$ZT_MACHINE" --firmware "$ZT_FIRMWARE" --nv "$nv" --batch "$ZT_SCRIPT" >"$ZT_DIR/out" 2>"$ZT_DIR/err"
status=$?
cat "$nv" > "$ZT_DIR/after" 2>/dev/null
exit $status
)SH";
    const char* trouble = c.trouble == Trouble::FullDisk ? "full" : c.trouble == Trouble::ReadOnly ? "ro" : "parent";
    ::setenv("ZT_DIR", folder_.Path().c_str(), 1);
    ::setenv("ZT_TROUBLE", trouble, 1);
    ::setenv("ZT_SEED", kSeed, 1);
    ::setenv("ZT_MACHINE", kMachine.c_str(), 1);
    ::setenv("ZT_FIRMWARE", kFirmware.c_str(), 1);
    ::setenv("ZT_SCRIPT", c.action.script, 1);
    const int status = std::system(("unshare -rm sh " + script.string()).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  zema::testing::ScratchFolder folder_{"zema-store-failure"};
};

TEST_P(StoreFailureTest, CauseIsShownBatchFailsAndFileKeepsWhatItHeld) {
  const Case& c = GetParam();
  const int status = Run(c);
  if (status == 90 || std::system("unshare -rm true 2>/dev/null") != 0) {
    GTEST_SKIP() << "this machine lets no test make a mount namespace";
  }
  const std::string out = ReadText(folder_ / "out");
  const std::string err = ReadText(folder_ / "err");
  EXPECT_EQ(status, 1) << err;
  EXPECT_THAT(err, testing::HasSubstr("failed: a change was not kept: the variable file could not be written"));
  EXPECT_THAT(err, testing::HasSubstr(c.cause));
  // The browser's message box says it too, in the screen the command printed (its lines joined).
  std::string box;
  for (char c : out) {
    if (c == '|' || c == '\n') c = ' ';
    if (c != ' ' || box.empty() || box.back() != ' ') box += c;
  }
  EXPECT_THAT(box, testing::HasSubstr("the variable file could not be written")) << out;
  if (c.trouble != Trouble::BadParent) EXPECT_EQ(ReadText(folder_ / "after"), kSeed);
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  static const char* const kTroubles[] = {"FullDisk", "ReadOnly", "BadParent"};
  return std::string(info.param.action.name) + kTroubles[static_cast<int>(info.param.trouble)];
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreFailureTest,
                         testing::Values(Case{kVlanAdd, Trouble::FullDisk, "No space left on device"},
                                         Case{kVlanAdd, Trouble::ReadOnly, "Read-only file system"},
                                         Case{kVlanAdd, Trouble::BadParent, "Not a directory"},
                                         Case{kResolutionSave, Trouble::FullDisk, "No space left on device"},
                                         Case{kResolutionSave, Trouble::ReadOnly, "Read-only file system"},
                                         Case{kResolutionSave, Trouble::BadParent, "Not a directory"}),
                         CaseName);

// A second run on a file another run holds is refused at start and changes nothing.
TEST(StoreLockTest, SecondRunOnAHeldFileIsRefusedAndTheFileLeftAsItWas) {
  const zema::testing::ScratchFolder folder("zema-store-lock");
  const fs::path file = folder / "variables.json";
  std::ofstream(file) << kSeed;
  {
    zema::VariableFileLock other(file);  // the first run
    const zema::testing::RunResult second = zema::testing::RunMachine(
        {"--firmware", kFirmware.string(), "--nv", file.string(), "--reset-nv", "--batch", kResolutionSave.script});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err, testing::HasSubstr(file.string() + " is in use by process " + std::to_string(::getpid())));
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(ReadText(file), kSeed);
  }
  const zema::testing::RunResult after =
      zema::testing::RunMachine({"--firmware", kFirmware.string(), "--nv", file.string(), "--batch", "dmpstore"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(after.out, testing::HasSubstr("Kept"));
}

}  // namespace
