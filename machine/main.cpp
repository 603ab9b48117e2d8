// zema-machine: the machine a person starts with ./zema run.
#include <iostream>

#include "emulator/debug/debugger_views.h"
#include "machine/boot.h"

// Only gdb calls the debugger's views (tools/gdb/zema_commands.py): naming them here keeps them
// in the program.
[[gnu::used]] static const void* const kDebuggerViews[] = {
    reinterpret_cast<const void*>(&ZemaDebugHandles),
    reinterpret_cast<const void*>(&ZemaDebugImages),
    reinterpret_cast<const void*>(&ZemaDebugGuid),
};

int main(int argc, char** argv) { return zema::MachineMain(argc, argv, std::cout, std::cerr); }
