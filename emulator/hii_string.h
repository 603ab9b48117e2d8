// The HII string service of the emulated platform: string packages read block by block
// (every block checked against what is left of its package), and EFI_HII_STRING_PROTOCOL.
//
// A package that NewString or SetString changes is written back as UCS-2 blocks with skip
// blocks for unused ids; its font blocks are dropped. SCSU strings are read as 8-bit text.
// GetSecondaryLanguages answers EFI_NOT_FOUND (no package names secondary languages here).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "emulator/hii_database.h"

namespace zema {

// One string package, read. Ids without text (skipped) are absent from `strings`.
struct HiiStringPackage {
  std::string language;
  EFI_STRING_ID languageName = 0;
  std::map<EFI_STRING_ID, std::u16string> strings;
  EFI_STRING_ID lastId = 0;  // the highest id the blocks number, text or not
};

// Reads a whole string package (its package header included). On failure `error` says what
// and where.
std::optional<HiiStringPackage> ParseStringPackage(const Bytes& package, std::string* error);
// A string package in the stored form.
Bytes SerializeStringPackage(const HiiStringPackage& package);

class HiiStringService {
 public:
  explicit HiiStringService(HiiDatabase& database);

  EFI_STATUS NewString(EFI_HII_HANDLE list, EFI_STRING_ID* id, const CHAR8* language, const CHAR16* languageName,
                       const CHAR16* text);
  EFI_STATUS GetString(const CHAR8* language, EFI_HII_HANDLE list, EFI_STRING_ID id, EFI_STRING text,
                       UINTN* size);
  EFI_STATUS SetString(EFI_HII_HANDLE list, EFI_STRING_ID id, const CHAR8* language, const CHAR16* text);
  EFI_STATUS GetLanguages(EFI_HII_HANDLE list, CHAR8* languages, UINTN* size);

  // Why the last call found a package unreadable.
  const std::string& LastError() const { return lastError_; }

  EFI_HII_STRING_PROTOCOL* Protocol() { return &record_.api; }
  static HiiStringService& From(const EFI_HII_STRING_PROTOCOL* api);

 private:
  struct Record {
    EFI_HII_STRING_PROTOCOL api;
    std::uint32_t signature;
    HiiStringService* owner;
  };
  // The string packages of a list, read; nullopt (and lastError_) when one cannot be read.
  std::optional<std::vector<std::pair<Bytes*, HiiStringPackage>>> ReadPackages(HiiPackageList& list);

  HiiDatabase& database_;
  Record record_;
  std::string lastError_;
};

}  // namespace zema
