// The PE32+ loader of the emulated platform: headers checked, sections mapped with their rights,
// relocations applied; the registry and the debug copies are files of their own.
#include "emulator/loader/pe_loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "emulator/base/file_read.h"
#include "emulator/loader/debug_copy.h"
#include "emulator/loader/image_registry.h"
#include "emulator/loader/pe_format.h"

namespace zema {

using namespace pe_file;

// Builds one image: validates the headers, maps, relocates and protects. Each step answers an
// Error saying what is wrong and where.
class PeMapper {
 public:
  PeMapper(std::span<const std::uint8_t> file, std::string name) : file_(file), name_(std::move(name)) {}

  // Meant to be called once per PeMapper: the steps append to headers_ and the finished image is
  // moved out at the end.
  Result<std::unique_ptr<PeImage>> Run() {
    image_.reset(new PeImage());
    image_->name_ = name_;
    // The order matters. The section checks use the parsed headers, Map needs relocs_ to choose
    // between a fixed and a free address, Relocate writes to pages that are still writable, and
    // Protect takes that right away last.
    for (Status (PeMapper::*step)() : {&PeMapper::ParseHeaders, &PeMapper::ParseSections, &PeMapper::CheckDirectories,
                                       &PeMapper::Map, &PeMapper::Relocate, &PeMapper::Protect}) {
      // image_'s destructor unmaps what was mapped
      if (Status done = (this->*step)(); !done) return done.error().Within(name_);
    }
    // Found before the image is registered: the registry's copy of the path is what the fault
    // handler reads.
    image_->debugCopy_ = FindDebugCopy(*image_);
    // registered_ is set only after this succeeds, so when all slots are taken the destructor
    // unmaps the image without unregistering it or telling the debugger.
    if (!RegisterImage(image_.get())) return Error{name_ + ": too many images mapped at once"};
    image_->registered_ = true;
    if (!image_->debugCopy_.empty()) {
      // The offset is what must be added to a linked address to get the mapped one: linked at
      // 0x10000 and mapped at 0x7f0000010000, it is 0x7f0000000000.
      ZemaImageMapped(image_->debugCopy_.c_str(),
                      reinterpret_cast<std::uintptr_t>(image_->base_) - image_->preferredBase_,
                      FirstCodeAddress(*image_));
    }
    return std::move(image_);
  }

 private:
  static Error Fail(std::string what) { return Error{std::move(what)}; }

