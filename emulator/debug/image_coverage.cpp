// One-time breakpoints over an image's line rows, and the SIGTRAP handler that takes them.
#include "emulator/debug/image_coverage.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "emulator/base/file_read.h"
#include "emulator/base/signal_catch.h"
#include "emulator/core/fault_landing.h"
#include "emulator/loader/line_table.h"
#include "emulator/loader/pe_loader.h"

namespace zema {
namespace {

// Covers a mapped image by planting INT3 bytes at the addresses of its line rows and taking the
// SIGTRAPs they raise. Arm compares the image with its debug copy, collects the sites, publishes
// the coverage in a slot of live and only then writes the breakpoints, so that the handler can
// already resolve the first hit. OnTrap offers the trap address to the live coverages; Take puts
// the original byte back and marks the counter, and the instruction then runs again.
constexpr std::uint8_t kBreakpoint = 0xCC;  // INT3
constexpr std::uint32_t kScnExecute = 0x20000000, kScnRead = 0x40000000, kScnWrite = 0x80000000;

// The live coverages, read by the handler without a lock (arming happens outside any run).
constexpr std::size_t kMaxLive = 8;
std::atomic<ImageCoverage*> live[kMaxLive];
std::size_t liveCount = 0;
struct sigaction previousTrap;

// Turns PE section flags into mprotect flags: 0x60000000 gives PROT_READ | PROT_EXEC.
int ProtectionOf(std::uint32_t characteristics) {
  return ((characteristics & kScnRead) ? PROT_READ : 0) | ((characteristics & kScnWrite) ? PROT_WRITE : 0) |
         ((characteristics & kScnExecute) ? PROT_EXEC : 0);
}

// Writes one byte of code: its page writable (and not executable) only for the write.
bool WriteCodeByte(std::uintptr_t address, std::uint8_t byte, int protection) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // The page size is a power of two, so the mask rounds down to the page start: 0x5123 becomes
  // 0x5000 with 4096-byte pages.
  void* const start = reinterpret_cast<void*>(address & ~(page - 1));
  if (mprotect(start, page, PROT_READ | PROT_WRITE) != 0) return false;
  *reinterpret_cast<volatile std::uint8_t*>(address) = byte;
  return mprotect(start, page, protection) == 0;
}

void OnTrap(int signal, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  // An INT3 leaves RIP after itself; a single step is never a site's.
  const auto site = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]) - 1;
  if (info->si_code != TRAP_TRACE) {
    for (std::atomic<ImageCoverage*>& slot : live) {
      ImageCoverage* coverage = slot.load(std::memory_order_acquire);
      if (coverage != nullptr && coverage->Take(site)) {
        // RIP goes back by one byte, so the restored instruction runs whole from its first byte.
        uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(site);
        return;
      }
    }
  }
  // A breakpoint does not come again on return: a default action is taken now.
  ChainSignal(previousTrap, signal, info, context, true);
}

// The protection to put back after a write is that of the section holding the address; an address
// in no section, such as one in the headers, gets read and execute.
int CodeProtection(const PeImage& image, std::uintptr_t address) {
  const std::uintptr_t offset = address - reinterpret_cast<std::uintptr_t>(image.Base());
  for (const PeSection& section : image.Sections()) {
    // Testing the start first keeps the unsigned subtraction from wrapping. A section at 0x1000 of
    // size 0x200 takes offsets 0x1000 to 0x11FF.
    if (offset >= section.rva && offset - section.rva < section.virtualSize)
      return ProtectionOf(section.characteristics);
  }
  return PROT_READ | PROT_EXEC;
}

}  // namespace

