// Source places of code inside the images: the debug copies (build/firmware/debug/NAME.efi, the
// same code as build/firmware/NAME.efi with DWARF added) read by llvm-symbolizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zema {

// The path rule: FOLDER/NAME.efi -> FOLDER/debug/NAME.efi.
std::filesystem::path DebugCopyOf(const std::filesystem::path& image);

// Folders searched, by image name, for the debug copy of a loaded image; the tree's
// build/firmware/debug and build/fixtures/debug unless set. A copy is used only when its code is
// the same bytes as the mapped image's (a stale copy is ignored).
void SetDebugFolders(std::vector<std::filesystem::path> folders);
std::vector<std::filesystem::path> DebugFolders();

struct SourcePlace {
  std::string routine;  // "PcdGet32(unsigned __int64)"
  std::string file;     // relative to the source tree when inside it
  unsigned line = 0;
};

// The places of an address (innermost inlined routine first); empty when there is no debug copy,
// no symbolizer or no line information. virtualAddress is as linked (ImageBase + RVA).
std::vector<SourcePlace> Symbolize(const std::filesystem::path& debugCopy, std::uint64_t virtualAddress);

// "pcd_driver+0x1580 in PcdGet32(unsigned __int64) at pcd/pcd_get.cpp:110" for an address in a
// mapped image with a debug copy; the bare "image+0xOFFSET" without one; "host 0x..." outside.
std::string DescribeCode(const void* address);

// ---- for the fault handler: nothing below allocates or locks ----

// Writes value in hexadecimal with "0x" into [at, end); returns the new end, or at when it does
// not fit.
char* PutHex(char* at, const char* end, std::uint64_t value);

// The symbolizer's absolute path, found once (the first call must not be in a signal handler);
// empty when it is not installed.
const char* SymbolizerPath();
// The prefix that the printed file names lose (the source tree, ending in '/').
const char* SourceRootPrefix();
// Runs the symbolizer on one address and writes its "routine / file:line:column" output, NUL
// terminated, to out; false when it cannot run. Async-signal-safe (fork, execve, read, waitpid).
bool RunSymbolizer(const char* debugCopy, std::uint64_t virtualAddress, char* out, std::size_t capacity);

}  // namespace zema
