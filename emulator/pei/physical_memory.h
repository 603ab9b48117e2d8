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
  // The whole memory, or the stack given (within it).
  void ForgetStackFrames();
  void ForgetStackFrames(std::uint64_t stack, std::uint64_t size);

  std::uint64_t Base() const { return base_; }
  std::uint64_t Size() const { return size_; }

 private:
  std::uint64_t base_;
  std::uint64_t size_;
};

// The bytes of a memory as they stand, to come back to without building it again (a fuzz target
// restores before each input): the memory is write-protected, the first write to each chunk since
// the last revert is taken from the fault (that chunk made writable and noted), and Revert copies
// back the noted chunks only. Reads cost nothing. One at a time per process, and not over a
// GuardedRange (whose protection changes would hide writes); the handler goes on top of those in
// place and hands every other fault on.
class MemoryCheckpoint {
 public:
  static constexpr std::uint64_t kChunk = 0x10000;

  // Page-aligned memory, a whole number of chunks.
  explicit MemoryCheckpoint(PhysicalMemory& memory);
  ~MemoryCheckpoint();  // leaves the memory writable as it stands and the handler as it was
  MemoryCheckpoint(const MemoryCheckpoint&) = delete;
  MemoryCheckpoint& operator=(const MemoryCheckpoint&) = delete;

  // Every byte back as it was when the checkpoint was taken.
  void Revert();
  // Chunks written since the checkpoint or the last revert, by their addresses.
  std::vector<std::uint64_t> WrittenChunks() const;

 private:
  static void OnSignal(int signal, siginfo_t* info, void* context);
  bool TakeWrite(std::uint64_t address);

  std::uint64_t base_;
  std::uint64_t size_;
  std::vector<std::uint8_t> saved_;
  // One flag per chunk, and the written ones' indexes in the order first written (sized for all
  // chunks up front: the handler does not allocate).
  std::vector<std::uint8_t> written_;
  std::vector<std::uint32_t> order_;
  std::size_t writtenCount_ = 0;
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
    std::uint64_t count;  // accesses by this instruction, of this kind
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
