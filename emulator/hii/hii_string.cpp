// The emulated HII string service: string blocks read and written, and its EFIAPI shims.
#include "emulator/hii/hii_string.h"

#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator/base/byte_reader.h"
#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"

namespace zema {
namespace {

constexpr std::uint32_t kStringSignature = 0x53494948;  // "HIIS"
constexpr std::size_t kLanguageOffset = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);

// A zero-terminated text of 8-bit (wide false) or 16-bit units, read up to its terminator.
Status TakeText(ByteCursor& cursor, bool wide, std::u16string* text) {
  text->clear();
  while (true) {
    std::uint16_t c = 0;
    if (wide) {
      const Result<std::uint16_t> unit = cursor.Take<std::uint16_t>("string");
      if (!unit) return unit.error();
      c = *unit;
    } else {
      const Result<std::uint8_t> unit = cursor.Take<std::uint8_t>("string");
      if (!unit) return unit.error();
      c = *unit;
    }
    if (c == 0) return {};
    text->push_back(static_cast<char16_t>(c));
  }
}

bool SameLanguage(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// A package's length is a 24-bit field.
constexpr std::size_t kMaxPackageSize = 0xFFFFFF;

void PutUcs2Block(Bytes& out, const std::u16string& text) {
  out.push_back(EFI_HII_SIBT_STRING_UCS2);
  for (const char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

void SetPackageLength(Bytes& package) {
  const std::uint32_t word =
      static_cast<std::uint32_t>(package.size()) | (std::uint32_t{EFI_HII_PACKAGE_STRINGS} << 24);
  std::memcpy(package.data(), &word, 4);
}

}  // namespace

Result<HiiStringPackage> ParseStringPackage(const Bytes& package, StringBlockIndex* index) {
  HiiStringPackage parsed;
  StringBlockIndex unused;
  if (index == nullptr) {
    index = &unused;
  }
  *index = StringBlockIndex{};
  // The fixed header and its language text must lie within the header size, and the header
  // size and the first block within the package.
  if (package.size() < sizeof(EFI_HII_STRING_PACKAGE_HDR)) {
    return Error{Format("string package of %zu bytes is shorter than its header", package.size())};
  }
  // Inside the header, whose size was checked above.
  const ByteReader reader(package);
  const std::uint32_t headerSize =
      *reader.Read<std::uint32_t>(offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize), "HdrSize");
  const std::uint32_t blocksAt =
      *reader.Read<std::uint32_t>(offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset), "StringInfoOffset");
  parsed.languageName = *reader.Read<EFI_STRING_ID>(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName), "LanguageName");
  if (headerSize < sizeof(EFI_HII_STRING_PACKAGE_HDR) || headerSize > package.size() || blocksAt < headerSize ||
      blocksAt > package.size()) {
    return Error{Format("string package header size %u or block offset %u is outside the package of %zu bytes",
                        headerSize, blocksAt, package.size())};
  }
  const auto* language = reinterpret_cast<const char*>(package.data() + kLanguageOffset);
  const std::size_t languageRoom = headerSize - kLanguageOffset;
  const std::size_t languageLength = strnlen(language, languageRoom);
  if (languageLength == languageRoom) {
    return Error{"string package language has no terminator within the header"};
  }
  parsed.language.assign(language, languageLength);