  // Fills coff_, opt_ and optionalOffset_, which the later steps use without checking them again;
  // a limit loosened here has to be made good there.
  Status ParseHeaders() {
    // The DOS header must be whole: e_lfanew sits at its end.
    if (file_.Size() < 64)
      return Fail("file of " + std::to_string(file_.Size()) + " bytes is too small for the DOS header (64 bytes)");
    if (*file_.Read<std::uint16_t>(0, "DOS magic") != kDosMagic)
      return Fail("DOS header at offset 0x0 does not start with 'MZ'");
    // The dereference relies on the size check above: the field takes bytes 0x3c to 0x3f, the last
    // four of the 64.
    const std::uint32_t lfanew = *file_.Read<std::uint32_t>(kDosLfanewOffset, "e_lfanew");
    if (lfanew >= file_.Size())
      return Fail("e_lfanew " + Hex(lfanew) + " at offset 0x3c points past the end of the file (" + Hex(file_.Size()) +
                  " bytes)");
    const auto signature = file_.Read<std::uint32_t>(lfanew, "PE signature");
    if (!signature) return signature.error();
    if (*signature != kPeSignature)
      return Fail("no 'PE\\0\\0' signature at offset " + Hex(lfanew) + " (found " + Hex(*signature) + ")");

    // Widened before the addition, so that an e_lfanew close to 4 GiB cannot wrap round to the
    // start of the file.
    const std::uint64_t coffOffset = std::uint64_t{lfanew} + 4;
    const auto coff = file_.Read<COFF_FILE_HEADER>(coffOffset, "COFF header");
    if (!coff) return coff.error();
    // The image runs natively in this process, so only x86-64 code can be loaded.
    if (coff->Machine != kMachineAmd64)
      return Fail("machine " + Hex(coff->Machine) + " in the COFF header at offset " + Hex(coffOffset) +
                  " is not AMD64 (0x8664)");
    coff_ = *coff;

    optionalOffset_ = coffOffset + sizeof(COFF_FILE_HEADER);
    // The magic is read alone, before the size checks, so that a 32-bit image is reported as not
    // PE32+ and not as having too small a header.
    const auto magic = file_.Read<std::uint16_t>(optionalOffset_, "optional header magic");
    if (!magic) return magic.error();
    if (*magic != kPe32PlusMagic)
      return Fail("optional header magic " + Hex(*magic) + " at offset " + Hex(optionalOffset_) +
                  " is not PE32+ (0x20b)");
    // The fixed part must be declared and present before the directories.
    if (coff_.SizeOfOptionalHeader < sizeof(OPTIONAL_HEADER64))
      return Fail("SizeOfOptionalHeader " + std::to_string(coff_.SizeOfOptionalHeader) +
                  " is smaller than the PE32+ optional header (112 bytes)");
    const auto optional = file_.Read<OPTIONAL_HEADER64>(optionalOffset_, "optional header");
    if (!optional) return optional.error();
    opt_ = *optional;
    // With the limit of 16, the directories take at most 16 * 8 = 128 bytes, for which
    // SizeOfOptionalHeader must be at least 112 + 128 = 240.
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
    // Zero needs its own test, as 0 % page is 0 and would pass; ParseSections later divides by
    // this value.
    if (opt_.SectionAlignment == 0 || opt_.SectionAlignment % page != 0)
      return Fail("SectionAlignment " + Hex(opt_.SectionAlignment) + " is not a multiple of the page size " +
                  Hex(page));
    // The upper limit also keeps the subtraction from kUserAddressLimit below from wrapping.
    if (opt_.SizeOfImage == 0 || opt_.SizeOfImage > kMaxImageSize)
      return Fail("SizeOfImage " + Hex(opt_.SizeOfImage) + " is zero or larger than " + Hex(kMaxImageSize));
    if (opt_.SizeOfHeaders == 0 || opt_.SizeOfHeaders > opt_.SizeOfImage)
      return Fail("SizeOfHeaders " + Hex(opt_.SizeOfHeaders) + " is zero or larger than SizeOfImage " +
                  Hex(opt_.SizeOfImage));
    // The base the code was linked for: relocations are applied against it, and an image without
    // them runs only there.
    if (opt_.ImageBase == 0 || opt_.ImageBase % kImageBaseAlignment != 0)
      return Fail("ImageBase " + Hex(opt_.ImageBase) + " is not a linked base (zero, or not a multiple of 64 KiB)");
    // Written as a subtraction because ImageBase + SizeOfImage could wrap for a base near the top
    // of 64 bits and then look small.
    if (opt_.ImageBase > kUserAddressLimit - opt_.SizeOfImage)
      return Fail("ImageBase " + Hex(opt_.ImageBase) + " + SizeOfImage " + Hex(opt_.SizeOfImage) +
                  " reaches past the top of the address space images run in (" + Hex(kUserAddressLimit) + ")");
    return {};
  }

