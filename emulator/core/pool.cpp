// Pool ledger of the emulated platform.
#include "emulator/core/pool.h"

#include <algorithm>
#include <cstring>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "emulator/base/text_format.h"
#include "emulator/core/fault_landing.h"
#include "emulator/core/trace_hook.h"
#include "emulator/loader/pe_loader.h"
#include "emulator/loader/symbolizer.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
// Set only where the compiler answers __has_feature and reports AddressSanitizer; in other builds
// the two helpers below do nothing, so callers need no test of their own.
#define ZEMA_POOL_ASAN 1
#endif
#endif

namespace zema {
namespace {

// In a sanitizer build, instrumented access to the region is reported from here on. Poisoned
// memory has to be unpoisoned before it goes back to the heap, the arena or the kernel, or its
// next user would be reported instead.
void PoisonRegion(void* address, std::size_t size) {
#ifdef ZEMA_POOL_ASAN
  __asan_poison_memory_region(address, size);
#else
  (void)address;
  (void)size;
#endif
}

void UnpoisonRegion(void* address, std::size_t size) {
#ifdef ZEMA_POOL_ASAN
  __asan_unpoison_memory_region(address, size);
#else
  (void)address;
  (void)size;
#endif
}

}  // namespace

const char* MemoryTypeName(EFI_MEMORY_TYPE type) {
  // Indexed by the enum's value, so the names must keep the enum's order, with one entry for each
  // value below EfiMaxMemoryType.
  static constexpr const char* kNames[] = {"EfiReservedMemoryType",
                                           "EfiLoaderCode",
                                           "EfiLoaderData",
                                           "EfiBootServicesCode",
                                           "EfiBootServicesData",
                                           "EfiRuntimeServicesCode",
                                           "EfiRuntimeServicesData",
                                           "EfiConventionalMemory",
                                           "EfiUnusableMemory",
                                           "EfiACPIReclaimMemory",
                                           "EfiACPIMemoryNVS",
                                           "EfiMemoryMappedIO",
                                           "EfiMemoryMappedIOPortSpace",
                                           "EfiPalCode",
                                           "EfiPersistentMemory"};
  return type < EfiMaxMemoryType ? kNames[type] : "OEM/OS memory type";
}

namespace {

// The pool types the standard allows: the defined ones except free memory, and the OEM/OS ranges.
bool ValidPoolType(EFI_MEMORY_TYPE type) {
  if (type == EfiConventionalMemory || type == EfiPersistentMemory) {
    return false;
  }
  // Values from EfiMaxMemoryType up to 0x6FFFFFFF fall between the two ranges and are refused.
  return type < EfiMaxMemoryType || type >= 0x70000000U;
}

// Index of the first byte that is not the guard pattern, or size when intact.
std::size_t FirstDamaged(const std::uint8_t* guard, std::size_t size) {
  // When no byte differs, find_if returns guard + size and the difference is size itself, which
  // CheckBlock compares with kGuardSize.
  return static_cast<std::size_t>(
      std::find_if(guard, guard + size, [](std::uint8_t b) { return b != PoolLedger::kGuardByte; }) - guard);
}

std::string Describe(const void* buffer, const PoolBlock& block) {
  return Format("%zu bytes at %p (%s, #%llu) owned by %s, allocated at %s", block.size, buffer,
                MemoryTypeName(block.type), static_cast<unsigned long long>(block.serial), block.owner.c_str(),
                block.site.c_str());
}

}  // namespace

// The memory of the images' buffers, apart from the host's heap: a write of an image past its
// buffer (and its guards) meets other image buffers or unused arena memory, never an object or
// the allocator records of the host. Power-of-two slots carved from chunks of their own, reused
// through free lists that live on the host's heap; the largest blocks are mappings of their own.
class PoolLedger::ImageArena {
 public:
  ImageArena() = default;
  ImageArena(const ImageArena&) = delete;
  ImageArena& operator=(const ImageArena&) = delete;
  // Covers the chunks only. Blocks above the largest slot are unmapped by Free alone, and Release
  // calls into the arena, so all storage taken from it must be gone before this runs.
  ~ImageArena() {
    for (const auto& [chunk, size] : chunks_) {
      UnpoisonRegion(chunk, size);
      munmap(chunk, size);
    }
  }

