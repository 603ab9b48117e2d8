// The PE32+ loader of the emulated platform and the process-wide registry of mapped images.
#include "emulator/loader/pe_loader.h"

#include "emulator/base/byte_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>

#include "emulator/base/file_read.h"
#include "emulator/loader/symbolizer.h"

namespace zema {
namespace {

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
  char ShortName[8];  // or four zero bytes and an offset into the string table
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

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

using Reader = ByteReader;

bool IsEfiSubsystem(std::uint16_t subsystem) {
  return subsystem >= 10 && subsystem <= 12;
}

std::string SectionName(const SECTION_HEADER& header) {
  return std::string(header.Name, strnlen(header.Name, sizeof header.Name));
}

// ---- registry ----
// Fixed slots of atomics so that the fault handler can read them without the lock.
struct RegistrySlot {
  std::atomic<const PeImage*> image{nullptr};
  std::atomic<std::uintptr_t> begin{0}, end{0};
  std::uint64_t preferredBase = 0;
  char name[96]{};
  char debugCopy[512]{};  // empty when none (or when its path does not fit)
};
constexpr std::size_t kRegistrySlots = 512;
RegistrySlot registry[kRegistrySlots];
std::atomic<std::size_t> registryUsed{0};  // one past the highest slot ever taken: scans stop there
std::mutex registryMutex;

std::span<RegistrySlot> UsedSlots() {
  return {registry, registryUsed.load(std::memory_order_acquire)};
}

bool Register(const PeImage* image) {
  std::lock_guard lock(registryMutex);
  for (std::size_t i = 0; i < kRegistrySlots; ++i) {
    RegistrySlot& slot = registry[i];
    if (slot.image.load(std::memory_order_relaxed) != nullptr) continue;
    const std::string& name = image->Name();
    const std::size_t length = std::min(name.size(), sizeof slot.name - 1);
    std::memcpy(slot.name, name.data(), length);
    slot.name[length] = '\0';
    const std::string debugCopy = image->DebugCopy().string();
    const bool fits = debugCopy.size() < sizeof slot.debugCopy;
    std::memcpy(slot.debugCopy, debugCopy.data(), fits ? debugCopy.size() : 0);
    slot.debugCopy[fits ? debugCopy.size() : 0] = '\0';
    slot.preferredBase = image->PreferredBase();
    const auto begin = reinterpret_cast<std::uintptr_t>(image->Base());
    slot.begin.store(begin, std::memory_order_relaxed);
    slot.end.store(begin + image->Size(), std::memory_order_relaxed);
    slot.image.store(image, std::memory_order_release);
    if (registryUsed.load(std::memory_order_relaxed) <= i) registryUsed.store(i + 1, std::memory_order_release);
    return true;
  }
  return false;
}

void Unregister(const PeImage* image) {
  std::lock_guard lock(registryMutex);
  for (RegistrySlot& slot : UsedSlots()) {
    if (slot.image.load(std::memory_order_relaxed) != image) continue;
    slot.image.store(nullptr, std::memory_order_release);
    slot.begin.store(0, std::memory_order_relaxed);
    slot.end.store(0, std::memory_order_relaxed);
  }
}

// The debug copy of an image: NAME.efi in one of the debug folders, holding the same code.
std::filesystem::path FindDebugCopy(const PeImage& image) {
  std::string stem = image.Name();
  if (stem.size() > 4 && stem.ends_with(".efi")) stem.resize(stem.size() - 4);
  if (stem.empty() || stem.find('/') != std::string::npos) return {};
  for (const std::filesystem::path& folder : DebugFolders()) {
    const std::filesystem::path candidate = folder / (stem + ".efi");
    std::error_code error;
    if (!std::filesystem::is_regular_file(candidate, error)) continue;
    std::string ignored;  // a copy that cannot be read is no copy
    const auto bytes = ReadRegularFile(candidate, PeImage::kMaxFileSize, &ignored);
    if (bytes && image.SameCode(*bytes)) return candidate;
  }
  return {};
}

std::uint64_t FirstCodeAddress(const PeImage& image) {
  for (const PeSection& section : image.Sections()) {
    if ((section.characteristics & kScnExecute) != 0) return reinterpret_cast<std::uintptr_t>(image.Base()) + section.rva;
  }
  return reinterpret_cast<std::uintptr_t>(image.Base());
}

}  // namespace

// Empty bodies that a debugger breaks on; the asm keeps each call from being optimised away.
extern "C" [[gnu::noinline, gnu::used]] void ZemaImageMapped(const char* debugCopy, std::uint64_t offset,
                                                              std::uint64_t codeAddress) {
  asm volatile("" : : "r"(debugCopy), "r"(offset), "r"(codeAddress) : "memory");
}

extern "C" [[gnu::noinline, gnu::used]] void ZemaImageUnmapped(std::uint64_t codeAddress) {
  asm volatile("" : : "r"(codeAddress) : "memory");
}

// Builds one image: validates the headers, maps, relocates and protects. Each step answers
// false with error_ set to what is wrong and where.
class PeMapper {
 public:
  PeMapper(std::span<const std::uint8_t> file, std::string name) : file_(file), name_(std::move(name)) {}

