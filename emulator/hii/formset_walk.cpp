// The walk over the formsets of registered package lists.
#include "emulator/hii/formset_walk.h"

namespace zema {

bool WalkFormSets(HiiDatabase& database, const std::vector<EFI_HII_HANDLE>& lists, const FormSetWalk& walk) {
  for (EFI_HII_HANDLE handle : lists) {
    const HiiPackageList* list = database.Find(handle);
    if (list == nullptr || (walk.list && !walk.list(handle, *list))) continue;
    for (std::size_t package = 0; package < list->packages.size(); ++package) {
      const Bytes& forms = list->packages[package];
      if (PackageType(forms) != EFI_HII_PACKAGE_FORMS) continue;
      if (walk.known != nullptr && forms == *walk.known) continue;
      Result<std::vector<IfrFormSet>> read = ParseFormsPackage(forms);
      if (!read) {
        if (walk.unreadable) walk.unreadable(handle, read.Message());
        continue;
      }
      std::vector<IfrFormSet>& sets = *read;
      for (std::size_t i = 0; i < sets.size(); ++i) {
        FormSetAt at{handle, *list, package, sets, i};
        if (walk.formSet(at)) return true;
      }
    }
  }
  return false;
}

std::function<bool(EFI_HII_HANDLE, const HiiPackageList&)> ReadingStrings(StringTables* tables) {
  return [tables](EFI_HII_HANDLE, const HiiPackageList& list) {
    Result<StringTables> read = ReadStringTables(list);
    if (!read) return false;
    *tables = std::move(*read);
    return true;
  };
}

std::function<void(EFI_HII_HANDLE, const std::string&)> CollectUnreadable(std::string* text) {
  return [text](EFI_HII_HANDLE, const std::string& error) { *text += "; a forms package is unreadable: " + error; };
}

}  // namespace zema
