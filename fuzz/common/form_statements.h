// What a fuzz target reads back of the forms a module registered.
#pragma once

#include <string>
#include <vector>

#include "emulator/hii/hii_database.h"
#include "emulator/hii/ifr_parser.h"

namespace zema::fuzzing {

// visit(statement) for every statement of every form in the list's forms packages. A package
// that no longer parses is a finding: the module broke its own form.
template <typename Visit>
void ForEachStatement(HiiDatabase& database, EFI_HII_HANDLE list, Visit&& visit) {
  for (const Bytes& package : database.Find(list)->packages) {
    if (package.size() < 4 || PackageType(package) != EFI_HII_PACKAGE_FORMS) continue;
    const Result<std::vector<IfrFormSet>> sets = ParseFormsPackage(package);
    if (!sets) __builtin_trap();
    for (const IfrFormSet& set : *sets) {
      for (const IfrForm& form : set.forms) {
        for (const IfrStatement& statement : form.statements) visit(statement);
      }
    }
  }
}

}  // namespace zema::fuzzing