  std::unique_ptr<PeImage> Run(std::string* error) {
    image_.reset(new PeImage());
    image_->name_ = name_;
    if (!ParseHeaders() || !ParseSections() || !CheckDirectories() || !Map() || !Relocate() || !Protect()) {
      if (error != nullptr) *error = name_ + ": " + error_;
      return nullptr;  // image_'s destructor unmaps what was mapped
    }
    // Found before the image is registered: the registry's copy of the path is what the fault
    // handler reads.
    image_->debugCopy_ = FindDebugCopy(*image_);
    if (!Register(image_.get())) {
      if (error_.empty()) error_ = "too many images mapped at once";
      if (error != nullptr) *error = name_ + ": " + error_;
      return nullptr;  // image_'s destructor unmaps what was mapped
    }
    image_->registered_ = true;
    if (!image_->debugCopy_.empty()) {
      ZemaImageMapped(image_->debugCopy_.c_str(),
                      reinterpret_cast<std::uintptr_t>(image_->base_) - image_->preferredBase_,
                      FirstCodeAddress(*image_));
    }
    return std::move(image_);
  }

 private:
  bool Fail(std::string what) {
    error_ = std::move(what);
    return false;
  }

  bool ParseHeaders() {
    // The DOS header must be whole: e_lfanew sits at its end.
    if (file_.Size() < 64)
      return Fail("file of " + std::to_string(file_.Size()) + " bytes is too small for the DOS header (64 bytes)");
    if (*file_.Read<std::uint16_t>(0) != kDosMagic) return Fail("DOS header at offset 0x0 does not start with 'MZ'");
    const std::uint32_t lfanew = *file_.Read<std::uint32_t>(kDosLfanewOffset);
    if (lfanew >= file_.Size())
      return Fail("e_lfanew " + Hex(lfanew) + " at offset 0x3c points past the end of the file (" + Hex(file_.Size()) +
                  " bytes)");
    const auto signature = file_.Read<std::uint32_t>(lfanew);
    if (!signature) return Fail("PE signature at offset " + Hex(lfanew) + " runs past the end of the file");
    if (*signature != kPeSignature)
      return Fail("no 'PE\\0\\0' signature at offset " + Hex(lfanew) + " (found " + Hex(*signature) + ")");

    const std::uint64_t coffOffset = std::uint64_t{lfanew} + 4;
    const auto coff = file_.Read<COFF_FILE_HEADER>(coffOffset);
    if (!coff) return Fail("COFF header at offset " + Hex(coffOffset) + " runs past the end of the file");
    // The image runs natively in this process, so only x86-64 code can be loaded.
    if (coff->Machine != kMachineAmd64)
      return Fail("machine " + Hex(coff->Machine) + " in the COFF header at offset " + Hex(coffOffset) +
                  " is not AMD64 (0x8664)");
    coff_ = *coff;

    optionalOffset_ = coffOffset + sizeof(COFF_FILE_HEADER);
    const auto magic = file_.Read<std::uint16_t>(optionalOffset_);
    if (!magic) return Fail("optional header at offset " + Hex(optionalOffset_) + " runs past the end of the file");
    if (*magic != kPe32PlusMagic)
      return Fail("optional header magic " + Hex(*magic) + " at offset " + Hex(optionalOffset_) +
                  " is not PE32+ (0x20b)");
    // The fixed part must be declared and present before the directories.
    if (coff_.SizeOfOptionalHeader < sizeof(OPTIONAL_HEADER64))
      return Fail("SizeOfOptionalHeader " + std::to_string(coff_.SizeOfOptionalHeader) +
                  " is smaller than the PE32+ optional header (112 bytes)");
    const auto optional = file_.Read<OPTIONAL_HEADER64>(optionalOffset_);
    if (!optional) return Fail("optional header at offset " + Hex(optionalOffset_) + " runs past the end of the file");
    opt_ = *optional;
    if (opt_.NumberOfRvaAndSizes > kMaxDirectories)
      return Fail("NumberOfRvaAndSizes " + std::to_string(opt_.NumberOfRvaAndSizes) + " is more than 16");
    // The declared directories must lie inside the declared optional header.
    if (opt_.NumberOfRvaAndSizes * sizeof(DATA_DIRECTORY) > coff_.SizeOfOptionalHeader - sizeof(OPTIONAL_HEADER64))
      return Fail(std::to_string(opt_.NumberOfRvaAndSizes) + " data directories do not fit in SizeOfOptionalHeader " +
                  std::to_string(coff_.SizeOfOptionalHeader));
    if (!IsEfiSubsystem(opt_.Subsystem))
      return Fail("subsystem " + std::to_string(opt_.Subsystem) + " is not an EFI subsystem (10, 11 or 12)");

    // Sections are protected one by one, so each must start on its own page.
    const auto page = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
    if (opt_.SectionAlignment == 0 || opt_.SectionAlignment % page != 0)
      return Fail("SectionAlignment " + Hex(opt_.SectionAlignment) + " is not a multiple of the page size " +
                  Hex(page));
    if (opt_.SizeOfImage == 0 || opt_.SizeOfImage > kMaxImageSize)
      return Fail("SizeOfImage " + Hex(opt_.SizeOfImage) + " is zero or larger than " + Hex(kMaxImageSize));
    if (opt_.SizeOfHeaders == 0 || opt_.SizeOfHeaders > opt_.SizeOfImage)
      return Fail("SizeOfHeaders " + Hex(opt_.SizeOfHeaders) + " is zero or larger than SizeOfImage " +
                  Hex(opt_.SizeOfImage));
    // The base the code was linked for: relocations are applied against it, and an image without
    // them runs only there.
    if (opt_.ImageBase == 0 || opt_.ImageBase % kImageBaseAlignment != 0)
      return Fail("ImageBase " + Hex(opt_.ImageBase) + " is not a linked base (zero, or not a multiple of 64 KiB)");
    if (opt_.ImageBase > kUserAddressLimit - opt_.SizeOfImage)
      return Fail("ImageBase " + Hex(opt_.ImageBase) + " + SizeOfImage " + Hex(opt_.SizeOfImage) +
                  " reaches past the top of the address space images run in (" + Hex(kUserAddressLimit) + ")");
    return true;
  }

