// The debug copies of mapped images: which copy holds an image's code, the debugger's hooks, and
// the routines named in a copy's symbol table.
#include "emulator/loader/debug_copy.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "emulator/base/file_read.h"
#include "emulator/loader/pe_format.h"
#include "emulator/loader/pe_loader.h"
#include "emulator/loader/symbolizer.h"

namespace zema {

using namespace pe_file;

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
    if ((section.characteristics & kScnExecute) != 0)
      return reinterpret_cast<std::uintptr_t>(image.Base()) + section.rva;
  }
  return reinterpret_cast<std::uintptr_t>(image.Base());
}

// Empty bodies that a debugger breaks on; the asm keeps each call from being optimised away.
extern "C" [[gnu::noinline, gnu::used]] void ZemaImageMapped(const char* debugCopy, std::uint64_t offset,
                                                             std::uint64_t codeAddress) {
  asm volatile("" : : "r"(debugCopy), "r"(offset), "r"(codeAddress) : "memory");
}

extern "C" [[gnu::noinline, gnu::used]] void ZemaImageUnmapped(std::uint64_t codeAddress) {
  asm volatile("" : : "r"(codeAddress) : "memory");
}

bool PeImage::SameCode(std::span<const std::uint8_t> file) const { return SameCodeSections(file, true); }

bool PeImage::SameCodeSections(std::span<const std::uint8_t> file, bool compareBytes) const {
  const Reader reader(file);
  const auto lfanew = reader.Read<std::uint32_t>(kDosLfanewOffset, "e_lfanew");
  const auto magic = reader.Read<std::uint16_t>(0, "DOS magic");
  if (!lfanew || !magic || *magic != kDosMagic) return false;
  const auto coff = reader.Read<COFF_FILE_HEADER>(std::uint64_t{*lfanew} + 4, "COFF header");
  const auto optional =
      reader.Read<OPTIONAL_HEADER64>(std::uint64_t{*lfanew} + 4 + sizeof(COFF_FILE_HEADER), "optional header");
  if (!coff || !optional || optional->Magic != kPe32PlusMagic || optional->ImageBase != preferredBase_) return false;
  const std::uint64_t table = std::uint64_t{*lfanew} + 4 + sizeof(COFF_FILE_HEADER) + coff->SizeOfOptionalHeader;
  const std::uint64_t delta = reinterpret_cast<std::uintptr_t>(base_) - preferredBase_;
  std::size_t codeSections = 0;
  for (std::uint16_t i = 0; i < coff->NumberOfSections; ++i) {
    const auto header =
        reader.Read<SECTION_HEADER>(table + std::uint64_t{i} * sizeof(SECTION_HEADER), "section header");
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
  const auto rest = *file.Slice(at, file.Size() - at, "symbol name");
  const auto* text = reinterpret_cast<const char*>(rest.data());
  return std::string_view(text, strnlen(text, rest.size()));
}

}  // namespace

// Each symbol of a debug copy's table that names a place in a code section, as (name, RVA, end
// of its section); an Error when the copy cannot be read, has no table, or does not hold this
// image's code (its code sections where the image has them, when sameBytes is false).
Status PeImage::ForEachCodeSymbol(
    const std::filesystem::path& copy, bool sameBytes,
    const std::function<void(std::string_view, std::uint32_t, std::uint32_t)>& each) const {
  std::string why;
  const auto bytes = ReadRegularFile(copy, kMaxFileSize, &why);
  if (!bytes) return Error{copy.string() + ": " + why};
  // The copy may have been rebuilt since the image was mapped: its symbols then place other code.
  if (!SameCodeSections(*bytes, sameBytes))
    return Error{copy.string() +
                 (sameBytes ? " no longer holds this image's code" : " does not place its code as this image")};
  const Reader file(*bytes);
  // SameCodeSections read these headers whole.
  const std::uint64_t coffOffset = std::uint64_t{*file.Read<std::uint32_t>(kDosLfanewOffset, "e_lfanew")} + 4;
  const COFF_FILE_HEADER coff = *file.Read<COFF_FILE_HEADER>(coffOffset, "COFF header");
  const std::uint64_t sectionTable = coffOffset + sizeof(COFF_FILE_HEADER) + coff.SizeOfOptionalHeader;
  const std::uint64_t symbols = coff.PointerToSymbolTable;
  const std::uint64_t strings = symbols + std::uint64_t{coff.NumberOfSymbols} * sizeof(COFF_SYMBOL);
  if (symbols == 0 || !file.Fits(symbols, strings - symbols))
    return Error{copy.string() + " has no whole symbol table"};
  for (std::uint64_t index = 0; index < coff.NumberOfSymbols; ++index) {
    const COFF_SYMBOL symbol = *file.Read<COFF_SYMBOL>(symbols + index * sizeof(COFF_SYMBOL), "symbol");
    const std::uint64_t owner = static_cast<std::uint16_t>(symbol.SectionNumber);
    index += symbol.NumberOfAuxSymbols;
    if (symbol.SectionNumber <= 0 || owner > coff.NumberOfSections) continue;
    const auto named = SymbolName(file, symbol, strings);
    if (!named) continue;
    const auto section =
        file.Read<SECTION_HEADER>(sectionTable + (owner - 1) * sizeof(SECTION_HEADER), "section header");
    // Only code: a routine's address, not data that shares its name.
    if (!section || (section->Characteristics & kScnExecute) == 0 || symbol.Value >= section->VirtualSize) continue;
    each(*named, section->VirtualAddress + symbol.Value, section->VirtualAddress + section->VirtualSize);
  }
  return {};
}

