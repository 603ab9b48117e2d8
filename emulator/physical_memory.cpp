// Fixed-address mappings of the emulated physical memory.
#include "emulator/physical_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "emulator/text_format.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define ZEMA_ASAN_UNPOISON(base, size) __asan_unpoison_memory_region(base, size)
#endif
#endif
#ifndef ZEMA_ASAN_UNPOISON
// Without the address sanitizer both arguments are still evaluated and then discarded, so callers
// need no conditional code.
#define ZEMA_ASAN_UNPOISON(base, size) ((void)(base), (void)(size))
#endif

namespace zema {

PhysicalMemory::PhysicalMemory(std::uint64_t base, std::uint64_t size, bool accessible) : base_(base), size_(size) {
  void* const wanted = reinterpret_cast<void*>(base);
  // MAP_FIXED_NOREPLACE makes a taken range fail instead of silently replacing what the process
  // already has there, as MAP_FIXED would.
  void* const mapped =
      mmap(wanted, size, accessible ? PROT_READ | PROT_WRITE : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (mapped == MAP_FAILED || mapped != wanted) {
    const int error = errno;
    // An old kernel treats the flag as a hint and maps elsewhere: that is taken too.
    if (mapped != MAP_FAILED) {
      // The constructor is about to throw, so the destructor won't run and a stray mapping has to
      // be released here.
      munmap(mapped, size);
    }
    // The range is printed with an inclusive end: the defaults give 0x800000-0x17fffff.
    throw std::runtime_error(Format("zema: physical memory 0x%llx-0x%llx cannot be mapped at its address: %s",
                                    static_cast<unsigned long long>(base),
                                    static_cast<unsigned long long>(base + size - 1),
                                    mapped == MAP_FAILED ? std::strerror(error) : "the range is taken"));
  }
  // Sanitizer marks go by address, so an earlier use of this range may have left some behind.
  if (accessible) {
    ForgetStackFrames();
  }
}

PhysicalMemory::~PhysicalMemory() {
  munmap(reinterpret_cast<void*>(base_), size_);
}

void PhysicalMemory::ForgetStackFrames() { ZEMA_ASAN_UNPOISON(reinterpret_cast<void*>(base_), size_); }

}  // namespace zema