  bool ParseSections() {
    const std::uint64_t table = optionalOffset_ + coff_.SizeOfOptionalHeader;
    if (coff_.NumberOfSections == 0) return Fail("image has no sections");
    if (!file_.Fits(table, std::uint64_t{coff_.NumberOfSections} * sizeof(SECTION_HEADER)))
      return Fail("section table at offset " + Hex(table) + " (" + std::to_string(coff_.NumberOfSections) +
                  " sections) runs past the end of the file");
    if (!file_.Fits(0, opt_.SizeOfHeaders))
      return Fail("SizeOfHeaders " + Hex(opt_.SizeOfHeaders) + " runs past the end of the file (" + Hex(file_.Size()) +
                  " bytes)");
    std::uint64_t previousEnd = opt_.SizeOfHeaders;
    for (std::uint16_t i = 0; i < coff_.NumberOfSections; ++i) {
      const std::uint64_t at = table + std::uint64_t{i} * sizeof(SECTION_HEADER);
      const SECTION_HEADER s = *file_.Read<SECTION_HEADER>(at);
      const std::string where =
          "section " + std::to_string(i) + " '" + SectionName(s) + "' (header at offset " + Hex(at) + ")";
      // A linker may leave VirtualSize 0 and give only the raw size.
      const std::uint32_t mapped = s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
      if (s.SizeOfRawData != 0 && !file_.Fits(s.PointerToRawData, s.SizeOfRawData))
        return Fail(where + ": raw data " + Hex(s.PointerToRawData) + "+" + Hex(s.SizeOfRawData) +
                    " runs past the end of the file (" + Hex(file_.Size()) + " bytes)");
      if (s.VirtualAddress > opt_.SizeOfImage || mapped > opt_.SizeOfImage - s.VirtualAddress)
        return Fail(where + ": virtual range " + Hex(s.VirtualAddress) + "+" + Hex(mapped) +
                    " lies outside SizeOfImage " + Hex(opt_.SizeOfImage));
      if (s.VirtualAddress % opt_.SectionAlignment != 0)
        return Fail(where + ": RVA " + Hex(s.VirtualAddress) + " is not aligned to SectionAlignment " +
                    Hex(opt_.SectionAlignment));
      // Ascending, non-overlapping and clear of the headers, so that each page has one owner.
      if (s.VirtualAddress < previousEnd)
        return Fail(where + ": RVA " + Hex(s.VirtualAddress) +
                    " overlaps the headers or the previous section (which end at " + Hex(previousEnd) + ")");
      previousEnd = std::uint64_t{s.VirtualAddress} + mapped;
      headers_.push_back(s);
      image_->sections_.push_back(
          {SectionName(s), s.VirtualAddress, s.VirtualSize, s.SizeOfRawData, s.Characteristics});
    }
    // The entry must be code of this image.
    const auto* entry = SectionAt(opt_.AddressOfEntryPoint);
    if (entry == nullptr || (entry->Characteristics & kScnExecute) == 0)
      return Fail("entry point RVA " + Hex(opt_.AddressOfEntryPoint) + " is not inside an executable section");
    return true;
  }

