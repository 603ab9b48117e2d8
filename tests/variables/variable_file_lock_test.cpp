// One run at a time on a variable file: the lock beside it, who holds it, and what a holder
// clears away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "emulator/core/variable_file_lock.h"
#include "tests/common/scratch_folder.h"

namespace zema::test {
namespace {

namespace fs = std::filesystem;

// Takes the lock as a local object in each test and then checks what a rival attempt, or the
// folder's contents, shows while it is held. TryLock plays the rival and turns a refusal into
// text. Release comes from leaving scope, so the braces and the lifetime of the holder decide what
// a test proves.
class VariableFileLockTest : public ::testing::Test {
 protected:
  // What taking the lock on `file` says: nothing when it was taken (and let go again).
  static std::optional<std::string> TryLock(const fs::path& file) {
    // Another exception escapes and fails the test, so it cannot pass for a held lock.
    try {
      VariableFileLock lock(file);
      return std::nullopt;
    } catch (const VariableFileBusy& e) {
      return std::string(e.what());
    }
  }

  zema::testing::ScratchFolder folder_{"zema-lock"};
  // Built from folder_, so it must stay declared after it.
  fs::path file_ = folder_ / "variables.json";
};

TEST_F(VariableFileLockTest, SecondHolderIsRefusedNamingFileAndProcessUntilTheFirstLetsGo) {
  {
    VariableFileLock first(file_);
    const std::optional<std::string> refused = TryLock(file_);
    ASSERT_TRUE(refused.has_value());
    EXPECT_THAT(*refused, ::testing::HasSubstr(file_.string()));
    EXPECT_THAT(*refused, ::testing::HasSubstr("process " + std::to_string(::getpid())));
  }
  EXPECT_EQ(TryLock(file_), std::nullopt);
}

// Another process, as a second run is: refused while this one holds the lock.
TEST_F(VariableFileLockTest, AnotherProcessIsRefused) {
  VariableFileLock held(file_);
  // The child inherits the held lock object, yet its own attempt must still be refused.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Leaving by _exit skips the destructors of the inherited lock and folder, which the parent
  // still uses.
  if (child == 0) {
    const std::optional<std::string> refused = TryLock(file_);
    const bool named = refused && refused->find("process " + std::to_string(::getppid())) != std::string::npos;
    ::_exit(named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child took the lock, or named no holder";
}

TEST_F(VariableFileLockTest, TwoNamesOfOneFileMeetAtOneLock) {
  // The link is relative and its target does not exist yet, so the lock must follow a dangling
  // link.
  fs::create_symlink(file_.filename(), folder_ / "link.json");
  VariableFileLock held(folder_ / "link.json");
  EXPECT_NE(TryLock(file_), std::nullopt);
}

TEST_F(VariableFileLockTest, HolderClearsTemporaryFilesOfCrashedWritesOnly) {
  for (const char* name : {"variables.json.tmp", "variables.json.tmp.a1B2c3", "other.json.tmp.a1B2c3"}) {
    std::ofstream(folder_ / name) << "half";
  }
  std::ofstream(folder_ / "victim") << "kept";
  // The name matches the temporary pattern, but a link must survive, and so must its target.
  fs::create_symlink(folder_ / "victim", folder_ / "variables.json.tmp.linked");
  VariableFileLock held(file_);
  EXPECT_FALSE(fs::exists(folder_ / "variables.json.tmp"));
  EXPECT_FALSE(fs::exists(folder_ / "variables.json.tmp.a1B2c3"));
  EXPECT_TRUE(fs::exists(folder_ / "other.json.tmp.a1B2c3"));
  EXPECT_TRUE(fs::is_symlink(folder_ / "variables.json.tmp.linked"));
  EXPECT_TRUE(fs::exists(folder_ / "victim"));
}

TEST_F(VariableFileLockTest, FolderThatCannotHoldTheLockIsAnError) {
  // A regular file stands where the parent folder should be, so no lock file can be created.
  std::ofstream(folder_ / "plain") << "a file, not a folder";
  EXPECT_THROW(VariableFileLock(folder_ / "plain" / "variables.json"), VariableFileError);
}

}  // namespace
}  // namespace zema::test
