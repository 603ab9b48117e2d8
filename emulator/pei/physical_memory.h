// Fixed physical addresses of the pre-memory platform, mapped at the same addresses in the test
// process so that module code reaches them with plain pointers.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// A part of the memory that ordinary code reaches only while the chipset decodes it (SMRAM while
// open). Closed, its pages are not accessible: an access faults, is logged with the instruction
// and address, and is carried out as the chipset does it (a read sees all-ones, a write is
// dropped) by stepping that one instruction over a page of all-ones that is put back afterwards.
// The handler goes on top of those in place (the instruction trap's): build it after the trap.
// One at a time per process.
class GuardedRange {
 public:
  struct Access {
    std::uint64_t code;     // the instruction
    std::uint64_t address;  // the first address it touched
    bool write;
    std::uint64_t count;    // accesses by this instruction, of this kind
  };

  // Page-aligned; starts closed.
  GuardedRange(std::uint64_t base, std::uint64_t size);
  ~GuardedRange();  // leaves the range accessible and the handlers as they were
  GuardedRange(const GuardedRange&) = delete;
  GuardedRange& operator=(const GuardedRange&) = delete;

  void SetOpen(bool open);
  bool IsOpen() const { return open_; }
  bool Contains(std::uint64_t address) const { return address >= base_ && address - base_ < size_; }
  std::uint64_t Base() const { return base_; }
  std::uint64_t Size() const { return size_; }
  // Accesses made while closed, by instruction and kind, in the order first seen.
  std::vector<Access> ClosedAccesses() const;

  // Code that runs in SMM reaches the range whatever its state, for the scope's life; a null
  // range is no range to bypass.
  class Bypass {
   public:
    explicit Bypass(GuardedRange* range);
    ~Bypass();
    Bypass(const Bypass&) = delete;
    Bypass& operator=(const Bypass&) = delete;

   private:
    GuardedRange* range_;
  };

 private:
  static void OnSignal(int signal, siginfo_t* info, void* context);
  bool TakeClosedAccess(const siginfo_t* info, void* context);
  void Protect();

  std::uint64_t base_;
  std::uint64_t size_;
  bool open_ = false;
  int bypass_ = 0;
};

}  // namespace zema