  const SECTION_HEADER* SectionAt(std::uint32_t rva) const {
    for (const SECTION_HEADER& s : headers_) {
      const std::uint32_t mapped = s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
      if (rva >= s.VirtualAddress && rva - s.VirtualAddress < mapped) return &s;
    }
    return nullptr;
  }

  DATA_DIRECTORY Directory(std::uint32_t index) const {
    if (index >= opt_.NumberOfRvaAndSizes) return {};
    return file_.Read<DATA_DIRECTORY>(optionalOffset_ + sizeof(OPTIONAL_HEADER64) + index * sizeof(DATA_DIRECTORY))
        .value_or(DATA_DIRECTORY{});
  }

  bool CheckDirectories() {
    // Nothing here resolves imports: a firmware image reaches the platform only through tables.
    const DATA_DIRECTORY imports = Directory(kImportDirectory);
    if (imports.Size != 0)
      return Fail("image has an import table (directory at RVA " + Hex(imports.VirtualAddress) + ", " +
                  Hex(imports.Size) + " bytes)");
    relocs_ = Directory(kRelocationDirectory);
    if (relocs_.Size != 0 &&
        (relocs_.VirtualAddress > opt_.SizeOfImage || relocs_.Size > opt_.SizeOfImage - relocs_.VirtualAddress))
      return Fail("relocation directory at RVA " + Hex(relocs_.VirtualAddress) + " (" + Hex(relocs_.Size) +
                  " bytes) lies outside SizeOfImage " + Hex(opt_.SizeOfImage));
    return true;
  }

  bool Map() {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = (std::size_t{opt_.SizeOfImage} + page - 1) / page * page;
    // Without relocations the image runs only where it was linked, whether or not its header says
    // they were stripped: nothing could correct its addresses anywhere else.
    const bool fixed = relocs_.Size == 0;
    void* want = fixed ? reinterpret_cast<void*>(opt_.ImageBase) : nullptr;
    void* base = mmap(want, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | (fixed ? MAP_FIXED_NOREPLACE : 0), -1, 0);
    // Kernels before 4.17 treat MAP_FIXED_NOREPLACE as a hint only.
    if (fixed && base != MAP_FAILED && base != want) {
      munmap(base, size);
      base = MAP_FAILED;
      errno = EEXIST;
    }
    if (base == MAP_FAILED)
      return Fail(std::string("cannot map ") + Hex(size) + " bytes" +
                  (fixed ? " at its fixed ImageBase " + Hex(opt_.ImageBase) +
                               ", and it has no base relocations to run anywhere else"
                         : "") +
                  ": " + std::strerror(errno));
    image_->base_ = static_cast<std::uint8_t*>(base);
    image_->size_ = size;
    image_->entryRva_ = opt_.AddressOfEntryPoint;
    image_->machine_ = coff_.Machine;
    image_->subsystem_ = opt_.Subsystem;
    image_->preferredBase_ = opt_.ImageBase;
    std::memcpy(image_->base_, file_.Slice(0, opt_.SizeOfHeaders).data(), opt_.SizeOfHeaders);
    for (const SECTION_HEADER& s : headers_) {
      const std::uint32_t mapped = s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
      const std::uint32_t copy = std::min(mapped, s.SizeOfRawData);  // the rest stays zero
      if (copy != 0) std::memcpy(image_->base_ + s.VirtualAddress, file_.Slice(s.PointerToRawData, copy).data(), copy);
    }
    return true;
  }