  ByteCursor cursor(package, blocksAt);
  std::uint32_t id = 1;
  const auto fail = [&](const char* what, std::size_t at) {
    return Error{Format("string package '%s': %s at offset 0x%zx", parsed.language.c_str(), what, at)};
  };
  // A read past the package: the block that holds it, then what was read and where.
  const auto cut = [&](const Error& why, std::size_t at) {
    return Error{Format("string package '%s': block at offset 0x%zx: ", parsed.language.c_str(), at) + why.message};
  };
  while (true) {
    const std::size_t at = cursor.Offset();
    const Result<std::uint8_t> read = cursor.Take<std::uint8_t>("block type");
    if (!read) {
      return fail("no end block before the package ends", at);
    }
    const std::uint8_t type = *read;
    if (type == EFI_HII_SIBT_END) {
      parsed.lastId = static_cast<EFI_STRING_ID>(id - 1);
      index->endOffset = at;
      return parsed;
    }
    std::uint16_t count = 1;
    Status ok;
    bool text = false, wide = false;
    switch (type) {
      case EFI_HII_SIBT_STRING_SCSU_FONT:
      case EFI_HII_SIBT_STRING_UCS2_FONT:
        ok = cursor.Skip(1, "font identifier");
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_SCSU:
      case EFI_HII_SIBT_STRING_UCS2:
        text = true;
        break;
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
        ok = cursor.Skip(1, "font identifier");
        [[fallthrough]];
      case EFI_HII_SIBT_STRINGS_SCSU:
      case EFI_HII_SIBT_STRINGS_UCS2:
        if (ok) {
          const Result<std::uint16_t> strings = cursor.Take<std::uint16_t>("string count");
          if (strings)
            count = *strings;
          else
            ok = strings.error();
        }
        text = true;
        break;
      case EFI_HII_SIBT_DUPLICATE: {
        const Result<std::uint16_t> read = cursor.Take<std::uint16_t>("duplicated string id");
        if (!read) return cut(read.error(), at);
        const std::uint16_t original = *read;
        index->duplicated.insert(original);
        if (parsed.strings.contains(original) && id <= 0xFFFF) {
          parsed.strings[static_cast<EFI_STRING_ID>(id)] = parsed.strings[original];
        }
        id++;
        count = 0;
        break;
      }
      case EFI_HII_SIBT_SKIP1: {
        const Result<std::uint8_t> skip = cursor.Take<std::uint8_t>("skip count");
        if (!skip) return cut(skip.error(), at);
        id += *skip;
        count = 0;
        break;
      }
      case EFI_HII_SIBT_SKIP2: {
        const Result<std::uint16_t> skip = cursor.Take<std::uint16_t>("skip count");
        if (!skip) return cut(skip.error(), at);
        id += *skip;
        count = 0;
        break;
      }
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // Extended blocks carry no string; their length covers the whole block.
        const std::size_t lengthSize = type == EFI_HII_SIBT_EXT1 ? 1 : type == EFI_HII_SIBT_EXT2 ? 2 : 4;
        if (Status kind = cursor.Skip(1, "extended block type"); !kind) return cut(kind.error(), at);
        const auto bytes = cursor.Bytes(lengthSize, "extended block length");
        if (!bytes) return cut(bytes.error(), at);
        std::uint32_t length = 0;
        std::memcpy(&length, bytes->data(), lengthSize);
        const std::size_t fixed = 2 + lengthSize;
        if (length < fixed) {
          return fail("extended block shorter than its header", at);
        }
        ok = cursor.Skip(length - fixed, "extended block");
        count = 0;
        break;
      }
      default:
        return fail(Format("unknown block type 0x%02X", type).c_str(), at);
    }
    if (!ok) {
      return cut(ok.error(), at);
    }
    wide = type >= EFI_HII_SIBT_STRING_UCS2 && type <= EFI_HII_SIBT_STRINGS_UCS2_FONT;
    for (std::uint16_t i = 0; text && i < count; i++, id++) {
      std::u16string value;
      if (Status read = TakeText(cursor, wide, &value); !read) {
        return cut(read.error(), at);
      }
      if (id <= 0xFFFF) {
        parsed.strings[static_cast<EFI_STRING_ID>(id)] = std::move(value);
        if (type == EFI_HII_SIBT_STRING_UCS2) {
          index->ownBlocks[static_cast<EFI_STRING_ID>(id)] = {at, cursor.Offset() - at};
        }
      }
    }
    // Ids are 16-bit: a package numbering more strings cannot be addressed.
    if (id > 0x10000) {
      return fail("string ids beyond 0xFFFF", at);
    }
  }
}

Bytes SerializeStringPackage(const HiiStringPackage& package) {
  Bytes out(kLanguageOffset, 0);
  out.insert(out.end(), package.language.begin(), package.language.end());
  out.push_back(0);
  const auto headerSize = static_cast<std::uint32_t>(out.size());
  std::memcpy(out.data() + offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize), &headerSize, 4);
  std::memcpy(out.data() + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset), &headerSize, 4);
  std::memcpy(out.data() + offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName), &package.languageName, 2);
  std::uint32_t id = 1;
  while (id <= package.lastId) {
    const auto it = package.strings.find(static_cast<EFI_STRING_ID>(id));
    if (it != package.strings.end()) {
      PutUcs2Block(out, it->second);
      id++;
      continue;
    }
    // A run of ids without text becomes one skip block.
    const auto next = package.strings.lower_bound(static_cast<EFI_STRING_ID>(id));
    const std::uint32_t end = next == package.strings.end() ? package.lastId + 1u : next->first;
    const auto skip = static_cast<std::uint16_t>(end - id);
    out.push_back(EFI_HII_SIBT_SKIP2);
    out.push_back(static_cast<std::uint8_t>(skip));
    out.push_back(static_cast<std::uint8_t>(skip >> 8));
    id = end;
  }
  out.push_back(EFI_HII_SIBT_END);
  SetPackageLength(out);
  return out;
}

