// The HII string service of the emulated platform: string packages read block by block
// (every block checked against what is left of its package), and EFI_HII_STRING_PROTOCOL.
//
// Edits touch only the blocks they change: NewString appends a UCS-2 block (behind a skip block
// when the package numbers fewer ids) before the end block, and SetString rewrites a string's own
// UCS-2 block in place. A string held any other way (in a run, with a font, SCSU, or copied by a
// duplicate block) is set by writing the package back as UCS-2 blocks with skip blocks for unused
// ids, its font blocks dropped. SCSU strings are read as 8-bit text.
//
// Each package is read once and kept with its bytes; a later call reads it again only when the
// list's revision moved (HiiDatabase::Touch) and the package no longer equals what was kept.
//
// GetSecondaryLanguages answers EFI_NOT_FOUND (no package names secondary languages here).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "emulator/hii/hii_database.h"

namespace zema {

// One string package, read. Ids without text (skipped) are absent from `strings`.
struct HiiStringPackage {
  std::string language;
  EFI_STRING_ID languageName = 0;
  std::map<EFI_STRING_ID, std::u16string> strings;
  EFI_STRING_ID lastId = 0;  // the highest id the blocks number, text or not
};

// Where the blocks of a string package lie, for edits in place.
struct StringBlockIndex {
  std::size_t endOffset = 0;  // the end block
  // Ids whose text is a STRING_UCS2 block of its own: that block's offset and size.
  std::unordered_map<EFI_STRING_ID, std::pair<std::size_t, std::size_t>> ownBlocks;
  std::set<EFI_STRING_ID> duplicated;  // ids that a duplicate block refers to
};

// Reads a whole string package (its package header included); its Error says what failed and
// where. With `index`, also where its blocks lie.
Result<HiiStringPackage> ParseStringPackage(const Bytes& package, StringBlockIndex* index = nullptr);
// A string package in the stored form.
Bytes SerializeStringPackage(const HiiStringPackage& package);

class HiiStringService {
 public:
  explicit HiiStringService(HiiDatabase& database);

  EFI_STATUS NewString(EFI_HII_HANDLE list, EFI_STRING_ID* id, const CHAR8* language, const CHAR16* languageName,
                       const CHAR16* text);
  EFI_STATUS GetString(const CHAR8* language, EFI_HII_HANDLE list, EFI_STRING_ID id, EFI_STRING text, UINTN* size);
  EFI_STATUS SetString(EFI_HII_HANDLE list, EFI_STRING_ID id, const CHAR8* language, const CHAR16* text);
  EFI_STATUS GetLanguages(EFI_HII_HANDLE list, CHAR8* languages, UINTN* size);

  // Why the last call found a package unreadable.
  const std::string& LastError() const { return lastError_; }
  // For the emulator's own readers (the setup browser): the text of `id` in the list's strings
  // of `language`, or of its first language by name when it has none of that one, from what the
  // service keeps read, so that a screen drawn again parses nothing; a later package of the
  // language wins. Empty when the list has no such string, nullopt when it cannot be read.
  std::optional<std::u16string> Lookup(EFI_HII_HANDLE list, const std::string& language, EFI_STRING_ID id);

  EFI_HII_STRING_PROTOCOL* Protocol() { return &record_.api; }
  // Its reads of every list as they stand (lists not read yet are read now), saved beside the
  // database's snapshot (HiiPlatform::Save). Restored after the database's restore: what it read
  // of lists that are gone or changed is forgotten (else the reads of every list an input
  // registered stay for ever), and a list put back at its saved revision is served from the
  // saved reads, not read again.
  struct Saved;
  Saved Save();
  void Restore(const Saved& saved);
  static HiiStringService& From(const EFI_HII_STRING_PROTOCOL* api);

 private:
  struct Record {
    EFI_HII_STRING_PROTOCOL api;
    std::uint32_t signature;
    HiiStringService* owner;
  };
  // A string package as last read or written by this service.
  struct CachedPackage {
    Bytes bytes;
    HiiStringPackage parsed;
    StringBlockIndex index;
  };
  struct PackageView {
    Bytes* bytes;  // the package in the database
    CachedPackage* cached;
  };
  // The string packages of a list, read; nullopt (and lastError_) when one cannot be read.
  std::optional<std::vector<PackageView>> ReadPackages(HiiPackageList& list);
  // The list of the handle and its string packages, read: EFI_NOT_FOUND for an unknown handle,
  // `unreadable` (lastError_ says why) when a package cannot be read.
  EFI_STATUS OpenList(EFI_HII_HANDLE handle, EFI_STATUS unreadable, HiiPackageList** list,
                      std::vector<PackageView>* packages);
  // Replaces `removed` bytes at `at` with `inserted` in the package and its kept copy, and sets
  // the package length. The caller has checked that the new length fits.
  static void EditBlocks(const PackageView& view, std::size_t at, std::size_t removed, const Bytes& inserted);

  HiiDatabase& database_;
  Record record_;
  std::string lastError_;
  // Per package list (by its handle): its string packages in list order, and the list's
  // revision they match (0: not known to match).
  struct CachedList {
    std::uint64_t revision = 0;
    std::vector<CachedPackage> packages;
  };
  std::map<EFI_HII_HANDLE, CachedList> cache_;
  // After this service's own edit of a list whose kept copies it updated alike.
  void EditedInStep(HiiPackageList& list);
};

struct HiiStringService::Saved {
  std::map<EFI_HII_HANDLE, CachedList> lists;  // only reads that match their list's revision
};

}  // namespace zema
