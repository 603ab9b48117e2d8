// The emulated platform's PE32+ loader: maps a firmware image into this process, relocated and
// protected per section, and keeps a process-wide registry of the mapped images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/base/error.h"

namespace zema {

struct PeSection {
  std::string name;
  std::uint32_t rva, virtualSize, rawSize;
  std::uint32_t characteristics;
  bool Writable() const { return (characteristics & 0x80000000u) != 0; }  // IMAGE_SCN_MEM_WRITE
};

// Where a routine of an image lies: from its symbol's RVA to the next symbol of its code section
// (or the section's end).
struct PeRoutine {
  std::uint32_t rva, end;
};

class PeImage {
 public:
  // Maps a PE32+ file in-process; refused with an Error saying what is wrong and where.
  static Result<std::unique_ptr<PeImage>> Load(std::span<const std::uint8_t> file, std::string name);
  // Reads the file and loads it under its name without folder and extension, as the image table
  // names images, so that traces and reports call one image one name.
  // A file may carry more than it maps (debug data), but never more than this; a larger one is
  // refused unread.
  static constexpr std::uintmax_t kMaxFileSize = std::uintmax_t{512} << 20;
  static Result<std::unique_ptr<PeImage>> LoadFile(const std::filesystem::path& path);
  ~PeImage();  // unmaps and unregisters
  PeImage(const PeImage&) = delete;
  PeImage& operator=(const PeImage&) = delete;

  std::uint8_t* Base() const { return base_; }
  std::size_t Size() const { return size_; }
  // Absolute address of AddressOfEntryPoint.
  void* EntryPoint() const { return base_ + entryRva_; }
  std::uint16_t Machine() const { return machine_; }
  std::uint16_t Subsystem() const { return subsystem_; }
  std::uint64_t PreferredBase() const { return preferredBase_; }
  std::size_t RelocationsApplied() const { return relocations_.size(); }
  // RVAs of the 64-bit slots that relocation changed, in the order applied.
  const std::vector<std::uint32_t>& RelocatedSlots() const { return relocations_; }
  const std::string& Name() const { return name_; }
  const std::vector<PeSection>& Sections() const { return sections_; }
  bool Contains(const void* address) const;
  // The debug copy found for this image (same code bytes, with DWARF), or empty.
  const std::filesystem::path& DebugCopy() const { return debugCopy_; }
  // Whether the PE32+ file holds the same code as this mapped image: its executable sections at
  // the same RVAs with the same bytes, once this image's relocations are applied to them.
  bool SameCode(std::span<const std::uint8_t> file) const;
  // Where routine `name` of this image lies, from the symbol table of its debug copy (read again
  // and checked to hold this image's code): a plain C name ("memcpy"), a routine of the global
  // namespace or of a file's anonymous one by its plain name ("MemCopy", whatever its parameters,
  // when only one has it), or an exact decorated name. An Error saying why when there is no such
  // one routine.
  Result<void*> Routine(std::string_view name) const;
  // Every routine of the image by the same symbols, in address order; an Error saying why when
  // there is no debug copy holding this image's code. With sameCode, a copy of the
  // image's name in the debug folders whose code sections lie where the image's do serves too
  // (a damaged image's), and *sameCode says whether the copy holds the image's very code.
  Result<std::vector<PeRoutine>> Routines(bool* sameCode = nullptr) const;

  // Process-wide registry of mapped images (read by the fault reporter and for pool owners).
  static const PeImage* Containing(const void* address);
  // Lock-free lookup for signal handlers: what the registry holds of the image at an address.
  struct SignalView {
    std::uintptr_t base;
    std::uint64_t preferredBase;
    const char* name;       // NUL-terminated
    const char* debugCopy;  // NUL-terminated, empty without one
  };
  static bool FindForSignal(std::uintptr_t address, SignalView* view) noexcept;
  // The same, base and name only.
  static bool FindForSignal(std::uintptr_t address, std::uintptr_t* base, const char** name) noexcept;

 private:
  PeImage() = default;
  bool SameCodeSections(std::span<const std::uint8_t> file, bool compareBytes) const;
  Status ForEachCodeSymbol(const std::filesystem::path& copy, bool sameBytes,
                           const std::function<void(std::string_view, std::uint32_t, std::uint32_t)>& each) const;
  friend class PeMapper;

  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::uint32_t entryRva_ = 0;
  std::uint16_t machine_ = 0;
  std::uint16_t subsystem_ = 0;
  std::uint64_t preferredBase_ = 0;
  std::string name_;
  std::vector<PeSection> sections_;
  std::vector<std::uint32_t> relocations_;
  std::filesystem::path debugCopy_;
  bool registered_ = false;
};

// The bytes of the section `name` of a PE32+ file as stored (a name longer than eight bytes, as
// debug sections have, through the symbol table's strings); empty when there is none or it does
// not lie whole inside the file.
std::span<const std::uint8_t> PeFileSection(std::span<const std::uint8_t> file, std::string_view name);

// The loader's hooks for a debugger (tools/gdb/zema_images.py breaks on them): each image mapped
// with a debug copy, with the offset from its linked addresses to where it lies, and each such
// image unmapped, by the address of its first code section.
extern "C" void ZemaImageMapped(const char* debugCopy, std::uint64_t offset, std::uint64_t codeAddress);
extern "C" void ZemaImageUnmapped(std::uint64_t codeAddress);

}  // namespace zema