HiiStringService& HiiStringService::From(const EFI_HII_STRING_PROTOCOL* api) {
  const auto* record = reinterpret_cast<const Record*>(api);
  if (api == nullptr || record->signature != kStringSignature) {
    std::fprintf(stderr, "HII string service called through a pointer that is not its protocol\n");
    std::abort();
  }
  return *record->owner;
}

std::optional<std::vector<HiiStringService::PackageView>> HiiStringService::ReadPackages(HiiPackageList& list) {
  // Drop what is kept for lists that are gone (the map holds no more than twice the lists).
  if (cache_.size() > 2 * database_.Handles().size() + 8) {
    const std::vector<EFI_HII_HANDLE> handles = database_.Handles();
    std::erase_if(cache_, [&](const auto& entry) {
      return std::find(handles.begin(), handles.end(), entry.first) == handles.end();
    });
  }
  // A list's handle is the address of its record.
  CachedList& cachedList = cache_[static_cast<EFI_HII_HANDLE>(&list)];
  std::vector<CachedPackage>& kept = cachedList.packages;
  const bool unchanged = cachedList.revision != 0 && cachedList.revision == list.revision;
  cachedList.revision = 0;
  std::vector<Bytes*> live;
  for (Bytes& package : list.packages) {
    if (PackageType(package) != EFI_HII_PACKAGE_STRINGS) {
      continue;
    }
    const std::size_t position = live.size();
    live.push_back(&package);
    // Packages are kept in list order; one that differs from what was kept is read again.
    if (position < kept.size() && (unchanged || kept[position].bytes == package)) {
      continue;
    }
    CachedPackage fresh;
    Result<HiiStringPackage> parsed = ParseStringPackage(package, &fresh.index);
    if (!parsed) {
      lastError_ = parsed.Message();
      kept.resize(position);
      return std::nullopt;
    }
    fresh.bytes = package;
    fresh.parsed = std::move(*parsed);
    if (position < kept.size()) {
      kept[position] = std::move(fresh);
    } else {
      kept.push_back(std::move(fresh));
    }
  }
  kept.resize(live.size());
  cachedList.revision = list.revision;
  std::vector<PackageView> packages;
  for (std::size_t i = 0; i < live.size(); i++) {
    packages.push_back({live[i], &kept[i]});
  }
  return packages;
}

std::optional<std::u16string> HiiStringService::Lookup(EFI_HII_HANDLE handle, const std::string& language,
                                                       EFI_STRING_ID id) {
  HiiPackageList* list = database_.Find(handle);
  if (list == nullptr) return std::nullopt;
  // Kept and still of the list's revision: read nothing (a screen asks for many texts at once).
  const auto cached = cache_.find(handle);
  if (cached == cache_.end() || cached->second.revision == 0 || cached->second.revision != list->revision) {
    if (!ReadPackages(*list)) return std::nullopt;
  }
  const std::vector<CachedPackage>& packages = cache_[handle].packages;
  // The language asked for when the list has it, else the first by name, as the tables read.
  const std::string* chosen = nullptr;
  for (const CachedPackage& package : packages) {
    const std::string& name = package.parsed.language;
    if (name == language) {
      chosen = &name;
      break;
    }
    if (chosen == nullptr || name < *chosen) chosen = &name;
  }
  std::u16string text;
  for (const CachedPackage& package : packages) {
    if (chosen == nullptr || package.parsed.language != *chosen) continue;
    const auto& strings = package.parsed.strings;
    if (const auto it = strings.find(id); it != strings.end()) text = it->second;
  }
  return text;
}

void HiiStringService::EditedInStep(HiiPackageList& list) {
  cache_[static_cast<EFI_HII_HANDLE>(&list)].revision = database_.Touch(list);
}

