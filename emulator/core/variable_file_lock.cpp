#include "emulator/core/variable_file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace zema {
namespace {

// The process id the holder wrote into the lock file, or what to say instead.
std::string Holder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid.empty() ? std::string("another run") : "process " + pid;
}

// Temporary files of writes that never reached their rename: with the lock held, no writer is left
// that could still be using one.
void RemoveStaleTemps(const std::filesystem::path& file) {
  const std::string prefix = file.filename().string() + ".tmp";
  std::error_code error;
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && entry.is_regular_file(error) && !entry.is_symlink(error)) {
      std::filesystem::remove(entry.path(), error);
    }
  }
}

}  // namespace

VariableFileLock::VariableFileLock(const std::filesystem::path& file) {
  const std::filesystem::path target = ResolveLinks(file);
  lockFile_ = target;
  lockFile_ += ".lock";
  fd_ = FileDescriptor(::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  const int fd = fd_.Get();
  if (fd < 0) {
    throw VariableFileError("variable file " + file.string() + ": cannot make its lock " + lockFile_.string() + ": " +
                            std::strerror(errno));
  }
  // An open-file-description lock: it conflicts within one process as well, and ends with the
  // descriptor, so a run that dies frees the file at once.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int error = errno;
    const std::string holder = Holder(fd);
    fd_ = FileDescriptor(-1);
    if (error == EAGAIN || error == EACCES) {
      throw VariableFileBusy("variable file " + file.string() + " is in use by " + holder + " (lock " +
                             lockFile_.string() + ")");
    }
    throw VariableFileError("variable file " + file.string() + ": cannot lock " + lockFile_.string() + ": " +
                            std::strerror(error));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Without the note the lock still holds; a refused run then names no process.
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, pid.data(), pid.size(), 0);
  RemoveStaleTemps(target);
}

}  // namespace zema
