// The one walk over the formsets of registered package lists: each list, each forms package,
// parsed, each formset. The browser core and the batch commands find formsets through it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "emulator/hii/hii_database.h"
#include "emulator/hii/ifr_parser.h"

namespace zema {

// A formset found by the walk, taken out of it: its list, its package's parsed formsets and bytes.
struct FoundFormSet {
  EFI_HII_HANDLE list = nullptr;
  std::vector<IfrFormSet> sets;
  std::size_t index = 0;
  Bytes package;
};

// One formset met by the walk. The visitor may take `sets` (the parsed formsets of its forms
// package) when it stops the walk there.
struct FormSetAt {
  EFI_HII_HANDLE list;
  const HiiPackageList& packages;
  std::size_t package;  // index into packages.packages
  std::vector<IfrFormSet>& sets;
  std::size_t index;  // this formset in sets
  const IfrFormSet& Set() const { return sets[index]; }
  const Bytes& Package() const { return packages.packages[package]; }
  FoundFormSet Take() { return {list, std::move(sets), index, Package()}; }
};

struct FormSetWalk {
  // Before a list's packages; false passes the list over (null: every list is walked).
  std::function<bool(EFI_HII_HANDLE, const HiiPackageList&)> list;
  // Each formset in order; true stops the walk.
  std::function<bool(FormSetAt&)> formSet;
  // A forms package that cannot be parsed; it is passed over (null: silently).
  std::function<void(EFI_HII_HANDLE, const std::string& error)> unreadable;
  // A forms package with these bytes is passed over unparsed: it was read already.
  const Bytes* known = nullptr;
};

// Walks the lists in the order given (unknown handles are passed over); true when a visitor
// stopped the walk.
bool WalkFormSets(HiiDatabase& database, const std::vector<EFI_HII_HANDLE>& lists, const FormSetWalk& walk);

// A list callback that reads each list's strings into *tables first, passing over a list whose
// strings cannot be read.
std::function<bool(EFI_HII_HANDLE, const HiiPackageList&)> ReadingStrings(StringTables* tables);

// The way the browser reports forms packages it could not read: "; a forms package is
// unreadable: ERROR" for each, appended to *text.
std::function<void(EFI_HII_HANDLE, const std::string&)> CollectUnreadable(std::string* text);

}  // namespace zema