std::unique_ptr<ImageCoverage> ImageCoverage::Arm(const PeImage& image, std::span<std::uint8_t> counters,
                                                  std::string* error) {
  const auto fail = [&](const std::string& why) -> std::unique_ptr<ImageCoverage> {
    *error = image.Name() + ": " + why;
    return nullptr;
  };
  // Take reduces the site index modulo the number of counters, which must therefore not be zero.
  if (counters.empty()) return fail("no counters to record the sites in");
  if (image.DebugCopy().empty()) return fail("no debug copy holding this image's code was found (build the images)");
  std::string why;
  const auto copy = ReadRegularFile(image.DebugCopy(), PeImage::kMaxFileSize, &why);
  if (!copy) return fail(image.DebugCopy().string() + ": " + why);
  // Bytes another patcher changed (or a rebuilt copy) would be saved as the code's.
  if (!image.SameCode(*copy)) return fail("the mapped code is not the debug copy's (patched, or the copy rebuilt)");
  const std::span<const std::uint8_t> lines = PeFileSection(*copy, ".debug_line");
  if (lines.empty()) return fail(image.DebugCopy().string() + " has no line table");
  const Result<std::vector<std::uint64_t>> read = LineRowAddresses(lines);
  if (!read) return fail(image.DebugCopy().string() + ": " + read.Message());
  const std::vector<std::uint64_t>& rows = *read;
  if (rows.empty()) return fail(image.DebugCopy().string() + ": the line table has no rows");

  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<ImageCoverage> coverage(new ImageCoverage(image, counters));
  const auto base = reinterpret_cast<std::uintptr_t>(image.Base());
  // The sites keep the order of the rows; Take's binary search and the page grouping in WriteSites
  // both need them ascending by address.
  for (const std::uint64_t linked : rows) {
    // Rows of routines the linker dropped lie outside the code.
    if (linked < image.PreferredBase()) continue;
    // Rows carry link-time addresses. With a preferred base of 0x140000000, row 0x140001010 is
    // offset 0x1010, wherever the image was mapped.
    const std::uint64_t offset = linked - image.PreferredBase();
    const bool code = std::any_of(image.Sections().begin(), image.Sections().end(), [&](const PeSection& s) {
      return (s.characteristics & kScnExecute) != 0 && offset >= s.rva && offset - s.rva < s.virtualSize;
    });
    const std::uintptr_t address = base + offset;
    // The byte is read only once the offset is known to lie in an executable section. An INT3 of
    // the image's own is no site, because putting it back would only trap again.
    if (!code || *reinterpret_cast<const std::uint8_t*>(address) == kBreakpoint) continue;
    coverage->sites_.push_back({address, *reinterpret_cast<const std::uint8_t*>(address), false});
  }
  if (coverage->sites_.empty()) return fail("no line row of the debug copy lies in the image's code");

  std::size_t slot = 0;
  while (slot < kMaxLive && live[slot].load(std::memory_order_relaxed) != nullptr) ++slot;
  if (slot == kMaxLive) return fail("too many images covered at once");
  if (liveCount++ == 0) {
    // The reporter first, so that a breakpoint reaches this handler before it.
    InstallImageFaultReporter();
    // The replaced action is kept in previousTrap, where OnTrap passes on the traps that no
    // coverage takes.
    CatchSignal(SIGTRAP, OnTrap, 0, &previousTrap);
  }
  // The release store pairs with the acquire load in OnTrap, so a handler that sees the pointer
  // also sees the finished sites_.
  live[slot].store(coverage.get(), std::memory_order_release);
  coverage->WriteSites(true);
  return coverage;
}

void ImageCoverage::WriteSites(bool armed) {
  // Page by page, each writable only while its sites are written.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // No increment here: the inner loop moves at past the sites of one page, which are neighbours
  // because sites_ is sorted.
  for (std::size_t at = 0; at < sites_.size();) {
    const std::uintptr_t start = sites_[at].address & ~(page - 1);
    mprotect(reinterpret_cast<void*>(start), page, PROT_READ | PROT_WRITE);
    for (; at < sites_.size() && (sites_[at].address & ~(page - 1)) == start; ++at) {
      Site& site = sites_[at];
      // A site already reached holds its original byte and stays as it is.
      if (!site.reached) *reinterpret_cast<std::uint8_t*>(site.address) = armed ? kBreakpoint : site.original;
    }
    mprotect(reinterpret_cast<void*>(start), page, CodeProtection(image_, start));
  }
}

ImageCoverage::~ImageCoverage() {
  // The bytes go back before the slot is emptied, since a breakpoint still in the code needs the
  // handler to find this coverage.
  WriteSites(false);
  for (std::atomic<ImageCoverage*>& slot : live) {
    if (slot.load(std::memory_order_relaxed) == this) slot.store(nullptr, std::memory_order_release);
  }
  if (--liveCount == 0) sigaction(SIGTRAP, &previousTrap, nullptr);
}

std::size_t ImageCoverage::Seen() const { return seen_; }

std::vector<std::uint32_t> ImageCoverage::SiteOffsets() const {
  std::vector<std::uint32_t> offsets;
  for (const Site& site : sites_) {
    // Entry n belongs to the counter that Take picks for index n.
    offsets.push_back(static_cast<std::uint32_t>(site.address - reinterpret_cast<std::uintptr_t>(image_.Base())));
  }
  return offsets;
}

// Runs inside the signal handler, so it only searches the fixed sites_ and changes flags and
// counters in place, without allocating.
bool ImageCoverage::Take(std::uintptr_t address) noexcept {
  const auto found = std::lower_bound(sites_.begin(), sites_.end(), address,
                                      [](const Site& site, std::uintptr_t a) { return site.address < a; });
  if (found == sites_.end() || found->address != address || found->reached) return false;
  // Marked as reached only after the byte is back; when the write fails, the trap goes on to the
  // previous handler.
  if (!WriteCodeByte(address, found->original, CodeProtection(image_, address))) return false;
  found->reached = true;
  ++seen_;
  const auto index = static_cast<std::size_t>(found - sites_.begin());
  // Set to 1, not counted up. Sites can share a counter: with 1000 counters, sites 3 and 1003 both
  // mark number 3.
  counters_[index % counters_.size()] = 1;
  return true;
}

}  // namespace zema