Result<void*> PeImage::Routine(std::string_view name) const {
  const auto fail = [&](const std::string& why) { return Error{name_ + ": " + why}; };
  if (debugCopy_.empty()) return fail("no debug copy holding this image's code was found (build the images)");
  std::vector<std::uint32_t> found;  // RVAs of the matching routines
  const Status read =
      ForEachCodeSymbol(debugCopy_, true, [&](std::string_view symbol, std::uint32_t rva, std::uint32_t) {
        if (NamesRoutine(symbol, name) && std::find(found.begin(), found.end(), rva) == found.end())
          found.push_back(rva);
      });
  if (!read) return fail(read.Message());
  if (found.empty()) return fail("no routine '" + std::string(name) + "' in the symbols of " + debugCopy_.string());
  if (found.size() > 1)
    return fail(std::to_string(found.size()) + " routines are named '" + std::string(name) +
                "'; give the decorated name of one");
  return static_cast<void*>(base_ + found.front());
}

std::span<const std::uint8_t> PeFileSection(std::span<const std::uint8_t> bytes, std::string_view name) {
  const Reader file(bytes);
  const auto lfanew = file.Read<std::uint32_t>(kDosLfanewOffset, "e_lfanew");
  if (!lfanew) return {};
  const std::uint64_t coffOffset = std::uint64_t{*lfanew} + 4;
  const auto coff = file.Read<COFF_FILE_HEADER>(coffOffset, "COFF header");
  if (!coff) return {};
  const std::uint64_t strings =
      std::uint64_t{coff->PointerToSymbolTable} + std::uint64_t{coff->NumberOfSymbols} * sizeof(COFF_SYMBOL);
  const std::uint64_t table = coffOffset + sizeof(COFF_FILE_HEADER) + coff->SizeOfOptionalHeader;
  for (std::uint64_t index = 0; index < coff->NumberOfSections; ++index) {
    const auto section = file.Read<SECTION_HEADER>(table + index * sizeof(SECTION_HEADER), "section header");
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
    const auto bytes = file.Slice(section->PointerToRawData, size, "section data");
    return bytes ? *bytes : std::span<const std::uint8_t>{};
  }
  return {};
}

Result<std::vector<PeRoutine>> PeImage::Routines(bool* sameCode) const {
  std::vector<PeRoutine> routines;
  const auto collect = [&](std::string_view, std::uint32_t rva, std::uint32_t sectionEnd) {
    routines.push_back({rva, sectionEnd});
  };
  std::string why = "no debug copy holding this image's code was found (build the images)";
  bool found = false;
  if (!debugCopy_.empty()) {
    const Status read = ForEachCodeSymbol(debugCopy_, true, collect);
    found = read.ok();
    if (!found) why = read.Message();
  }
  if (sameCode != nullptr) {
    *sameCode = found;
    // A damaged image is no longer its copy's code, but the copy of its name still places its routines.
    for (const std::filesystem::path& folder : DebugFolders()) {
      const std::filesystem::path copy = folder / (name_ + ".efi");
      std::error_code error;
      if (found || !std::filesystem::is_regular_file(copy, error)) continue;
      routines.clear();
      found = ForEachCodeSymbol(copy, false, collect).ok();
    }
  }
  if (!found) return Error{name_ + ": " + why};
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

}  // namespace zema