  Status ParseSections() {
    // The table starts after the declared size of the optional header, not after the structure
    // read here, since the directories lie in between. An optional header at 0x98 with 240
    // declared bytes puts it at 0x188.
    const std::uint64_t table = optionalOffset_ + coff_.SizeOfOptionalHeader;
    if (coff_.NumberOfSections == 0) return Fail("image has no sections");
    if (Status fits = file_.Check("section table of " + std::to_string(coff_.NumberOfSections) + " sections", table,
                                  std::uint64_t{coff_.NumberOfSections} * sizeof(SECTION_HEADER));
        !fits)
      return fits;
    // Map copies this many header bytes and dereferences the slice unchecked, so the file must be
    // shown to hold them here.
    if (Status fits = file_.Check("SizeOfHeaders " + Hex(opt_.SizeOfHeaders), 0, opt_.SizeOfHeaders); !fits)
      return fits;
    std::uint64_t previousEnd = opt_.SizeOfHeaders;
    for (std::uint16_t i = 0; i < coff_.NumberOfSections; ++i) {
      const std::uint64_t at = table + std::uint64_t{i} * sizeof(SECTION_HEADER);
      const SECTION_HEADER s = *file_.Read<SECTION_HEADER>(at, "section header");  // inside the table checked above
      const std::string where =
          "section " + std::to_string(i) + " '" + SectionName(s) + "' (header at offset " + Hex(at) + ")";
      // A linker may leave VirtualSize 0 and give only the raw size.
      const std::uint32_t mapped = s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
      // A section with no raw data, such as one of zeroed globals, takes nothing from the file, so
      // its PointerToRawData is not looked at.
      if (s.SizeOfRawData != 0)
        if (Status fits = file_.Check("raw data", s.PointerToRawData, s.SizeOfRawData); !fits)
          return fits.error().Within(where);
      // The first test keeps the subtraction in the second from wrapping. In an image of 0x4000
      // bytes, a section at 0x3000 may map up to 0x1000.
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
      // The end is not rounded up, yet no page is shared: after an end of 0x1234, the next aligned
      // start is 0x2000 or higher when pages are 4 KiB.
      previousEnd = std::uint64_t{s.VirtualAddress} + mapped;
      headers_.push_back(s);
      image_->sections_.push_back(
          {SectionName(s), s.VirtualAddress, s.VirtualSize, s.SizeOfRawData, s.Characteristics});
    }
    // The entry must be code of this image.
    const auto* entry = SectionAt(opt_.AddressOfEntryPoint);
    if (entry == nullptr || (entry->Characteristics & kScnExecute) == 0)
      return Fail("entry point RVA " + Hex(opt_.AddressOfEntryPoint) + " is not inside an executable section");
    return {};
  }

  // The end is exclusive: a section at 0x1000 with 0x200 bytes holds RVAs 0x1000 to 0x11ff, and
  // one of size 0 holds none.
  const SECTION_HEADER* SectionAt(std::uint32_t rva) const {
    for (const SECTION_HEADER& s : headers_) {
      const std::uint32_t mapped = s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
      if (rva >= s.VirtualAddress && rva - s.VirtualAddress < mapped) return &s;
    }
    return nullptr;
  }

  // A directory the image does not declare reads as all zeros, so callers need only test Size and
  // cannot tell absent from empty.
  DATA_DIRECTORY Directory(std::uint32_t index) const {
    if (index >= opt_.NumberOfRvaAndSizes) return {};
    // Inside the optional header, which ParseHeaders found whole.
    return *file_.Read<DATA_DIRECTORY>(optionalOffset_ + sizeof(OPTIONAL_HEADER64) + index * sizeof(DATA_DIRECTORY),
                                       "data directory");
  }

  Status CheckDirectories() {
    // Nothing here resolves imports: a firmware image reaches the platform only through tables.
    const DATA_DIRECTORY imports = Directory(kImportDirectory);
    if (imports.Size != 0)
      return Fail("image has an import table (directory at RVA " + Hex(imports.VirtualAddress) + ", " +
                  Hex(imports.Size) + " bytes)");
    // The range is checked against SizeOfImage, not the file, because Relocate reads the table
    // from the mapped image.
    relocs_ = Directory(kRelocationDirectory);
    if (relocs_.Size != 0 &&
        (relocs_.VirtualAddress > opt_.SizeOfImage || relocs_.Size > opt_.SizeOfImage - relocs_.VirtualAddress))
      return Fail("relocation directory at RVA " + Hex(relocs_.VirtualAddress) + " (" + Hex(relocs_.Size) +
                  " bytes) lies outside SizeOfImage " + Hex(opt_.SizeOfImage));
    return {};
  }

