// Whole-file reads of outside files (images, databases, package lists, variable stores): only a
// regular file, only up to a size given before a byte is read, so a folder, a FIFO or a device
// in a file's place is refused instead of hanging or reading without end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zema {

// A file descriptor closed on every path out of its scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The file's bytes, or nothing with `error` set to why (without the path: callers name it).
std::optional<std::vector<std::uint8_t>> ReadRegularFile(const std::filesystem::path& path, std::uintmax_t maxSize,
                                                         std::string* error);

}  // namespace zema