void HiiStringService::EditBlocks(const PackageView& view, std::size_t at, std::size_t removed, const Bytes& inserted) {
  for (Bytes* bytes : {view.bytes, &view.cached->bytes}) {
    const auto place = bytes->begin() + static_cast<std::ptrdiff_t>(at);
    const std::size_t common = std::min(removed, inserted.size());
    std::copy_n(inserted.begin(), common, place);
    if (removed > common) {
      bytes->erase(place + static_cast<std::ptrdiff_t>(common), place + static_cast<std::ptrdiff_t>(removed));
    } else {
      bytes->insert(place + static_cast<std::ptrdiff_t>(common), inserted.begin() + static_cast<std::ptrdiff_t>(common),
                    inserted.end());
    }
    SetPackageLength(*bytes);
  }
  // Blocks behind the edit move by its change in size. An edit at the end block (every
  // NewString) or one that keeps the size moves none: no walk, or the walk makes growth quadratic.
  const std::size_t end = at + removed;
  StringBlockIndex& index = view.cached->index;
  if (end < index.endOffset && removed != inserted.size()) {
    for (auto& [id, block] : index.ownBlocks) {
      if (block.first >= end) {
        block.first = block.first - removed + inserted.size();
      }
    }
  }
  index.endOffset = index.endOffset - removed + inserted.size();
}

