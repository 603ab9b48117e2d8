// One read-write page followed by an inaccessible page: units placed at the very end of the first
// page make any read past them fault, which is how the tests show that a routine keeps to its bound.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <span>
#include <stdexcept>

namespace zema::test {

class GuardedPage {
 public:
  GuardedPage() : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* mapping = mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
      throw std::runtime_error("GuardedPage: mmap failed");
    }
    base_ = static_cast<std::byte*>(mapping);
    if (mprotect(base_ + size_, size_, PROT_NONE) != 0) {
      munmap(base_, 2 * size_);
      throw std::runtime_error("GuardedPage: mprotect failed");
    }
  }
  ~GuardedPage() { munmap(base_, 2 * size_); }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  // Copies the units so that the last one ends the accessible page; no terminator follows.
  template <typename T>
  T* PlaceAtEnd(std::span<const T> units) {
    std::byte* at = base_ + size_ - units.size_bytes();
    std::memcpy(at, units.data(), units.size_bytes());
    return reinterpret_cast<T*>(at);
  }

 private:
  std::size_t size_;
  std::byte* base_ = nullptr;
};

}  // namespace zema::test
