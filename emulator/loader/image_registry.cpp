// The process-wide registry of mapped images and the lookups of an address in them.
#include "emulator/loader/image_registry.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>

#include "emulator/loader/pe_loader.h"

namespace zema {
namespace {

// Fixed slots of atomics so that the fault handler can read them without the lock.
struct RegistrySlot {
  // Null marks the slot as free. Registration stores this field last and removal clears it first,
  // so a scan without the lock can use it to tell whether the rest of the slot is filled in.
  std::atomic<const PeImage*> image{nullptr};
  std::atomic<std::uintptr_t> begin{0}, end{0};
  std::uint64_t preferredBase = 0;
  char name[96]{};
  char debugCopy[512]{};  // empty when none (or when its path does not fit)
};
constexpr std::size_t kRegistrySlots = 512;
RegistrySlot registry[kRegistrySlots];
std::atomic<std::size_t> registryUsed{0};  // one past the highest slot ever taken: scans stop there
std::mutex registryMutex;

std::span<RegistrySlot> UsedSlots() { return {registry, registryUsed.load(std::memory_order_acquire)}; }

}  // namespace

bool RegisterImage(const PeImage* image) {
  std::lock_guard lock(registryMutex);
  for (std::size_t i = 0; i < kRegistrySlots; ++i) {
    RegistrySlot& slot = registry[i];
    if (slot.image.load(std::memory_order_relaxed) != nullptr) continue;
    const std::string& name = image->Name();
    // One byte is kept for the terminator, so a longer name is cut to its first 95 characters.
    const std::size_t length = std::min(name.size(), sizeof slot.name - 1);
    std::memcpy(slot.name, name.data(), length);
    slot.name[length] = '\0';
    const std::string debugCopy = image->DebugCopy().string();
    // A path that does not fit is dropped whole, since a cut path would name another file: 511
    // characters fit beside the terminator, 512 leave the text empty.
    const bool fits = debugCopy.size() < sizeof slot.debugCopy;
    std::memcpy(slot.debugCopy, debugCopy.data(), fits ? debugCopy.size() : 0);
    slot.debugCopy[fits ? debugCopy.size() : 0] = '\0';
    slot.preferredBase = image->PreferredBase();
    const auto begin = reinterpret_cast<std::uintptr_t>(image->Base());
    slot.begin.store(begin, std::memory_order_relaxed);
    slot.end.store(begin + image->Size(), std::memory_order_relaxed);
    // Publishes the slot: this release store pairs with the acquire load in FindForSignal, so a
    // reader that sees this pointer also sees the name, path and range written above.
    slot.image.store(image, std::memory_order_release);
    // Refilling slot 2 while the mark stands at 5 leaves the mark alone; it moves only when the
    // slot lies at or past it.
    if (registryUsed.load(std::memory_order_relaxed) <= i) registryUsed.store(i + 1, std::memory_order_release);
    return true;
  }
  return false;
}

void UnregisterImage(const PeImage* image) {
  std::lock_guard lock(registryMutex);
  for (RegistrySlot& slot : UsedSlots()) {
    if (slot.image.load(std::memory_order_relaxed) != image) continue;
    slot.image.store(nullptr, std::memory_order_release);
    slot.begin.store(0, std::memory_order_relaxed);
    slot.end.store(0, std::memory_order_relaxed);
  }
}

// Takes the lock, so it is not for the fault handler. The destructor of a registered image must
// get through UnregisterImage before it unmaps, so the image stays whole while Contains reads it.
const PeImage* PeImage::Containing(const void* address) {
  std::lock_guard lock(registryMutex);
  for (const RegistrySlot& slot : UsedSlots()) {
    const PeImage* image = slot.image.load(std::memory_order_acquire);
    if (image != nullptr && image->Contains(address)) return image;
  }
  return nullptr;
}

// Works from the slot's own fields and does not follow the image pointer. The view's name and
// debug copy point into the slot, whose text is overwritten when a later image takes it.
bool PeImage::FindForSignal(std::uintptr_t address, SignalView* view) noexcept {
  for (const RegistrySlot& slot : UsedSlots()) {
    if (slot.image.load(std::memory_order_acquire) == nullptr) continue;
    const std::uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
    const std::uintptr_t end = slot.end.load(std::memory_order_relaxed);
    if (address >= begin && address < end) {
      *view = SignalView{begin, slot.preferredBase, slot.name, slot.debugCopy};
      return true;
    }
  }
  return false;
}

// On false, base and name are left as they were.
bool PeImage::FindForSignal(std::uintptr_t address, std::uintptr_t* base, const char** name) noexcept {
  SignalView view{};
  if (!FindForSignal(address, &view)) return false;
  *base = view.base;
  *name = view.name;
  return true;
}

}  // namespace zema