EFI_STATUS HiiStringService::OpenList(EFI_HII_HANDLE handle, EFI_STATUS unreadable, HiiPackageList** list,
                                      std::vector<PackageView>* packages) {
  *list = database_.Find(handle);
  if (*list == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto read = ReadPackages(**list);
  if (!read) {
    return unreadable;
  }
  *packages = std::move(*read);
  return EFI_SUCCESS;
}

EFI_STATUS HiiStringService::NewString(EFI_HII_HANDLE handle, EFI_STRING_ID* id, const CHAR8* language, const CHAR16*,
                                       const CHAR16* text) {
  if (id == nullptr || language == nullptr || text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HiiPackageList* list = nullptr;
  std::vector<PackageView> packages;
  if (const EFI_STATUS status = OpenList(handle, EFI_INVALID_PARAMETER, &list, &packages); EFI_ERROR(status)) {
    return status;
  }
  // The new id is unique within the list and reserved in every language: each string package
  // gets the text, so that SetString can then give each language its own.
  std::uint32_t lastId = 0;
  bool haveLanguage = false;
  for (const PackageView& view : packages) {
    lastId = std::max<std::uint32_t>(lastId, view.cached->parsed.lastId);
    haveLanguage = haveLanguage || SameLanguage(view.cached->parsed.language, language);
  }
  if (lastId >= 0xFFFF) {
    return EFI_OUT_OF_RESOURCES;
  }
  const auto newId = static_cast<EFI_STRING_ID>(lastId + 1);
  const std::u16string value = text;
  // Each package gets, before its end block, a skip over the ids it does not number yet and
  // the new string's block; none changes unless all fit.
  std::vector<Bytes> additions;
  for (const PackageView& view : packages) {
    Bytes addition;
    const std::uint32_t gap = newId - 1u - view.cached->parsed.lastId;
    if (gap != 0) {
      addition = {EFI_HII_SIBT_SKIP2, static_cast<std::uint8_t>(gap), static_cast<std::uint8_t>(gap >> 8)};
    }
    PutUcs2Block(addition, value);
    if (addition.size() > kMaxPackageSize - view.bytes->size()) {
      return EFI_OUT_OF_RESOURCES;
    }
    additions.push_back(std::move(addition));
  }
  for (std::size_t i = 0; i < packages.size(); i++) {
    const PackageView& view = packages[i];
    const std::size_t at = view.cached->index.endOffset;
    EditBlocks(view, at, 0, additions[i]);
    const std::size_t blockSize = (value.size() + 1) * sizeof(CHAR16) + 1;
    // The new id is above every id a package holds: its text goes in at the end, without a tree walk.
    view.cached->index.ownBlocks[newId] = {at + additions[i].size() - blockSize, blockSize};
    auto& strings = view.cached->parsed.strings;
    strings.insert_or_assign(strings.end(), newId, value);
    view.cached->parsed.lastId = newId;
  }
  if (!haveLanguage) {
    HiiStringPackage fresh;
    // The package names no language-name string: that would need an id of its own.
    fresh.language = language;
    fresh.strings[newId] = value;
    fresh.lastId = newId;
    Bytes serialized = SerializeStringPackage(fresh);
    if (serialized.size() > kMaxPackageSize) {
      return EFI_OUT_OF_RESOURCES;
    }
    list->packages.push_back(std::move(serialized));
    database_.Touch(*list);  // the new package is read on the next call
  } else {
    EditedInStep(*list);
  }
  *id = newId;
  return EFI_SUCCESS;
}

EFI_STATUS HiiStringService::GetString(const CHAR8* language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING text,
                                       UINTN* size) {
  if (language == nullptr || size == nullptr || (*size != 0 && text == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  HiiPackageList* list = nullptr;
  std::vector<PackageView> packages;
  if (const EFI_STATUS status = OpenList(handle, EFI_NOT_FOUND, &list, &packages); EFI_ERROR(status)) {
    return status;
  }
  for (const PackageView& view : packages) {
    const HiiStringPackage& parsed = view.cached->parsed;
    if (!SameLanguage(parsed.language, language)) {
      continue;
    }
    const auto it = parsed.strings.find(id);
    if (it == parsed.strings.end()) {
      return EFI_NOT_FOUND;
    }
    const UINTN needed = (it->second.size() + 1) * sizeof(CHAR16);
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(text, it->second.c_str(), needed);
    *size = needed;
    return EFI_SUCCESS;
  }
  return EFI_INVALID_LANGUAGE;
}

EFI_STATUS HiiStringService::SetString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* language,
                                       const CHAR16* text) {
  if (language == nullptr || text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HiiPackageList* list = nullptr;
  std::vector<PackageView> packages;
  if (const EFI_STATUS status = OpenList(handle, EFI_NOT_FOUND, &list, &packages); EFI_ERROR(status)) {
    return status;
  }
  for (const PackageView& view : packages) {
    CachedPackage& cached = *view.cached;
    if (!SameLanguage(cached.parsed.language, language)) {
      continue;
    }
    // Only an id the package numbers can be set.
    if (id == 0 || id > cached.parsed.lastId) {
      return EFI_NOT_FOUND;
    }
    const std::u16string value = text;
    const auto own = cached.index.ownBlocks.find(id);
    if (own != cached.index.ownBlocks.end() && !cached.index.duplicated.contains(id)) {
      // The string's own block is rewritten; the rest of the package stays as it is.
      Bytes block;
      PutUcs2Block(block, value);
      const auto [at, oldSize] = own->second;
      if (block.size() > oldSize && block.size() - oldSize > kMaxPackageSize - view.bytes->size()) {
        return EFI_OUT_OF_RESOURCES;
      }
      EditBlocks(view, at, oldSize, block);
      own->second.second = block.size();
      cached.parsed.strings[id] = value;
      EditedInStep(*list);
      return EFI_SUCCESS;
    }
    // Elsewhere (a run, a font, SCSU, a duplicate's original): the package is written anew.
    HiiStringPackage changed = cached.parsed;
    changed.strings[id] = value;
    Bytes serialized = SerializeStringPackage(changed);
    if (serialized.size() > kMaxPackageSize) {
      return EFI_OUT_OF_RESOURCES;
    }
    *view.bytes = std::move(serialized);
    database_.Touch(*list);  // read again on the next call
    return EFI_SUCCESS;
  }
  return EFI_INVALID_LANGUAGE;
}

EFI_STATUS HiiStringService::GetLanguages(EFI_HII_HANDLE handle, CHAR8* languages, UINTN* size) {
  if (size == nullptr || (*size != 0 && languages == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  HiiPackageList* list = nullptr;
  std::vector<PackageView> packages;
  if (const EFI_STATUS status = OpenList(handle, EFI_NOT_FOUND, &list, &packages); EFI_ERROR(status)) {
    return status;
  }
  std::string joined;
  for (const PackageView& view : packages) {
    if (!joined.empty()) {
      joined += ';';
    }
    joined += view.cached->parsed.language;
  }
  const UINTN needed = joined.size() + 1;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(languages, joined.c_str(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

// ---- EFIAPI shims ------------------------------------------------------------------------------
namespace {

using K = TraceKind;

EFI_STATUS EFIAPI StrNewString(CONST EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList, EFI_STRING_ID* StringId,
                               CONST CHAR8* Language, CONST CHAR16* LanguageName, CONST CHAR16* String,
                               CONST EFI_FONT_INFO*) {
  return Serve(
      "NewString", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("PackageList", K::HiiHandle, PackageList).In("Language", K::Ascii, Language);
        a.In("LanguageName", K::Text16, LanguageName)
            .In("String", K::Text16, String)
            .Out("StringId", K::Number, StringId);
      },
      [&](Machine&) {
        return HiiStringService::From(This).NewString(PackageList, StringId, Language, LanguageName, String);
      });
}

EFI_STATUS EFIAPI StrGetString(CONST EFI_HII_STRING_PROTOCOL* This, CONST CHAR8* Language, EFI_HII_HANDLE PackageList,
                               EFI_STRING_ID StringId, EFI_STRING String, UINTN* StringSize,
                               EFI_FONT_INFO** StringFontInfo) {
  return Serve(
      "GetString", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("Language", K::Ascii, Language)
            .In("PackageList", K::HiiHandle, PackageList)
            .In("StringId", K::Number, StringId);
        a.InOut("StringSize", K::Number, StringSize).Out("String", K::Text16, &String);
      },
      [&](Machine&) {
        if (StringFontInfo != nullptr) {
          *StringFontInfo = nullptr;
        }
        return HiiStringService::From(This).GetString(Language, PackageList, StringId, String, StringSize);
      });
}

EFI_STATUS EFIAPI StrSetString(CONST EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                               CONST CHAR8* Language, CONST CHAR16* String, CONST EFI_FONT_INFO*) {
  return Serve(
      "SetString", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("PackageList", K::HiiHandle, PackageList).In("StringId", K::Number, StringId);
        a.In("Language", K::Ascii, Language).In("String", K::Text16, String);
      },
      [&](Machine&) { return HiiStringService::From(This).SetString(PackageList, StringId, Language, String); });
}

EFI_STATUS EFIAPI StrGetLanguages(CONST EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList, CHAR8* Languages,
                                  UINTN* LanguagesSize) {
  return Serve(
      "GetLanguages", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("PackageList", K::HiiHandle, PackageList).InOut("LanguagesSize", K::Number, LanguagesSize);
        a.Out("Languages", K::Ascii, &Languages);
      },
      [&](Machine&) { return HiiStringService::From(This).GetLanguages(PackageList, Languages, LanguagesSize); });
}

EFI_STATUS EFIAPI StrGetSecondaryLanguages(CONST EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE, CONST CHAR8*, CHAR8*,
                                           UINTN*) {
  return Serve("GetSecondaryLanguages", TPL_NOTIFY, [](Machine&) { return EFI_NOT_FOUND; });
}

const EFI_HII_STRING_PROTOCOL kStringTemplate = {
    .NewString = StrNewString,
    .GetString = StrGetString,
    .SetString = StrSetString,
    .GetLanguages = StrGetLanguages,
    .GetSecondaryLanguages = StrGetSecondaryLanguages,
};

}  // namespace

HiiStringService::HiiStringService(HiiDatabase& database)
    : database_(database), record_{kStringTemplate, kStringSignature, this} {}

HiiStringService::Saved HiiStringService::Save() {
  Saved saved;
  // Every list read first: one the world registered but nobody has read yet would otherwise be
  // read again after each restore.
  const std::string lastError = lastError_;  // a list that cannot be read is no call's failure
  for (EFI_HII_HANDLE handle : database_.Handles()) {
    HiiPackageList* list = database_.Find(handle);
    if (!ReadPackages(*list)) continue;
    saved.lists.emplace(handle, cache_[handle]);
  }
  lastError_ = lastError;
  return saved;
}

void HiiStringService::Restore(const Saved& saved) {
  std::erase_if(cache_, [&](const auto& entry) {
    const HiiPackageList* list = database_.Find(entry.first);
    return list == nullptr || list->revision != entry.second.revision;
  });
  // A revision names one content of its list for good (revisions only grow), so reads saved at
  // the revision a list is back at are its reads again.
  for (const auto& [handle, kept] : saved.lists) {
    const HiiPackageList* list = database_.Find(handle);
    if (list == nullptr || list->revision != kept.revision) continue;
    CachedList& live = cache_[handle];
    if (live.revision != kept.revision) live = kept;
  }
}

}  // namespace zema
