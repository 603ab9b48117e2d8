// Any bytes as a string package behind its 4-byte package header, registered in a package list:
// every text GetString gives must be what the package says, and a NewString and a SetString on
// it must leave a package that reads back with exactly the texts expected.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "emulator/hii/hii_database.h"
#include "emulator/hii/hii_string.h"

namespace {

constexpr EFI_GUID kListGuid =
    EFI_GUID_INIT(0x3F0A5C11, 0x2B7E, 0x4A90, 0x81, 0x3C, 0x55, 0x0E, 0xA2, 0x6D, 0x19, 0xF4);
constexpr std::uint32_t kMaxReadIds = 300;

zema::Bytes ListOf(const zema::Bytes& package) {
  zema::Bytes list(20, 0);
  std::memcpy(list.data(), &kListGuid, sizeof kListGuid);
  list.insert(list.end(), package.begin(), package.end());
  const std::uint32_t end = 4u | (std::uint32_t{EFI_HII_PACKAGE_END} << 24);
  list.resize(list.size() + 4);
  std::memcpy(list.data() + list.size() - 4, &end, 4);
  const auto total = static_cast<std::uint32_t>(list.size());
  std::memcpy(list.data() + 16, &total, 4);
  return list;
}

// GetString answers for every id up to a bound exactly as the parsed package holds them.
void CheckTexts(zema::HiiStringService& strings, EFI_HII_HANDLE handle, const zema::HiiStringPackage& expected) {
  const std::uint32_t last = std::min<std::uint32_t>(expected.lastId + 2u, kMaxReadIds);
  for (std::uint32_t id = 0; id <= last && id <= 0xFFFF; id++) {
    UINTN size = 0;
    const EFI_STATUS probe =
        strings.GetString(expected.language.c_str(), handle, static_cast<EFI_STRING_ID>(id), nullptr, &size);
    const auto it = expected.strings.find(static_cast<EFI_STRING_ID>(id));
    if (it == expected.strings.end()) {
      if (probe != EFI_NOT_FOUND) __builtin_trap();
      continue;
    }
    if (probe != EFI_BUFFER_TOO_SMALL || size != (it->second.size() + 1) * 2) __builtin_trap();
    std::u16string text(size / 2, u'#');
    if (strings.GetString(expected.language.c_str(), handle, static_cast<EFI_STRING_ID>(id), text.data(), &size) !=
            EFI_SUCCESS ||
        text.back() != 0 || text.compare(0, text.size() - 1, it->second) != 0) {
      __builtin_trap();
    }
  }
}

// The list's string package as the database now holds it, read afresh.
zema::HiiStringPackage Stored(zema::HiiDatabase& database, EFI_HII_HANDLE handle) {
  UINTN size = 0;
  if (database.ExportPackageLists(handle, &size, nullptr) != EFI_BUFFER_TOO_SMALL) __builtin_trap();
  zema::Bytes exported(size);
  if (database.ExportPackageLists(handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(exported.data())) !=
      EFI_SUCCESS) {
    __builtin_trap();
  }
  const zema::Result<zema::HiiPackageList> list = zema::ParsePackageList(exported.data(), exported.size());
  if (!list || list->packages.size() != 1) {
    __builtin_trap();
  }
  auto parsed = zema::ParseStringPackage(list->packages[0]);
  if (!parsed) __builtin_trap();  // an edit left a package that cannot be read
  return *parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 0x4000) return 0;
  // The first byte picks the id SetString changes; the rest is the package after its header.
  const EFI_STRING_ID setId = data[0];
  zema::Bytes package(4 + size - 1);
  const std::uint32_t header =
      static_cast<std::uint32_t>(package.size()) | (std::uint32_t{EFI_HII_PACKAGE_STRINGS} << 24);
  std::memcpy(package.data(), &header, 4);
  std::memcpy(package.data() + 4, data + 1, size - 1);

  const zema::Result<zema::HiiStringPackage> parsed = zema::ParseStringPackage(package);
  if (!parsed && parsed.Message().empty()) __builtin_trap();  // a refusal always says why

  zema::HiiDatabase database;
  zema::HiiStringService strings(database);
  const zema::Bytes list = ListOf(package);
  EFI_HII_HANDLE handle = nullptr;
  if (database.NewPackageList(reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), nullptr, &handle) !=
      EFI_SUCCESS) {
    return 0;
  }
  UINTN languagesSize = 0;
  const EFI_STATUS languages = strings.GetLanguages(handle, nullptr, &languagesSize);
  if (!parsed) {
    if (languages != EFI_NOT_FOUND) __builtin_trap();
    return 0;
  }
  if (languages != EFI_BUFFER_TOO_SMALL || languagesSize != parsed->language.size() + 1) __builtin_trap();
  CheckTexts(strings, handle, *parsed);

  zema::HiiStringPackage expected = *parsed;
  EFI_STRING_ID newId = 0;
  const EFI_STATUS added = strings.NewString(handle, &newId, parsed->language.c_str(), nullptr, u"added");
  if (parsed->lastId >= 0xFFFF) {
    if (added != EFI_OUT_OF_RESOURCES) __builtin_trap();
  } else {
    if (added != EFI_SUCCESS || newId != parsed->lastId + 1) __builtin_trap();
    expected.strings[newId] = u"added";
    expected.lastId = newId;
  }
  const EFI_STATUS set = strings.SetString(handle, setId, parsed->language.c_str(), u"changed text");
  if (setId == 0 || setId > expected.lastId) {
    if (set != EFI_NOT_FOUND) __builtin_trap();
  } else {
    if (set != EFI_SUCCESS) __builtin_trap();
    expected.strings[setId] = u"changed text";
  }
  // Kept and stored forms agree, and both say what the edits made.
  CheckTexts(strings, handle, expected);
  const zema::HiiStringPackage stored = Stored(database, handle);
  if (stored.strings != expected.strings || stored.lastId != expected.lastId || stored.language != expected.language) {
    __builtin_trap();
  }
  return 0;
}
