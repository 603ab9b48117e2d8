// Any bytes as the body of a forms package: refused with a reason, or read into a model whose
// conditions evaluate and whose package list dumps.
#include <cstdint>
#include <cstring>
#include <string>

#include "emulator/hii/ifr_parser.h"
#include "emulator/hii/package_dumper.h"

namespace {

std::optional<std::uint64_t> IdAsValue(const void*, EFI_QUESTION_ID id) {
  if (id % 3 == 0) return std::nullopt;
  return id & 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFF) return 0;
  zema::Bytes package(4 + size);
  const std::uint32_t header =
      static_cast<std::uint32_t>(package.size()) | (std::uint32_t{EFI_HII_PACKAGE_FORMS} << 24);
  std::memcpy(package.data(), &header, 4);
  if (size != 0) std::memcpy(package.data() + 4, data, size);

  const zema::Result<std::vector<zema::IfrFormSet>> sets = zema::ParseFormsPackage(package);
  if (!sets) {
    if (sets.Message().empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  for (const zema::IfrFormSet& set : *sets) {
    for (const zema::IfrCondition& condition : set.conditions) zema::EvaluateCondition(condition, IdAsValue, nullptr);
  }
  // The same package in a list, through the dumper.
  zema::Bytes list(20, 0);
  list.insert(list.end(), package.begin(), package.end());
  const std::uint32_t end = 4u | (std::uint32_t{EFI_HII_PACKAGE_END} << 24);
  list.resize(list.size() + 4);
  std::memcpy(list.data() + list.size() - 4, &end, 4);
  const std::uint32_t total = static_cast<std::uint32_t>(list.size());
  std::memcpy(list.data() + 16, &total, 4);
  if (!zema::DumpPackageList(list.data(), list.size())) __builtin_trap();
  return 0;
}
