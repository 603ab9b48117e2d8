// Pool allocation through the boot services; every buffer returned is the caller's to PoolFree.
#pragma once

#include "uefi/base.h"

VOID* PoolAlloc(UINTN Size);
VOID* PoolAllocZeroed(UINTN Size);
VOID* PoolAllocCopy(UINTN Size, CONST VOID* Source);
VOID PoolFree(VOID* Buffer);