  // Takes the full size, guards included, and returns null when the kernel refuses memory. A
  // reused slot still holds its old bytes; the ledger writes guards and fill over them.
  std::uint8_t* Allocate(std::size_t size) {
    const unsigned slot = SlotOf(size);
    // SlotOf answers kLargestSlot + 1 for such sizes, which is past the end of free_ and carves_,
    // so this test must come before either is indexed.
    if (slot > kLargestSlot) {
      void* block = mmap(nullptr, Pages(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      return block == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(block);
    }
    std::vector<std::uint8_t*>& free = free_[slot];
    if (!free.empty()) {
      std::uint8_t* block = free.back();
      free.pop_back();
      return block;
    }
    Carve& carve = carves_[slot];
    // Both pointers start null, so the first request of a slot maps a chunk too. Slot sizes divide
    // kChunk evenly, so next lands exactly on end: slot 7 gets 8192 blocks of 128 bytes from a
    // chunk, slot 20 gets one.
    if (carve.next == carve.end) {
      void* chunk = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (chunk == MAP_FAILED) return nullptr;
      chunks_.emplace_back(chunk, kChunk);
      carve.next = static_cast<std::uint8_t*>(chunk);
      carve.end = carve.next + kChunk;
    }
    std::uint8_t* block = carve.next;
    carve.next += std::size_t{1} << slot;
    return block;
  }

  // The size must be the one given to Allocate, because the slot or mapping length is worked out
  // from it again; Release carries it for that reason.
  void Free(std::uint8_t* block, std::size_t size) {
    const unsigned slot = SlotOf(size);
    if (slot > kLargestSlot) {
      UnpoisonRegion(block, Pages(size));
      munmap(block, Pages(size));
    } else {
      // Nothing is unpoisoned on this path: the ledger has to do that before it lets the storage
      // go. The chunk stays mapped until the arena is destroyed.
      free_[slot].push_back(block);
    }
  }

 private:
  static constexpr unsigned kSmallestSlot = 6;  // 64 bytes: two guards and a little
  static constexpr unsigned kLargestSlot = 20;  // 1 MiB, one to a chunk
  static constexpr std::size_t kChunk = std::size_t{1} << kLargestSlot;
  struct Carve {
    std::uint8_t* next = nullptr;
    std::uint8_t* end = nullptr;
  };
  // Smallest exponent whose power of two holds size, never below kSmallestSlot: 64 gives 6, 65 and
  // 100 give 7, 1 MiB gives 20, and one byte more gives 21, which means a mapping of its own.
  static unsigned SlotOf(std::size_t size) {
    unsigned slot = kSmallestSlot;
    while (slot <= kLargestSlot && (std::size_t{1} << slot) < size) ++slot;
    return slot;
  }
  // Rounds up to whole pages: with 4096-byte pages, 1048577 becomes 1052672 (257 pages).
  static std::size_t Pages(std::size_t size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
  }

  // One list per exponent, used as a stack, so the slot freed last is handed out first. Entries
  // below kSmallestSlot stay empty.
  std::vector<std::uint8_t*> free_[kLargestSlot + 1];
  Carve carves_[kLargestSlot + 1];
  std::vector<std::pair<void*, std::size_t>> chunks_;
};

// Deleter of a block's storage. A null arena marks a block from new[] on the host's heap;
// otherwise size is the guarded size the arena needs to find the slot.
void PoolLedger::Release::operator()(std::uint8_t* block) const {
  if (arena != nullptr) {
    arena->Free(block, size);
  } else {
    delete[] block;
  }
}

PoolLedger::PoolLedger() : arena_(std::make_unique<ImageArena>()) {
  // Pool buffers come and go in large numbers, many of tens of kilobytes (a table regrown by one
  // record per allocation): the C library would hand the heap's top back to the kernel after
  // most frees and fault it in again on the next fill. Keeping it costs nothing on a host.
  static const bool kept = [] {
    // These settings act on the whole process, not just this ledger; the static initializer
    // applies them once, however many ledgers are built. Requests under 16 MiB then come from the
    // heap, and up to 512 MiB of free top is kept.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    return true;
  }();
  (void)kept;
}

PoolLedger::~PoolLedger() {
  // Quarantined buffers are still poisoned, and their storage is released after this body, so the
  // marks must be lifted first. Only the user bytes are ever poisoned, hence block.size and not
  // the guarded size.
  for (auto& [address, freed] : quarantine_) {
    UnpoisonRegion(const_cast<void*>(address), freed.block.size);
  }
}

std::string PoolLedger::OwnerOf(const void* address) {
  const PeImage* image = PeImage::Containing(address);
  return image != nullptr ? image->Name() : "host";
}

std::string PoolLedger::SiteOf(const void* address) {
  const PeImage* image = PeImage::Containing(address);
  if (image == nullptr) {
    return Format("host %p", address);
  }
  // An offset from the image's base reads the same wherever the image was loaded.
  auto offset = static_cast<const std::uint8_t*>(address) - image->Base();
  return Format("%s+0x%tx", image->Name().c_str(), offset);
}

EFI_STATUS PoolLedger::Allocate(EFI_MEMORY_TYPE type, std::size_t size, const void* callSite, void** buffer) {
  if (buffer == nullptr || !ValidPoolType(type)) {
    return EFI_INVALID_PARAMETER;
  }
  *buffer = nullptr;
  // Injected failures consume their countdown on every attempt, as a real allocator's state would.
  const bool nth = failCountdown_ != 0 && --failCountdown_ == 0;
  // Armed with 3, the countdown goes 3, 2, 1 over two attempts that pass, and the third reaches 0
  // and fails. It then stays at 0, so it fires once, while a failing size keeps failing until
  // ClearInjection. A call refused above for its arguments uses up no count.
  if (nth || failSizes_.contains(size)) {
    ++refusals_;
    TraceHook::Note(
        Format("fault fired: allocation of %zu bytes by %s answered EFI_OUT_OF_RESOURCES (injected: %s)", size,
               OwnerOf(callSite).c_str(),
               nth ? Format("allocation number %zu from when it was armed", failNth_).c_str() : "a failing size"));
    return EFI_OUT_OF_RESOURCES;
  }
  // Refuse sizes whose guarded block would not fit in the address space.
  if (size > SIZE_MAX / 2 - 2 * kGuardSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Host callers keep the host's heap, where the sanitizer watches their buffers; a host service
  // an image called hands its buffer to the image, which may write past it as its own.
  const std::size_t guarded = size + 2 * kGuardSize;
  const bool image = PeImage::Containing(callSite) != nullptr || ReachedFromImage();
  // The nothrow form makes a full heap come out as null, like the arena's failure, so both end in
  // EFI_OUT_OF_RESOURCES rather than an exception.
  std::uint8_t* const block = image ? arena_->Allocate(guarded) : new (std::nothrow) std::uint8_t[guarded];
  if (block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Ownership is taken at once, with the deleter recording where the block came from; InImageArena
  // later reads the answer from it.
  Live live{Storage(block, Release{image ? arena_.get() : nullptr, guarded}), {}, false};
  std::uint8_t* base = live.storage.get();
  // Layout is front guard, user bytes, back guard, with no padding between: for 24 bytes the back
  // guard starts at user + 24, so even a one-byte overrun lands in it. The guards are written even
  // when filling is off, since CheckBlock depends on them.
  std::memset(base, kGuardByte, kGuardSize);
  if (fill_) {
    std::memset(base + kGuardSize, kFreshByte, size);
  }
  std::memset(base + kGuardSize + size, kGuardByte, kGuardSize);
  // The serial gives reports their order and tells LeakReport which buffers are newer than a
  // snapshot. The raw call site is kept beside its text so that LeakReport can describe it in more
  // detail.
  live.block = PoolBlock{OwnerOf(callSite), SiteOf(callSite), size, type, ++serial_, callSite};
  void* user = base + kGuardSize;
  live_.emplace(user, std::move(live));
  *buffer = user;
  return EFI_SUCCESS;
}

bool PoolLedger::CheckBlock(void* buffer, Live& live, const void* freeSite) {
  const std::uint8_t* base = live.storage.get();
  const std::size_t size = live.block.size;
  // The scan runs upwards, so for an underrun it finds the damaged byte farthest from the buffer.
  // Index kGuardSize - 1 is reported as byte 1 before it; for an overrun, index 0 is the first
  // byte past the end.
  const std::size_t front = FirstDamaged(base, kGuardSize);
  const std::size_t back = FirstDamaged(base + kGuardSize + size, kGuardSize);
  if (front == kGuardSize && back == kGuardSize) {
    return true;
  }
  // Damage is recorded once per buffer: what CheckGuards already reported is not added again when
  // the buffer is freed. The answer is still false.
  if (live.reported) {
    return false;
  }
  live.reported = true;
  const std::string when = freeSite != nullptr ? "at FreePool (" + SiteOf(freeSite) + ")" : "at the ledger check";
  if (front != kGuardSize) {
    faults_.push_back({PoolFaultKind::Underrun, live.block.owner,
                       Format("underrun found %s: guard byte %zu before the buffer of %s was written", when.c_str(),
                              kGuardSize - front, Describe(buffer, live.block).c_str())});
  }
  if (back != kGuardSize) {
    faults_.push_back({PoolFaultKind::Overrun, live.block.owner,
                       Format("overrun found %s: byte %zu past the end of the buffer of %s was written", when.c_str(),
                              back, Describe(buffer, live.block).c_str())});
  }
  return false;
}

EFI_STATUS PoolLedger::Free(void* buffer, const void* callSite) {
  auto it = live_.find(buffer);
  if (it == live_.end()) {
    auto freed = quarantine_.find(buffer);
    // A second free is recognised only while the block is in quarantine; after eviction the same
    // pointer counts as unknown. A double free is charged to the buffer's owner, an unknown
    // pointer to the caller.
    if (freed != quarantine_.end()) {
      faults_.push_back({PoolFaultKind::DoubleFree, freed->second.block.owner,
                         Format("double free at %s of %s, first freed at %s", SiteOf(callSite).c_str(),
                                Describe(buffer, freed->second.block).c_str(), freed->second.freeSite.c_str())});
    } else {
      faults_.push_back({PoolFaultKind::UnknownPointer, OwnerOf(callSite),
                         Format("FreePool of %p at %s: not a pool buffer", buffer, SiteOf(callSite).c_str())});
    }
    return EFI_INVALID_PARAMETER;
  }
  Live live = std::move(it->second);
  live_.erase(it);
  // Must run before the storage is moved into quarantine. Damaged guards are recorded as a fault,
  // but the free still goes ahead and answers EFI_SUCCESS.
  CheckBlock(buffer, live, callSite);
  Quarantine(buffer, std::move(live), SiteOf(callSite));
  return EFI_SUCCESS;
}

// Holds freed memory back from reuse, so that a late access meets poison bytes or the sanitizer,
// and a second free can name the first.
void PoolLedger::Quarantine(void* buffer, Live&& live, std::string freeSite) {
  if (fill_) {
    // Has to come before PoisonRegion, as the sanitizer would report this write afterwards.
    std::memset(buffer, kPoisonByte, live.block.size);
  }
  PoisonRegion(buffer, live.block.size);
  quarantineBytes_ += live.block.size;
  quarantine_.emplace(buffer, Freed{std::move(live.storage), std::move(live.block), std::move(freeSite)});
  quarantineOrder_.push_back(buffer);
  while (quarantineOrder_.size() > kQuarantineBlocks ||
         (quarantineBytes_ > kQuarantineBytes && quarantineOrder_.size() > 1)) {
    // Oldest first. The byte limit spares the newest entry, so a single buffer larger than
    // kQuarantineBytes still stays until the next free.
    Evict();
  }
}

void PoolLedger::Evict() {
  const void* oldest = quarantineOrder_.front();
  quarantineOrder_.pop_front();
  auto it = quarantine_.find(oldest);
  UnpoisonRegion(const_cast<void*>(oldest), it->second.block.size);
  quarantineBytes_ -= it->second.block.size;
  // A block named by the pinned snapshot is moved to kept_ rather than released, since Restore
  // needs the same memory at the same address. Otherwise the erase below destroys the storage and
  // gives the block back.
  if (pinned_ != nullptr && pinned_->held.contains(oldest)) {
    kept_.emplace(oldest, std::move(it->second.storage));
  }
  quarantine_.erase(it);
}

void PoolLedger::FailNth(std::size_t n) {
  // 1 fails the next allocation and 0 disarms. failNth_ keeps the original number for the trace
  // note, as the countdown is used up by then.
  failCountdown_ = n;
  failNth_ = n;
}

// Compared with the size the caller asks for, without the guards, and only on an exact match.
void PoolLedger::FailSize(std::size_t size) { failSizes_.insert(size); }

void PoolLedger::ClearInjection() {
  failCountdown_ = 0;
  failSizes_.clear();
}

std::vector<const void*> PoolLedger::LiveInOrder() const {
  std::vector<std::pair<std::uint64_t, const void*>> bySerial;
  bySerial.reserve(live_.size());
  for (const auto& [buffer, live] : live_) {
    bySerial.emplace_back(live.block.serial, buffer);
  }
  // Serials differ between live buffers, so the order is that of allocation and never depends on
  // addresses.
  std::sort(bySerial.begin(), bySerial.end());
  std::vector<const void*> ordered;
  ordered.reserve(bySerial.size());
  for (const auto& entry : bySerial) {
    ordered.push_back(entry.second);
  }
  return ordered;
}

void PoolLedger::CheckGuards() {
  for (const void* buffer : LiveInOrder()) {
    // The null free site makes the message say "at the ledger check". Buffers in quarantine are
    // not looked at again; theirs were checked in Free.
    CheckBlock(const_cast<void*>(buffer), live_.at(buffer), nullptr);
  }
}

std::string PoolLedger::LeakReport(const Saved* since) const {
  std::string report;
  for (const void* buffer : LiveInOrder()) {
    // A copy, because the site may be replaced below for this report only.
    PoolBlock block = live_.at(buffer).block;
    // The address alone is not enough, as it may have been used again: with the snapshot at serial
    // 40, buffer #41 at a held address is still reported.
    if (since != nullptr && since->held.contains(buffer) && block.serial <= since->serial) {
      continue;
    }
    // Only while the allocating image is still mapped where it was.
    if (const PeImage* image = PeImage::Containing(block.callSite); image != nullptr && image->Name() == block.owner) {
      block.site = DescribeCode(block.callSite);
    }
    report += "leak: " + Describe(buffer, block) + "\n";
  }
  return report;
}

std::shared_ptr<const PoolLedger::Saved> PoolLedger::Save() {
  auto saved = std::make_shared<Saved>();
  for (const void* buffer : LiveInOrder()) {
    const Live& live = live_.at(buffer);
    const std::uint8_t* base = live.storage.get();
    // Copies the whole block, guards included, so damage present at the snapshot returns with it,
    // along with the flag that it was reported.
    saved->live.push_back({buffer, live.block, live.reported, {base, base + live.block.size + 2 * kGuardSize}});
    saved->held.emplace(buffer, true);
  }
  // Walked oldest first so that Restore rebuilds the same eviction order. No bytes are saved here,
  // since Restore writes the poison pattern again.
  for (const void* buffer : quarantineOrder_) {
    const Freed& freed = quarantine_.at(buffer);
    saved->quarantine.push_back({buffer, freed.block, freed.freeSite});
    saved->held.emplace(buffer, false);
  }
  saved->faults = faults_;
  saved->serial = serial_;
  saved->refusals = refusals_;
  saved->fill = fill_;
  saved->failCountdown = failCountdown_;
  saved->failSizes = failSizes_;
  // Storage kept for an earlier snapshot that this one no longer names can go.
  std::erase_if(kept_, [&](const auto& entry) { return !saved->held.contains(entry.first); });
  // From here on Evict spares this snapshot's buffers. Only the newest snapshot is pinned;
  // restoring an earlier one aborts if memory it names has been released since.
  pinned_ = saved;
  return saved;
}

// Moves a block out of whichever map holds it, so that clearing the maps cannot release it. The
// result is empty when none does. quarantineBytes_ is left alone; Restore, which calls this,
// counts it anew.
PoolLedger::Storage PoolLedger::TakeStorage(const void* buffer) {
  Storage storage(nullptr, Release{});
  if (auto it = live_.find(buffer); it != live_.end()) {
    storage = std::move(it->second.storage);
    live_.erase(it);
  } else if (auto freed = quarantine_.find(buffer); freed != quarantine_.end()) {
    UnpoisonRegion(const_cast<void*>(buffer), freed->second.block.size);
    storage = std::move(freed->second.storage);
    quarantine_.erase(freed);
  } else if (auto kept = kept_.find(buffer); kept != kept_.end()) {
    storage = std::move(kept->second);
    kept_.erase(kept);
  }
  return storage;
}

void PoolLedger::Restore(const Saved& saved) {
  // Take back the saved buffers' storage, wherever the time since left it; the rest goes.
  std::vector<Storage> live, freed;
  // Everything needed is taken out before anything is cleared, as the clears below release
  // whatever storage is still in the maps.
  for (const Saved::Buffer& buffer : saved.live) live.push_back(TakeStorage(buffer.address));
  for (const Saved::FreedBuffer& buffer : saved.quarantine) freed.push_back(TakeStorage(buffer.address));
  // Buffers freed since the snapshot are about to go back to the heap or arena, so their marks
  // must be lifted first.
  for (auto& [buffer, entry] : quarantine_) UnpoisonRegion(const_cast<void*>(buffer), entry.block.size);
  live_.clear();
  quarantine_.clear();
  quarantineOrder_.clear();
  quarantineBytes_ = 0;
  for (std::size_t i = 0; i < saved.live.size(); i++) {
    const Saved::Buffer& buffer = saved.live[i];
    if (!live[i]) std::abort();  // a saved buffer's memory was handed back: the pin failed
    // Same memory at the same address, so pointers into the buffer, held by images or by other
    // buffers, are good again.
    std::memcpy(live[i].get(), buffer.bytes.data(), buffer.bytes.size());
    live_.emplace(buffer.address, Live{std::move(live[i]), buffer.block, buffer.reported});
  }
  for (std::size_t i = 0; i < saved.quarantine.size(); i++) {
    const Saved::FreedBuffer& buffer = saved.quarantine[i];
    if (!freed[i]) std::abort();
    void* user = freed[i].get() + kGuardSize;
    // Uses the saved flag because fill_ is put back only further down. The fill again comes before
    // the poisoning.
    if (saved.fill) std::memset(user, kPoisonByte, buffer.block.size);
    PoisonRegion(user, buffer.block.size);
    quarantineBytes_ += buffer.block.size;
    quarantine_.emplace(buffer.address, Freed{std::move(freed[i]), buffer.block, buffer.freeSite});
    quarantineOrder_.push_back(buffer.address);
  }
  faults_ = saved.faults;
  // Allocations after a restore get the same serials as after the snapshot, so repeated runs give
  // matching numbers.
  serial_ = saved.serial;
  refusals_ = saved.refusals;
  fill_ = saved.fill;
  failCountdown_ = saved.failCountdown;
  failSizes_ = saved.failSizes;
}

std::string PoolLedger::FaultReport() const {
  std::string report;
  // Lists only what has been recorded; damage to buffers still live appears after CheckGuards has
  // run.
  for (const PoolFault& fault : faults_) {
    report += fault.message + "\n";
  }
  return report;
}

// Matches only the exact address Allocate returned, not one inside the buffer. The result points
// into the ledger's entry, so it must not be used after that buffer is freed or the ledger
// restored.
const PoolBlock* PoolLedger::Find(const void* buffer) const {
  auto it = live_.find(buffer);
  return it == live_.end() ? nullptr : &it->second.block;
}

bool PoolLedger::InImageArena(const void* buffer) const {
  auto it = live_.find(buffer);
  // False as well for a freed buffer or an address inside one; a null arena in the deleter means
  // the host's heap.
  return it != live_.end() && it->second.storage.get_deleter().arena != nullptr;
}

}  // namespace zema