  bool Relocate() {
    if (relocs_.Size == 0) return true;
    // The directory is copied out first: relocated slots must not change the entries being read.
    const Reader mappedImage({image_->base_, opt_.SizeOfImage});
    const auto table = mappedImage.Slice(relocs_.VirtualAddress, relocs_.Size);
    const std::vector<std::uint8_t> copy(table.begin(), table.end());
    const Reader dir(copy);
    const std::uint64_t delta = reinterpret_cast<std::uintptr_t>(image_->base_) - opt_.ImageBase;
    std::uint64_t offset = 0;
    while (offset < dir.Size()) {
      const std::string where = "relocation block at RVA " + Hex(relocs_.VirtualAddress + offset);
      const auto block = dir.Read<BASE_RELOCATION_BLOCK>(offset);
      if (!block) return Fail(where + ": header runs past the relocation directory (" + Hex(relocs_.Size) + " bytes)");
      if (block->BlockSize < sizeof(BASE_RELOCATION_BLOCK))
        return Fail(where + ": size " + Hex(block->BlockSize) + " is smaller than its 8-byte header");
      if (!dir.Fits(offset, block->BlockSize))
        return Fail(where + ": size " + Hex(block->BlockSize) + " runs past the relocation directory (" +
                    Hex(relocs_.Size) + " bytes)");
      if (block->BlockSize % 2 != 0)
        return Fail(where + ": size " + Hex(block->BlockSize) + " is not a whole number of 2-byte entries");
      for (std::uint64_t e = sizeof(BASE_RELOCATION_BLOCK); e < block->BlockSize; e += 2) {
        const std::uint16_t entry = *dir.Read<std::uint16_t>(offset + e);
        const std::uint16_t type = entry >> 12;
        const std::uint32_t within = entry & 0xFFF;
        if (type == kRelAbsolute) continue;  // padding
        if (type != kRelDir64)
          return Fail(where + ", entry " + std::to_string((e - 8) / 2) + ": relocation type " + std::to_string(type) +
                      " is not supported (only DIR64 and ABSOLUTE)");
        const std::uint64_t slot = std::uint64_t{block->PageRva} + within;
        if (!mappedImage.Fits(slot, sizeof(std::uint64_t)))
          return Fail(where + ", entry " + std::to_string((e - 8) / 2) + ": slot RVA " + Hex(slot) +
                      " lies outside the image (" + Hex(opt_.SizeOfImage) + " bytes)");
        std::uint64_t value;
        std::memcpy(&value, image_->base_ + slot, sizeof value);
        value += delta;
        std::memcpy(image_->base_ + slot, &value, sizeof value);
        image_->relocations_.push_back(static_cast<std::uint32_t>(slot));
      }
      offset += block->BlockSize;
    }
    return true;
  }

  bool Protect() {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Headers and gaps read-only; each section then gets what its flags ask for.
    if (mprotect(image_->base_, image_->size_, PROT_READ) != 0)
      return Fail(std::string("mprotect of the image failed: ") + std::strerror(errno));
    for (const SECTION_HEADER& s : headers_) {
      const std::uint32_t mapped = s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
      if (mapped == 0) continue;
      const std::size_t length = (std::size_t{mapped} + page - 1) / page * page;
      const int prot = ((s.Characteristics & kScnRead) ? PROT_READ : 0) |
                       ((s.Characteristics & kScnWrite) ? PROT_WRITE : 0) |
                       ((s.Characteristics & kScnExecute) ? PROT_EXEC : 0);
      if (mprotect(image_->base_ + s.VirtualAddress, length, prot) != 0)
        return Fail("mprotect of section '" + SectionName(s) + "' failed: " + std::strerror(errno));
    }
    return true;
  }

