// Text views of the running machine for a debugger stopped inside it: tools/gdb/zema_images.py
// calls them for its zema-handles, zema-images and zema-guid commands. Each answers a
// NUL-terminated text that stays valid until the next call.
#pragma once

#include "support/uefi/uefi.h"

// The handles of the innermost live machine, numbered as the batch dh command numbers them,
// each with its image (if it is one) and its protocols in install order.
extern "C" const char* ZemaDebugHandles();
// The images the machine has mapped: name, load address, size, entry point and debug copy.
extern "C" const char* ZemaDebugImages();
// The GUID at `address` (16 readable bytes: the caller checks) in registry form, with its name.
extern "C" const char* ZemaDebugGuid(const EFI_GUID* address);
