// The emulated pool: every AllocatePool buffer recorded with its owner, guarded on both sides,
// poisoned and quarantined once freed, with fault injection for the allocation paths of modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/uefi/base.h"

namespace zema {

// "EfiBootServicesData" and the other names of the standard's memory types.
const char* MemoryTypeName(EFI_MEMORY_TYPE type);

enum class PoolFaultKind { UnknownPointer, DoubleFree, Overrun, Underrun };

struct PoolFault {
  PoolFaultKind kind;
  std::string owner;    // image that owns the buffer (or the caller, for a pointer never allocated)
  std::string message;  // one line naming the buffer, the damage and the call sites
};

struct PoolBlock {
  std::string owner;  // image name, or "host"
  std::string site;   // call site as "image+0xOFFSET", or a host address
  std::size_t size;
  EFI_MEMORY_TYPE type;
  std::uint64_t serial;            // allocation number, from 1, in this ledger
  const void* callSite = nullptr;  // the return address itself, symbolised in the leak report
};

class PoolLedger {
 public:
  static constexpr std::size_t kGuardSize = 16;
  static constexpr std::uint8_t kGuardByte = 0xFD;
  static constexpr std::uint8_t kFreshByte = 0xA5;   // new buffers are never zeroed
  static constexpr std::uint8_t kPoisonByte = 0xDD;  // freed buffers while quarantined
  // The block count bounds the quarantine of small buffers, the byte count that of large ones:
  // beyond a megabyte a large freed buffer's memory would have left the cache when reused.
  static constexpr std::size_t kQuarantineBlocks = 256;
  static constexpr std::size_t kQuarantineBytes = 1u << 20;

  PoolLedger();
  ~PoolLedger();
  PoolLedger(const PoolLedger&) = delete;
  PoolLedger& operator=(const PoolLedger&) = delete;

  // AllocatePool on behalf of the code at callSite (which names the owner).
  EFI_STATUS Allocate(EFI_MEMORY_TYPE type, std::size_t size, const void* callSite, void** buffer);
  // FreePool: an unknown pointer or a second free answers EFI_INVALID_PARAMETER and is a fault.
  EFI_STATUS Free(void* buffer, const void* callSite);

  // With fills (the default) a fresh buffer holds kFreshByte and a freed one kPoisonByte. Without,
  // both keep what the memory held: the cost of an allocation no longer grows with its size, as on
  // a release firmware; ownership, guards, quarantine and bad frees are checked alike.
  void FillBuffers(bool on) { fill_ = on; }

  // Fault injection. FailNth(1) fails the next allocation; both answer EFI_OUT_OF_RESOURCES, and
  // each refusal is noted in the trace.
  void FailNth(std::size_t n);
  void FailSize(std::size_t size);
  void ClearInjection();

  // Checks the guards of every live buffer; each damaged buffer is reported once.
  void CheckGuards();
  // One line per live buffer, empty when none; an allocation site in an image that has a debug
  // copy is named by routine, file and line.
  std::string LeakReport() const { return LeakReport(nullptr); }
  const std::vector<PoolFault>& Faults() const { return faults_; }
  std::string FaultReport() const;
  void ClearFaults() { faults_.clear(); }

  std::size_t LiveCount() const { return live_.size(); }
  // Allocations granted so far: a clean run's count bounds an allocation-failure sweep.
  std::uint64_t Allocations() const { return serial_; }
  // Allocations refused by an injected failure: a sweep knows its failure was met.
  std::uint64_t Refusals() const { return refusals_; }
  const PoolBlock* Find(const void* buffer) const;
  // Whether a live buffer's memory is the images' arena's rather than the host's heap.
  bool InImageArena(const void* buffer) const;
  // The image holding the address, or "host".
  static std::string OwnerOf(const void* address);
  static std::string SiteOf(const void* address);

  // The ledger as it stood: every live and quarantined buffer (the bytes of the live ones) and
  // the counters. While a snapshot is kept its buffers' memory is never handed back to the host,
  // so that Restore brings each of them back at its own address.
  struct Saved;
  std::shared_ptr<const Saved> Save();
  // Back to the saved state: buffers allocated since are dropped, freed ones live again with
  // their saved bytes. Call LeakReport(&saved) first to learn what the time since left behind.
  void Restore(const Saved& saved);
  // Lines for the live buffers that the saved state did not hold (all of them for null).
  std::string LeakReport(const Saved* since) const;

 private:
  class ImageArena;
  // A buffer's guarded block: from the host's heap for host callers, from the arena for images.
  struct Release {
    ImageArena* arena = nullptr;
    std::size_t size = 0;
    void operator()(std::uint8_t* block) const;
  };
  using Storage = std::unique_ptr<std::uint8_t[], Release>;
  struct Live {
    Storage storage;
    PoolBlock block;
    bool reported = false;  // guard damage already recorded
  };
  struct Freed {
    Storage storage;
    PoolBlock block;
    std::string freeSite;
  };

  // freeSite: the FreePool caller, or null for the ledger check; named only when damage is found.
  bool CheckBlock(void* buffer, Live& live, const void* freeSite);
  // The live buffers' addresses, oldest first.
  std::vector<const void*> LiveInOrder() const;
  void Quarantine(void* buffer, Live&& live, std::string freeSite);
  void Evict();
  // The storage of a buffer the ledger holds anywhere (live, quarantined or kept for a snapshot),
  // taken out of there.
  Storage TakeStorage(const void* buffer);

  // Declared first: the buffers below go back to it before it goes.
  std::unique_ptr<ImageArena> arena_;
  // Hashed: a module may hold thousands of buffers at once. Reports walk them in allocation order.
  std::unordered_map<const void*, Live> live_;
  std::unordered_map<const void*, Freed> quarantine_;
  std::deque<const void*> quarantineOrder_;
  std::size_t quarantineBytes_ = 0;
  std::vector<PoolFault> faults_;
  std::uint64_t serial_ = 0;
  std::uint64_t refusals_ = 0;
  bool fill_ = true;
  std::size_t failCountdown_ = 0;
  std::size_t failNth_ = 0;  // what the countdown started from, for the trace
  std::set<std::size_t> failSizes_;
  // Buffers of the kept snapshot: their storage outlives an eviction, in kept_.
  std::shared_ptr<const Saved> pinned_;
  std::unordered_map<const void*, Storage> kept_;
};

struct PoolLedger::Saved {
  struct Buffer {
    const void* address;
    PoolBlock block;
    bool reported;
    std::vector<std::uint8_t> bytes;  // guards included
  };
  struct FreedBuffer {
    const void* address;
    PoolBlock block;
    std::string freeSite;
  };
  std::vector<Buffer> live;
  std::vector<FreedBuffer> quarantine;         // oldest first
  std::unordered_map<const void*, bool> held;  // every address above
  std::vector<PoolFault> faults;
  std::uint64_t serial, refusals;
  bool fill;
  std::size_t failCountdown;
  std::set<std::size_t> failSizes;
};

}  // namespace zema
