// Pool allocation through the boot services.
#include "pool.h"

#include "memory.h"
#include "startup.h"

VOID* PoolAlloc(UINTN Size) {
  VOID* Buffer = nullptr;
  if (EFI_ERROR(ModuleBootServices->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID* PoolAllocZeroed(UINTN Size) {
  VOID* Buffer = PoolAlloc(Size);
  if (Buffer != nullptr && Size != 0) {
    MemZero(Buffer, Size);
  }
  return Buffer;
}

VOID* PoolAllocCopy(UINTN Size, CONST VOID* Source) {
  VOID* Buffer = PoolAlloc(Size);
  if (Buffer != nullptr) {
    MemCopy(Buffer, Source, Size);
  }
  return Buffer;
}

VOID PoolFree(VOID* Buffer) { ModuleBootServices->FreePool(Buffer); }