  Status Map() {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4 KiB pages, 0x5001 bytes become 0x6000.
    const std::size_t size = (std::size_t{opt_.SizeOfImage} + page - 1) / page * page;
    // Without relocations the image runs only where it was linked, whether or not its header says
    // they were stripped: nothing could correct its addresses anywhere else.
    const bool fixed = relocs_.Size == 0;
    void* want = fixed ? reinterpret_cast<void*>(opt_.ImageBase) : nullptr;
    // The pages start zeroed and writable, for the copying and relocating to come.
    // MAP_FIXED_NOREPLACE makes the call fail where plain MAP_FIXED would replace a mapping this
    // process already has there.
    void* base = mmap(want, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | (fixed ? MAP_FIXED_NOREPLACE : 0), -1, 0);
    // Kernels before 4.17 treat MAP_FIXED_NOREPLACE as a hint only.
    if (fixed && base != MAP_FAILED && base != want) {
      munmap(base, size);
      base = MAP_FAILED;
      // Set after munmap, which may change errno itself; the message below reads it.
      errno = EEXIST;
    }
    if (base == MAP_FAILED)
      return Fail(std::string("cannot map ") + Hex(size) + " bytes" +
                  (fixed ? " at its fixed ImageBase " + Hex(opt_.ImageBase) +
                               ", and it has no base relocations to run anywhere else"
                         : "") +
                  ": " + std::strerror(errno));
    // From here on the destructor unmaps the pages if a later step fails. base_ is never given
    // MAP_FAILED, which the destructor's null test would let through.
    image_->base_ = static_cast<std::uint8_t*>(base);
    // This is the rounded size, which munmap, Protect and Contains work with, while Relocate keeps
    // to SizeOfImage.
    image_->size_ = size;
    image_->entryRva_ = opt_.AddressOfEntryPoint;
    image_->machine_ = coff_.Machine;
    image_->subsystem_ = opt_.Subsystem;
    image_->preferredBase_ = opt_.ImageBase;
    std::memcpy(image_->base_, file_.Slice(0, opt_.SizeOfHeaders, "headers")->data(), opt_.SizeOfHeaders);
    for (const SECTION_HEADER& s : headers_) {
      const std::uint32_t mapped = s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
      // Raw data is often padded to the file alignment: with 0x1a4 bytes mapped and 0x200 in the
      // file, only 0x1a4 are copied. When the file holds less than is mapped, all of it is copied.
      const std::uint32_t copy = std::min(mapped, s.SizeOfRawData);  // the rest stays zero
      if (copy != 0)
        std::memcpy(image_->base_ + s.VirtualAddress, file_.Slice(s.PointerToRawData, copy, "raw data")->data(), copy);
    }
    return {};
  }

  Status Relocate() {
    // Map has then placed the image exactly at ImageBase, so its linked addresses already hold.
    if (relocs_.Size == 0) return {};
    // The directory is copied out first: relocated slots must not change the entries being read.
    const Reader mappedImage({image_->base_, opt_.SizeOfImage});
    const auto table = *mappedImage.Slice(relocs_.VirtualAddress, relocs_.Size, "relocation directory");
    const std::vector<std::uint8_t> copy(table.begin(), table.end());
    const Reader dir(copy);
    // Unsigned arithmetic also serves a mapping below the linked base: for 0x10000 against 0x30000
    // the delta wraps, and adding it to 0x31000 wraps back to 0x11000.
    const std::uint64_t delta = reinterpret_cast<std::uintptr_t>(image_->base_) - opt_.ImageBase;
    std::uint64_t offset = 0;
    while (offset < dir.Size()) {
      const std::string where = "relocation block at RVA " + Hex(relocs_.VirtualAddress + offset);
      const auto block = dir.Read<BASE_RELOCATION_BLOCK>(offset, "relocation block header");
      if (!block) return Fail(where + ": header runs past the relocation directory (" + Hex(relocs_.Size) + " bytes)");
      // Besides covering the header, this keeps the loop moving: a block of size 0 would leave
      // offset where it is for ever.
      if (block->BlockSize < sizeof(BASE_RELOCATION_BLOCK))
        return Fail(where + ": size " + Hex(block->BlockSize) + " is smaller than its 8-byte header");
      if (!dir.Fits(offset, block->BlockSize))
        return Fail(where + ": size " + Hex(block->BlockSize) + " runs past the relocation directory (" +
                    Hex(relocs_.Size) + " bytes)");
      if (block->BlockSize % 2 != 0)
        return Fail(where + ": size " + Hex(block->BlockSize) + " is not a whole number of 2-byte entries");
      // A block of 12 bytes has two entries, at 8 and 10. The checks above put each of them wholly
      // inside the directory, so the read below cannot fail.
      for (std::uint64_t e = sizeof(BASE_RELOCATION_BLOCK); e < block->BlockSize; e += 2) {
        const std::uint16_t entry = *dir.Read<std::uint16_t>(offset + e, "relocation entry");  // inside the block
        // The top four bits are the type and the low twelve the place in the page: 0xa123 is type
        // 10 at 0x123, which for PageRva 0x2000 means slot 0x2123.
        const std::uint16_t type = entry >> 12;
        const std::uint32_t within = entry & 0xFFF;
        if (type == kRelAbsolute) continue;  // padding
        if (type != kRelDir64)
          return Fail(where + ", entry " + std::to_string((e - 8) / 2) + ": relocation type " + std::to_string(type) +
                      " is not supported (only DIR64 and ABSOLUTE)");
        // Added in 64 bits, so that a PageRva near 4 GiB cannot wrap to a slot inside the image.
        const std::uint64_t slot = std::uint64_t{block->PageRva} + within;
        if (!mappedImage.Fits(slot, sizeof(std::uint64_t)))
          return Fail(where + ", entry " + std::to_string((e - 8) / 2) + ": slot RVA " + Hex(slot) +
                      " lies outside the image (" + Hex(opt_.SizeOfImage) + " bytes)");
        std::uint64_t value;
        // Copied with memcpy because nothing requires a slot to be 8-byte aligned.
        std::memcpy(&value, image_->base_ + slot, sizeof value);
        value += delta;
        std::memcpy(image_->base_ + slot, &value, sizeof value);
        // The RVA fits 32 bits, since the slot was just found to lie inside SizeOfImage.
        image_->relocations_.push_back(static_cast<std::uint32_t>(slot));
      }
      offset += block->BlockSize;
    }
    return {};
  }

