// The debug copies of mapped images: finding the copy that holds an image's code, and the empty
// routines a debugger breaks on to load a copy's symbols at the image's address. Private to the
// loader.
#pragma once

#include <cstdint>
#include <filesystem>

namespace zema {

class PeImage;

// NAME.efi of one of the debug folders that holds the image's code, or an empty path.
std::filesystem::path FindDebugCopy(const PeImage& image);
// Where the image's first code section is mapped (the address a debugger places the copy's code at).
std::uint64_t FirstCodeAddress(const PeImage& image);

}  // namespace zema

extern "C" void ZemaImageMapped(const char* debugCopy, std::uint64_t offset, std::uint64_t codeAddress);
extern "C" void ZemaImageUnmapped(std::uint64_t codeAddress);
