// Fixed-address mappings of the emulated physical memory.
#include "emulator/pei/physical_memory.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "emulator/base/signal_catch.h"
#include "emulator/base/text_format.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define ZEMA_ASAN_UNPOISON(base, size) __asan_unpoison_memory_region(base, size)
#endif
#endif
#ifndef ZEMA_ASAN_UNPOISON
// Without the sanitizer the macro still evaluates both arguments to void, so callers compile
// unchanged and get no unused-value warnings.
#define ZEMA_ASAN_UNPOISON(base, size) ((void)(base), (void)(size))
#endif

namespace zema {

PhysicalMemory::PhysicalMemory(std::uint64_t base, std::uint64_t size, bool accessible) : base_(base), size_(size) {
  void* const wanted = reinterpret_cast<void*>(base);
  // MAP_FIXED_NOREPLACE makes the call fail where something is already mapped, whereas plain
  // MAP_FIXED would silently replace it.
  void* const mapped = mmap(wanted, size, accessible ? PROT_READ | PROT_WRITE : PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (mapped == MAP_FAILED || mapped != wanted) {
    // Saved first, because munmap and the formatting below may overwrite errno.
    const int error = errno;
    // An old kernel treats the flag as a hint and maps elsewhere: that is taken too.
    if (mapped != MAP_FAILED) {
      munmap(mapped, size);
    }
    // The printed end is inclusive: the default base 0x800000 and size 0x1000000 give
    // 0x800000-0x17fffff.
    throw std::runtime_error(Format("zema: physical memory 0x%llx-0x%llx cannot be mapped at its address: %s",
                                    static_cast<unsigned long long>(base),
                                    static_cast<unsigned long long>(base + size - 1),
                                    mapped == MAP_FAILED ? std::strerror(error) : "the range is taken"));
  }
  if (accessible) {
    ForgetStackFrames();
  }
}

PhysicalMemory::~PhysicalMemory() { munmap(reinterpret_cast<void*>(base_), size_); }

void PhysicalMemory::ForgetStackFrames() { ForgetStackFrames(base_, size_); }

void PhysicalMemory::ForgetStackFrames(std::uint64_t stack, std::uint64_t size) {
  ZEMA_ASAN_UNPOISON(reinterpret_cast<void*>(stack), size);
}

namespace {

constexpr std::uint64_t kPage = 0x1000;
constexpr greg_t kTrapFlag = 0x100;
constexpr greg_t kWriteFault = 2;  // page-fault error code: the access was a write
// Pages one instruction may touch at once (a straddling access, a string move).
constexpr std::size_t kMaxSteppedPages = 4;
constexpr std::size_t kMaxLogged = 64;

// Handler state: fixed storage, as the handler may not allocate.
GuardedRange* watched = nullptr;
struct sigaction previousSegv, previousTrap;
// The first steppedCount entries are pages opened for the instruction being stepped; savedPages
// holds the real contents of each under the same index.
std::uint64_t steppedPages[kMaxSteppedPages];
std::size_t steppedCount = 0;
alignas(kPage) std::uint8_t savedPages[kMaxSteppedPages][kPage];
GuardedRange::Access logged[kMaxLogged];
std::size_t loggedCount = 0;
MemoryCheckpoint* checkpointed = nullptr;
struct sigaction checkpointSegv;

// Byte moves the compiler cannot turn into library calls (the sanitizer's copies check shadow).
__attribute__((no_sanitize("address"))) void CopyPage(volatile std::uint8_t* to, const volatile std::uint8_t* from) {
  for (std::uint64_t n = 0; n < kPage; n++) to[n] = from[n];
}
__attribute__((no_sanitize("address"))) void FillPage(volatile std::uint8_t* to, std::uint8_t value) {
  for (std::uint64_t n = 0; n < kPage; n++) to[n] = value;
}

// Accesses merge by instruction and direction, so a loop reading many addresses fills one entry
// that keeps its first address and counts the rest. Once all kMaxLogged entries are in use, new
// pairs are dropped while known ones still count.
void Log(std::uint64_t code, std::uint64_t address, bool write) {
  for (std::size_t n = 0; n < loggedCount; n++) {
    if (logged[n].code == code && logged[n].write == write) {
      logged[n].count++;
      return;
    }
  }
  if (loggedCount < kMaxLogged) {
    logged[loggedCount++] = {code, address, write, 1};
  }
}

// The fault was not a closed access: it goes to the handler that was in place before.
void Chain(int signal, siginfo_t* info, void* context) {
  ChainSignal(signal == SIGSEGV ? previousSegv : previousTrap, signal, info, context, false);
}

}  // namespace

GuardedRange::GuardedRange(std::uint64_t base, std::uint64_t size) : base_(base), size_(size) {
  if (watched != nullptr || checkpointed != nullptr || base % kPage != 0 || size % kPage != 0 || size == 0) {
    std::fprintf(stderr, "zema: a guarded range must be page-aligned and alone (0x%llx, 0x%llx)\n",
                 static_cast<unsigned long long>(base), static_cast<unsigned long long>(size));
    std::abort();
  }
  watched = this;
  steppedCount = 0;
  loggedCount = 0;
  // Both handlers are in place before Protect closes the pages, so the first closed access already
  // finds them.
  CatchSignal(SIGSEGV, OnSignal, 0, &previousSegv);
  CatchSignal(SIGTRAP, OnSignal, 0, &previousTrap);
  Protect();
}

GuardedRange::~GuardedRange() {
  // Protect looks at open_, so setting it makes the pages accessible before the handlers that
  // could resolve a fault on them are removed.
  open_ = true;
  Protect();
  sigaction(SIGTRAP, &previousTrap, nullptr);
  sigaction(SIGSEGV, &previousSegv, nullptr);
  watched = nullptr;
}

void GuardedRange::SetOpen(bool open) {
  open_ = open;
  Protect();
}

void GuardedRange::Protect() {
  // bypass_ is a count, so nested scopes work: the pages close again only when the last Bypass has
  // ended and open_ is false.
  const int protection = open_ || bypass_ > 0 ? PROT_READ | PROT_WRITE : PROT_NONE;
  if (mprotect(reinterpret_cast<void*>(base_), size_, protection) != 0) {
    std::fprintf(stderr, "zema: the guarded range 0x%llx cannot change its protection: %s\n",
                 static_cast<unsigned long long>(base_), std::strerror(errno));
    std::abort();
  }
}

std::vector<GuardedRange::Access> GuardedRange::ClosedAccesses() const {
  // The log is shared static storage that the next GuardedRange constructor resets, so the caller
  // gets a copy.
  return std::vector<Access>(logged, logged + loggedCount);
}

GuardedRange::Bypass::Bypass(GuardedRange* range) : range_(range) {
  if (range_ != nullptr) {
    range_->bypass_++;
    range_->Protect();
  }
}

GuardedRange::Bypass::~Bypass() {
  if (range_ != nullptr) {
    range_->bypass_--;
    range_->Protect();
  }
}

// Decides whether a fault is an access to the closed range and, if so, prepares the page for one
// stepped instruction. True means the handler may return and the instruction is retried; false
// passes the fault on to the earlier handler. OnSignal finishes the work at the trap that follows.
bool GuardedRange::TakeClosedAccess(const siginfo_t* info, void* context) {
  greg_t* const regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const auto address = reinterpret_cast<std::uint64_t>(info->si_addr);
  const auto rip = static_cast<std::uint64_t>(regs[REG_RIP]);
  // A jump into the range is no data access: the trap's business (an emulated component).
  if (!Contains(address) || open_ || bypass_ > 0 || address == rip || steppedCount == kMaxSteppedPages) {
    return false;
  }
  // Rounds down to the page: address 0x1801234 gives 0x1801000.
  const std::uint64_t page = address & ~(kPage - 1);
  // A page already opened for this step should not fault again; claiming it twice would also save
  // the all-ones filling over the real contents.
  for (std::size_t n = 0; n < steppedCount; n++) {
    if (steppedPages[n] == page) {
      return false;
    }
  }
  auto* const bytes = reinterpret_cast<std::uint8_t*>(page);
  // The page must be opened before CopyPage can read it. Its neighbours stay closed, so an
  // instruction straddling two pages faults once more and adds the second page to the same step.
  if (mprotect(bytes, kPage, PROT_READ | PROT_WRITE) != 0) {
    return false;
  }
  CopyPage(savedPages[steppedCount], bytes);
  FillPage(bytes, 0xFF);
  steppedPages[steppedCount++] = page;
  Log(rip, address, (regs[REG_ERR] & kWriteFault) != 0);
  // The flag is set in the saved context, so it takes effect when the handler returns: the
  // faulting instruction runs again, now on the all-ones page, and SIGTRAP follows it.
  regs[REG_EFL] |= kTrapFlag;
  return true;
}

void GuardedRange::OnSignal(int signal, siginfo_t* info, void* context) {
  GuardedRange* const range = watched;
  if (range != nullptr && signal == SIGSEGV && range->TakeClosedAccess(info, context)) {
    return;
  }
  // TRAP_TRACE together with a nonzero steppedCount identifies the end of our own step;
  // breakpoints and other traps go on to the earlier handler.
  if (range != nullptr && signal == SIGTRAP && info->si_code == TRAP_TRACE && steppedCount > 0) {
    // The instruction has run on the all-ones pages: its writes are dropped with them.
    for (std::size_t n = 0; n < steppedCount; n++) {
      auto* const bytes = reinterpret_cast<std::uint8_t*>(steppedPages[n]);
      CopyPage(bytes, savedPages[n]);
      // Closing directly is right here, because a step only begins while the range is closed and
      // not bypassed.
      mprotect(bytes, kPage, PROT_NONE);
    }
    steppedCount = 0;
    // Left set, the flag would raise a trap after every following instruction.
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    return;
  }
  Chain(signal, info, context);
}

MemoryCheckpoint::MemoryCheckpoint(PhysicalMemory& memory) : base_(memory.Base()), size_(memory.Size()) {
  if (checkpointed != nullptr || watched != nullptr || base_ % kChunk != 0 || size_ % kChunk != 0) {
    std::fprintf(stderr,
                 "zema: a memory checkpoint must be alone, over no guarded range, of whole chunks (0x%llx, 0x%llx)\n",
                 static_cast<unsigned long long>(base_), static_cast<unsigned long long>(size_));
    std::abort();
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(base_);
  // The copy is taken before the write protection, and the vectors are sized here because
  // TakeWrite only fills them from within the signal handler.
  saved_.assign(bytes, bytes + size_);
  written_.assign(size_ / kChunk, 0);
  order_.assign(size_ / kChunk, 0);
  checkpointed = this;
  // A write to a stack in the memory faults where no signal frame fits.
  EnsureAltStack();
  CatchSignal(SIGSEGV, OnSignal, SA_ONSTACK, &checkpointSegv);
  if (mprotect(reinterpret_cast<void*>(base_), size_, PROT_READ) != 0) {
    std::fprintf(stderr, "zema: the memory cannot be write-protected: %s\n", std::strerror(errno));
    std::abort();
  }
}

MemoryCheckpoint::~MemoryCheckpoint() {
  // Writing is allowed again before the handler goes, as a write in between would otherwise reach
  // the earlier handler as a plain fault.
  mprotect(reinterpret_cast<void*>(base_), size_, PROT_READ | PROT_WRITE);
  sigaction(SIGSEGV, &checkpointSegv, nullptr);
  checkpointed = nullptr;
}

// Copies back and protects again only the chunks noted in order_. With 5, 2, 3 noted, sorting
// gives 2, 3, 5 and two runs: offset 0x20000 of size 0x20000, then offset 0x50000 of size 0x10000.
void MemoryCheckpoint::Revert() {
  // In address order, so that each run of neighbouring chunks is protected again in one call.
  std::sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(writtenCount_));
  for (std::size_t n = 0; n < writtenCount_;) {
    std::size_t end = n + 1;
    while (end < writtenCount_ && order_[end] == order_[end - 1] + 1) end++;
    const std::uint64_t offset = std::uint64_t{order_[n]} * kChunk;
    const std::uint64_t size = (end - n) * kChunk;
    void* const run = reinterpret_cast<void*>(base_ + offset);
    // Frames a run left there carry the sanitizer's marks, which the copy would take for overruns.
    ZEMA_ASAN_UNPOISON(run, size);
    // TakeWrite left these chunks writable, so the copy itself does not fault; protecting them
    // must come after it.
    std::memcpy(run, &saved_[offset], size);
    mprotect(run, size, PROT_READ);
    // Clears the flags, so that the next write to each chunk is noted again, and moves n to the
    // start of the next run.
    for (; n < end; n++) written_[order_[n]] = 0;
  }
  writtenCount_ = 0;
}

std::vector<std::uint64_t> MemoryCheckpoint::WrittenChunks() const {
  std::vector<std::uint64_t> chunks;
  for (std::size_t n = 0; n < writtenCount_; n++) chunks.push_back(base_ + std::uint64_t{order_[n]} * kChunk);
  return chunks;
}

// Turns the first write to a chunk into a note and opens that chunk. With base 0x800000, address
// 0x823456 lies 0x23456 in and gives index 2, so 0x820000 to 0x82ffff becomes writable.
bool MemoryCheckpoint::TakeWrite(std::uint64_t address) {
  if (address < base_ || address - base_ >= size_) {
    return false;
  }
  const std::size_t index = (address - base_) / kChunk;
  // A chunk already noted is writable, so a further fault there has another cause; accepting it
  // would retry the instruction forever.
  if (written_[index] != 0 ||
      mprotect(reinterpret_cast<void*>(base_ + index * kChunk), kChunk, PROT_READ | PROT_WRITE) != 0) {
    return false;
  }
  written_[index] = 1;
  // Each chunk enters once until Revert clears its flag, so writtenCount_ cannot pass the size of
  // order_.
  order_[writtenCount_++] = static_cast<std::uint32_t>(index);
  return true;
}

void MemoryCheckpoint::OnSignal(int signal, siginfo_t* info, void* context) {
  MemoryCheckpoint* const checkpoint = checkpointed;
  // SEGV_ACCERR means that the page is mapped but its protection forbids the access, which is how
  // a write to a protected chunk shows; an unmapped address is passed on.
  if (checkpoint != nullptr && info->si_code == SEGV_ACCERR &&
      checkpoint->TakeWrite(reinterpret_cast<std::uint64_t>(info->si_addr))) {
    return;
  }
  ChainSignal(checkpointSegv, signal, info, context, false);
}

}  // namespace zema
