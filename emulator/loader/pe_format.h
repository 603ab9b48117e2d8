// The PE32+ and COFF layouts the loader reads, as the format defines them, and the small helpers
// its parts share (the mapper, the registry and the debug copies). Private to the loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "emulator/base/byte_reader.h"

namespace zema::pe_file {

// The on-disk layouts we read; offsets as the PE/COFF format defines them.
struct COFF_FILE_HEADER {
  std::uint16_t Machine;
  std::uint16_t NumberOfSections;
  std::uint32_t TimeDateStamp;
  std::uint32_t PointerToSymbolTable;
  std::uint32_t NumberOfSymbols;
  std::uint16_t SizeOfOptionalHeader;
  std::uint16_t Characteristics;
};
static_assert(sizeof(COFF_FILE_HEADER) == 20);
static_assert(offsetof(COFF_FILE_HEADER, SizeOfOptionalHeader) == 16);

// The PE32+ optional header up to (not including) the data directories.
struct OPTIONAL_HEADER64 {
  std::uint16_t Magic;
  std::uint8_t MajorLinkerVersion, MinorLinkerVersion;
  std::uint32_t SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
  std::uint32_t AddressOfEntryPoint;
  std::uint32_t BaseOfCode;
  std::uint64_t ImageBase;
  std::uint32_t SectionAlignment, FileAlignment;
  std::uint16_t OsVersion[2], ImageVersion[2], SubsystemVersion[2];
  std::uint32_t Win32VersionValue;
  std::uint32_t SizeOfImage, SizeOfHeaders, CheckSum;
  std::uint16_t Subsystem, DllCharacteristics;
  std::uint64_t SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
  std::uint32_t LoaderFlags;
  std::uint32_t NumberOfRvaAndSizes;
};
static_assert(sizeof(OPTIONAL_HEADER64) == 112);
static_assert(offsetof(OPTIONAL_HEADER64, AddressOfEntryPoint) == 16);
static_assert(offsetof(OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(offsetof(OPTIONAL_HEADER64, SectionAlignment) == 32);
static_assert(offsetof(OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(offsetof(OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(offsetof(OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(offsetof(OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);

struct DATA_DIRECTORY {
  std::uint32_t VirtualAddress, Size;
};
static_assert(sizeof(DATA_DIRECTORY) == 8);

struct SECTION_HEADER {
  char Name[8];
  std::uint32_t VirtualSize, VirtualAddress;
  std::uint32_t SizeOfRawData, PointerToRawData;
  std::uint32_t PointerToRelocations, PointerToLinenumbers;
  std::uint16_t NumberOfRelocations, NumberOfLinenumbers;
  std::uint32_t Characteristics;
};
static_assert(sizeof(SECTION_HEADER) == 40);
static_assert(offsetof(SECTION_HEADER, VirtualAddress) == 12);
static_assert(offsetof(SECTION_HEADER, PointerToRawData) == 20);
static_assert(offsetof(SECTION_HEADER, Characteristics) == 36);

// One record of a COFF symbol table (the debug copies carry one); auxiliary records follow it.
struct __attribute__((packed)) COFF_SYMBOL {
  char ShortName[8];           // or four zero bytes and an offset into the string table
  std::uint32_t Value;         // offset within its section
  std::int16_t SectionNumber;  // 1-based; 0 and below name no section
  std::uint16_t Type;
  std::uint8_t StorageClass;
  std::uint8_t NumberOfAuxSymbols;
};
static_assert(sizeof(COFF_SYMBOL) == 18);
static_assert(offsetof(COFF_SYMBOL, Value) == 8);
static_assert(offsetof(COFF_SYMBOL, SectionNumber) == 12);
static_assert(offsetof(COFF_SYMBOL, NumberOfAuxSymbols) == 17);

struct BASE_RELOCATION_BLOCK {
  std::uint32_t PageRva, BlockSize;
};
static_assert(sizeof(BASE_RELOCATION_BLOCK) == 8);

constexpr std::uint16_t kDosMagic = 0x5A4D;  // "MZ"
constexpr std::size_t kDosLfanewOffset = 0x3C;
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kImportDirectory = 1;
constexpr std::uint32_t kRelocationDirectory = 5;
constexpr std::uint32_t kMaxDirectories = 16;
constexpr std::uint32_t kScnExecute = 0x20000000, kScnRead = 0x40000000, kScnWrite = 0x80000000;
constexpr std::uint16_t kRelAbsolute = 0, kRelDir64 = 10;
// Our images are a few pages; the cap keeps a hostile header from reserving gigabytes.
constexpr std::uint32_t kMaxImageSize = 256u << 20;
// PE: the base a linker gives is a multiple of 64 KiB.
constexpr std::uint64_t kImageBaseAlignment = 64 * 1024;
// Images run in this process, so they must fit below the top of its (48-bit) user address space.
constexpr std::uint64_t kUserAddressLimit = std::uint64_t{1} << 47;

inline std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

using Reader = ByteReader;

inline bool IsEfiSubsystem(std::uint16_t subsystem) { return subsystem >= 10 && subsystem <= 12; }

inline std::string SectionName(const SECTION_HEADER& header) {
  return std::string(header.Name, strnlen(header.Name, sizeof header.Name));
}

}  // namespace zema::pe_file
