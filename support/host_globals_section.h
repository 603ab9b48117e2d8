// Host builds of module code: every global of the module and its support code goes to two
// sections of its own, so that the emulator can save and restore the firmware's writable memory
// as one range (a machine snapshot) without touching the program around it. The names are
// identifiers, so the linker marks each section's bounds with __start_ and __stop_ symbols.
#pragma once

#pragma clang section bss = "zema_firmware_bss" data = "zema_firmware_data"
