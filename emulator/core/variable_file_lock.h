// One run at a time on a variable file: two runs writing one store would each replace the file
// with their own view and lose the other's changes.
#pragma once

#include <filesystem>
#include <string>

#include "emulator/base/file_read.h"
#include "emulator/core/variable_store.h"

namespace zema {

// Another run holds the file; what() names the file and that run's process.
class VariableFileBusy : public VariableFileError {
 public:
  using VariableFileError::VariableFileError;
};

// An exclusive advisory lock on FILE.lock beside the variable file (the file itself is replaced
// at every write, so it cannot carry the lock), held from construction to destruction, with the
// holder's process id inside for the message of a run that is refused. Links are resolved first,
// so two names of one file meet at one lock.
class VariableFileLock {
 public:
  // Throws VariableFileBusy when another holder has it, VariableFileError when the lock file
  // cannot be made or locked. Holding it, removes temporary files that crashed runs left.
  explicit VariableFileLock(const std::filesystem::path& file);
  VariableFileLock(const VariableFileLock&) = delete;
  VariableFileLock& operator=(const VariableFileLock&) = delete;

  const std::filesystem::path& LockFile() const { return lockFile_; }

 private:
  std::filesystem::path lockFile_;
  FileDescriptor fd_{-1};
};

}  // namespace zema
