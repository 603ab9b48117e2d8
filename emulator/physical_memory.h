// Fixed physical addresses of the pre-memory platform, mapped at the same addresses in the test
// process so that module code reaches them with plain pointers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zema {

class PhysicalMemory {
 public:
  static constexpr std::uint64_t kDefaultBase = 0x800000;
  static constexpr std::uint64_t kDefaultSize = 0x1000000;  // 8 MB to 24 MB

  // Maps [base, base + size) zero-filled; throws std::runtime_error naming the range when any
  // part of it is already taken in this process.
  // A range that is not accessible is device memory: reserved so that every access faults (and
  // reaches the instruction trap) instead of meeting whatever else the process maps there.
  explicit PhysicalMemory(std::uint64_t base = kDefaultBase, std::uint64_t size = kDefaultSize, bool accessible = true);
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  // A run that ended by a jump left its frames on stacks in this memory; the address sanitizer's
  // marks of those frames are cleared so that later plain accesses are not taken for overruns.
  void ForgetStackFrames();

  std::uint64_t Base() const { return base_; }
  std::uint64_t Size() const { return size_; }

 private:
  std::uint64_t base_;
  std::uint64_t size_;
};

}  // namespace zema