  Reader file_;
  std::string name_;
  std::string error_;
  std::unique_ptr<PeImage> image_;
  COFF_FILE_HEADER coff_{};
  OPTIONAL_HEADER64 opt_{};
  std::uint64_t optionalOffset_ = 0;
  DATA_DIRECTORY relocs_{};
  std::vector<SECTION_HEADER> headers_;
};

std::unique_ptr<PeImage> PeImage::Load(std::span<const std::uint8_t> file, std::string name, std::string* error) {
  return PeMapper(file, std::move(name)).Run(error);
}

std::unique_ptr<PeImage> PeImage::LoadFile(const std::filesystem::path& path, std::string* error) {
  std::string why;
  const auto bytes = ReadRegularFile(path, PeImage::kMaxFileSize, &why);
  if (!bytes) {
    if (error != nullptr) *error = path.string() + ": " + why;
    return nullptr;
  }
  return Load(*bytes, path.stem().string(), error);
}

bool PeImage::SameCode(std::span<const std::uint8_t> file) const { return SameCodeSections(file, true); }

bool PeImage::SameCodeSections(std::span<const std::uint8_t> file, bool compareBytes) const {
  const Reader reader(file);
  const auto lfanew = reader.Read<std::uint32_t>(kDosLfanewOffset);
  if (!lfanew || reader.Read<std::uint16_t>(0).value_or(0) != kDosMagic) return false;
  const auto coff = reader.Read<COFF_FILE_HEADER>(std::uint64_t{*lfanew} + 4);
  const auto optional = reader.Read<OPTIONAL_HEADER64>(std::uint64_t{*lfanew} + 4 + sizeof(COFF_FILE_HEADER));
  if (!coff || !optional || optional->Magic != kPe32PlusMagic || optional->ImageBase != preferredBase_) return false;
  const std::uint64_t table = std::uint64_t{*lfanew} + 4 + sizeof(COFF_FILE_HEADER) + coff->SizeOfOptionalHeader;
  const std::uint64_t delta = reinterpret_cast<std::uintptr_t>(base_) - preferredBase_;
  std::size_t codeSections = 0;
  for (std::uint16_t i = 0; i < coff->NumberOfSections; ++i) {
    const auto header = reader.Read<SECTION_HEADER>(table + std::uint64_t{i} * sizeof(SECTION_HEADER));
    if (!header) return false;
    if ((header->Characteristics & kScnExecute) == 0) continue;
    ++codeSections;
    const auto mine = std::find_if(sections_.begin(), sections_.end(), [&](const PeSection& s) {
      return s.rva == header->VirtualAddress && s.virtualSize == header->VirtualSize && s.name == SectionName(*header);
    });
    const std::uint32_t length = std::min(header->VirtualSize, header->SizeOfRawData);
    if (mine == sections_.end() || !reader.Fits(header->PointerToRawData, length)) return false;
    if (!compareBytes) continue;
    // The file's bytes as this image's relocations changed them.
    std::vector<std::uint8_t> expected(file.begin() + header->PointerToRawData,
                                       file.begin() + header->PointerToRawData + length);
    for (const std::uint32_t slot : relocations_) {
      if (slot < header->VirtualAddress || slot - header->VirtualAddress > length - std::min<std::uint32_t>(length, 8))
        continue;
      std::uint64_t value;
      std::memcpy(&value, expected.data() + (slot - header->VirtualAddress), sizeof value);
      value += delta;
      std::memcpy(expected.data() + (slot - header->VirtualAddress), &value, sizeof value);
    }
    if (std::memcmp(expected.data(), base_ + header->VirtualAddress, length) != 0) return false;
  }
  const auto mappedCode = static_cast<std::size_t>(std::count_if(
      sections_.begin(), sections_.end(), [](const PeSection& s) { return (s.characteristics & kScnExecute) != 0; }));
  return codeSections != 0 && codeSections == mappedCode;
}

namespace {

// Whether a symbol of the table is routine `name`: the name itself, or, for a plain name, a
// function decorated the Microsoft way, of the global namespace ("?NAME@@" and its type) or of a
// file's anonymous namespace ("?NAME@?A0x1234ABCD@@" and its type).
bool NamesRoutine(std::string_view symbol, std::string_view name) {
  if (symbol == name) return true;
  if (name.empty() || name.front() == '?' || symbol.size() <= name.size() + 1 || symbol.front() != '?' ||
      symbol.substr(1, name.size()) != name || symbol[1 + name.size()] != '@') {
    return false;
  }
  std::string_view scope = symbol.substr(2 + name.size());
  if (scope.starts_with("?A0x")) {
    const std::size_t end = scope.find('@');
    if (end == std::string_view::npos) return false;
    scope.remove_prefix(end + 1);
  }
  return scope.starts_with("@");
}

// The name of a symbol record: inline when it fits eight bytes, else in the string table.
std::optional<std::string_view> SymbolName(const Reader& file, const COFF_SYMBOL& symbol, std::uint64_t strings) {
  std::uint32_t zero, offset;
  std::memcpy(&zero, symbol.ShortName, 4);
  std::memcpy(&offset, symbol.ShortName + 4, 4);
  if (zero != 0) return std::string_view(symbol.ShortName, strnlen(symbol.ShortName, sizeof symbol.ShortName));
  const std::uint64_t at = strings + offset;
  if (!file.Fits(at, 1)) return std::nullopt;
  const auto rest = file.Slice(at, file.Size() - at);
  const auto* text = reinterpret_cast<const char*>(rest.data());
  return std::string_view(text, strnlen(text, rest.size()));
}

}  // namespace

// Each symbol of a debug copy's table that names a place in a code section, as (name, RVA, end
// of its section); false with *why when the copy cannot be read, has no table, or does not hold
// this image's code (its code sections where the image has them, when sameBytes is false).
bool PeImage::ForEachCodeSymbol(const std::filesystem::path& copy, bool sameBytes,
                                const std::function<void(std::string_view, std::uint32_t, std::uint32_t)>& each,
                                std::string* why) const {
  const auto bytes = ReadRegularFile(copy, kMaxFileSize, why);
  if (!bytes) {
    *why = copy.string() + ": " + *why;
    return false;
  }
  // The copy may have been rebuilt since the image was mapped: its symbols then place other code.
  if (!SameCodeSections(*bytes, sameBytes)) {
    *why = copy.string() + (sameBytes ? " no longer holds this image's code" : " does not place its code as this image");
    return false;
  }
  const Reader file(*bytes);
  const std::uint64_t coffOffset = std::uint64_t{*file.Read<std::uint32_t>(kDosLfanewOffset)} + 4;
  const COFF_FILE_HEADER coff = *file.Read<COFF_FILE_HEADER>(coffOffset);
  const std::uint64_t sectionTable = coffOffset + sizeof(COFF_FILE_HEADER) + coff.SizeOfOptionalHeader;
  const std::uint64_t symbols = coff.PointerToSymbolTable;
  const std::uint64_t strings = symbols + std::uint64_t{coff.NumberOfSymbols} * sizeof(COFF_SYMBOL);
  if (symbols == 0 || !file.Fits(symbols, strings - symbols)) {
    *why = copy.string() + " has no whole symbol table";
    return false;
  }
  for (std::uint64_t index = 0; index < coff.NumberOfSymbols; ++index) {
    const COFF_SYMBOL symbol = *file.Read<COFF_SYMBOL>(symbols + index * sizeof(COFF_SYMBOL));
    const std::uint64_t owner = static_cast<std::uint16_t>(symbol.SectionNumber);
    index += symbol.NumberOfAuxSymbols;
    if (symbol.SectionNumber <= 0 || owner > coff.NumberOfSections) continue;
    const auto named = SymbolName(file, symbol, strings);
    if (!named) continue;
    const auto section = file.Read<SECTION_HEADER>(sectionTable + (owner - 1) * sizeof(SECTION_HEADER));
    // Only code: a routine's address, not data that shares its name.
    if (!section || (section->Characteristics & kScnExecute) == 0 || symbol.Value >= section->VirtualSize) continue;
    each(*named, section->VirtualAddress + symbol.Value, section->VirtualAddress + section->VirtualSize);
  }
  return true;
}

void* PeImage::Routine(std::string_view name, std::string* error) const {
  const auto fail = [&](const std::string& why) -> void* {
    if (error != nullptr) *error = name_ + ": " + why;
    return nullptr;
  };
  if (debugCopy_.empty()) return fail("no debug copy holding this image's code was found (build the images)");
  std::vector<std::uint32_t> found;  // RVAs of the matching routines
  std::string why;
  const bool read = ForEachCodeSymbol(
      debugCopy_, true,
      [&](std::string_view symbol, std::uint32_t rva, std::uint32_t) {
        if (NamesRoutine(symbol, name) && std::find(found.begin(), found.end(), rva) == found.end())
          found.push_back(rva);
      },
      &why);
  if (!read) return fail(why);
  if (found.empty()) return fail("no routine '" + std::string(name) + "' in the symbols of " + debugCopy_.string());
  if (found.size() > 1)
    return fail(std::to_string(found.size()) + " routines are named '" + std::string(name) +
                "'; give the decorated name of one");
  return base_ + found.front();
}

std::span<const std::uint8_t> PeFileSection(std::span<const std::uint8_t> bytes, std::string_view name) {
  const Reader file(bytes);
  const auto lfanew = file.Read<std::uint32_t>(kDosLfanewOffset);
  if (!lfanew) return {};
  const std::uint64_t coffOffset = std::uint64_t{*lfanew} + 4;
  const auto coff = file.Read<COFF_FILE_HEADER>(coffOffset);
  if (!coff) return {};
  const std::uint64_t strings =
      std::uint64_t{coff->PointerToSymbolTable} + std::uint64_t{coff->NumberOfSymbols} * sizeof(COFF_SYMBOL);
  const std::uint64_t table = coffOffset + sizeof(COFF_FILE_HEADER) + coff->SizeOfOptionalHeader;
  for (std::uint64_t index = 0; index < coff->NumberOfSections; ++index) {
    const auto section = file.Read<SECTION_HEADER>(table + index * sizeof(SECTION_HEADER));
    if (!section) return {};
    std::string_view stored(section->Name, strnlen(section->Name, sizeof section->Name));
    if (stored.size() > 1 && stored.front() == '/') {
      std::uint64_t offset = 0;
      for (const char digit : stored.substr(1)) {
        if (digit < '0' || digit > '9') return {};
        offset = offset * 10 + static_cast<std::uint64_t>(digit - '0');
        if (offset > UINT32_MAX) return {};
      }
      COFF_SYMBOL holder{};  // the string-table reader takes a record's "zero, offset" form
      std::memcpy(holder.ShortName + 4, &offset, 4);
      const auto text = SymbolName(file, holder, strings);
      if (!text) return {};
      stored = *text;
    }
    if (stored != name) continue;
    const std::uint32_t size = section->VirtualSize != 0 && section->VirtualSize < section->SizeOfRawData
                                   ? section->VirtualSize
                                   : section->SizeOfRawData;
    return file.Slice(section->PointerToRawData, size);
  }
  return {};
}

std::optional<std::vector<PeRoutine>> PeImage::Routines(std::string* error, bool* sameCode) const {
  std::vector<PeRoutine> routines;
  const auto collect = [&](std::string_view, std::uint32_t rva, std::uint32_t sectionEnd) {
    routines.push_back({rva, sectionEnd});
  };
  std::string why = "no debug copy holding this image's code was found (build the images)";
  bool found = !debugCopy_.empty() && ForEachCodeSymbol(debugCopy_, true, collect, &why);
  if (sameCode != nullptr) {
    *sameCode = found;
    // A damaged image is no longer its copy's code, but the copy of its name still places its routines.
    for (const std::filesystem::path& folder : DebugFolders()) {
      const std::filesystem::path copy = folder / (name_ + ".efi");
      std::error_code error;
      if (found || !std::filesystem::is_regular_file(copy, error)) continue;
      routines.clear();
      std::string notThis;
      found = ForEachCodeSymbol(copy, false, collect, &notThis);
    }
  }
  if (!found) {
    if (error != nullptr) *error = name_ + ": " + why;
    return std::nullopt;
  }
  // A routine runs up to the next symbol of its section (names that share an address count once).
  std::sort(routines.begin(), routines.end(), [](const PeRoutine& a, const PeRoutine& b) { return a.rva < b.rva; });
  routines.erase(std::unique(routines.begin(), routines.end(),
                             [](const PeRoutine& a, const PeRoutine& b) { return a.rva == b.rva; }),
                 routines.end());
  for (std::size_t n = 0; n + 1 < routines.size(); ++n) {
    routines[n].end = std::min(routines[n].end, routines[n + 1].rva);
  }
  return routines;
}

PeImage::~PeImage() {
  if (registered_ && !debugCopy_.empty()) ZemaImageUnmapped(FirstCodeAddress(*this));
  if (registered_) Unregister(this);
  if (base_ != nullptr) munmap(base_, size_);
}

bool PeImage::Contains(const void* address) const {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  const auto b = reinterpret_cast<std::uintptr_t>(base_);
  return a >= b && a - b < size_;
}

const PeImage* PeImage::Containing(const void* address) {
  std::lock_guard lock(registryMutex);
  for (const RegistrySlot& slot : UsedSlots()) {
    const PeImage* image = slot.image.load(std::memory_order_acquire);
    if (image != nullptr && image->Contains(address)) return image;
  }
  return nullptr;
}

bool PeImage::FindForSignal(std::uintptr_t address, SignalView* view) noexcept {
  for (const RegistrySlot& slot : UsedSlots()) {
    if (slot.image.load(std::memory_order_acquire) == nullptr) continue;
    const std::uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
    const std::uintptr_t end = slot.end.load(std::memory_order_relaxed);
    if (address >= begin && address < end) {
      *view = SignalView{begin, slot.preferredBase, slot.name, slot.debugCopy};
      return true;
    }
  }
  return false;
}

bool PeImage::FindForSignal(std::uintptr_t address, std::uintptr_t* base, const char** name) noexcept {
  SignalView view{};
  if (!FindForSignal(address, &view)) return false;
  *base = view.base;
  *name = view.name;
  return true;
}

}  // namespace zema
