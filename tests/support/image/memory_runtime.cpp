// A driver that keeps memcpy, memmove, memset and memcmp of support/image/, compiled as every
// image compiles them, so that tests and benchmarks can call them where the linker of a shipped
// image drops them unused.
#include "support/uefi/uefi.h"

extern "C" {
void* memcpy(void* Target, const void* Source, size_t Length);
void* memmove(void* Target, const void* Source, size_t Length);
void* memset(void* Buffer, int Value, size_t Length);
int memcmp(const void* First, const void* Second, size_t Length);
}

namespace {

// Taken by address, so the linker keeps every routine.
const void* const volatile KEPT_ROUTINES[] = {
    reinterpret_cast<const void*>(memcpy),
    reinterpret_cast<const void*>(memmove),
    reinterpret_cast<const void*>(memset),
    reinterpret_cast<const void*>(memcmp),
};

}  // namespace

extern "C" EFI_STATUS EFIAPI MemoryRuntimeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  return KEPT_ROUTINES[0] != nullptr ? EFI_SUCCESS : EFI_LOAD_ERROR;
}