  Status Protect() {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Headers and gaps read-only; each section then gets what its flags ask for.
    if (mprotect(image_->base_, image_->size_, PROT_READ) != 0)
      return Fail(std::string("mprotect of the image failed: ") + std::strerror(errno));
    for (const SECTION_HEADER& s : headers_) {
      const std::uint32_t mapped = s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
      if (mapped == 0) continue;
      // Rounding up cannot reach into the next section, which starts on a later page, nor past the
      // mapping, whose size is rounded the same way.
      const std::size_t length = (std::size_t{mapped} + page - 1) / page * page;
      // Each flag adds its own right and nothing is implied, so a section with none of the three
      // becomes inaccessible.
      const int prot = ((s.Characteristics & kScnRead) ? PROT_READ : 0) |
                       ((s.Characteristics & kScnWrite) ? PROT_WRITE : 0) |
                       ((s.Characteristics & kScnExecute) ? PROT_EXEC : 0);
      if (mprotect(image_->base_ + s.VirtualAddress, length, prot) != 0)
        return Fail("mprotect of section '" + SectionName(s) + "' failed: " + std::strerror(errno));
    }
    return {};
  }

  Reader file_;
  std::string name_;
  std::unique_ptr<PeImage> image_;
  COFF_FILE_HEADER coff_{};
  OPTIONAL_HEADER64 opt_{};
  std::uint64_t optionalOffset_ = 0;
  DATA_DIRECTORY relocs_{};
  std::vector<SECTION_HEADER> headers_;
};

Result<std::unique_ptr<PeImage>> PeImage::Load(std::span<const std::uint8_t> file, std::string name) {
  return PeMapper(file, std::move(name)).Run();
}

Result<std::unique_ptr<PeImage>> PeImage::LoadFile(const std::filesystem::path& path) {
  std::string why;
  const auto bytes = ReadRegularFile(path, PeImage::kMaxFileSize, &why);
  if (!bytes) return Error{path.string() + ": " + why};
  // The image is named after the file without folder or extension: dir/Shell.efi becomes Shell.
  return Load(*bytes, path.stem().string());
}

// The image leaves the registry before its pages go, so that lookups do not find a range that is
// already unmapped. The debugger routine is called under the same conditions as in Run, so it
// hears only of images announced to it.
PeImage::~PeImage() {
  if (registered_ && !debugCopy_.empty()) ZemaImageUnmapped(FirstCodeAddress(*this));
  if (registered_) UnregisterImage(this);
  // base_ is still null when loading failed before or in Map.
  if (base_ != nullptr) munmap(base_, size_);
}

// Subtracting after the lower-bound test avoids forming base + size. The range includes the tail
// of the last page, past SizeOfImage, and before mapping size_ is expected to hold nothing.
bool PeImage::Contains(const void* address) const {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  const auto b = reinterpret_cast<std::uintptr_t>(base_);
  return a >= b && a - b < size_;
}

}  // namespace zema
