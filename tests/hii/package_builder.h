// Builds HII packages and package lists byte by byte for the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/uefi/uefi.h"

namespace zema::testing {

using Bytes = std::vector<std::uint8_t>;

inline void PutBytes(Bytes& out, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}
inline void Put16(Bytes& out, std::uint16_t v) { PutBytes(out, &v, 2); }
inline void Put32(Bytes& out, std::uint32_t v) { PutBytes(out, &v, 4); }
inline void PutText(Bytes& out, const std::u16string& text) {
  PutBytes(out, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

// A package of `type` around `body`.
inline Bytes Package(std::uint8_t type, const Bytes& body) {
  Bytes out;
  Put32(out, static_cast<std::uint32_t>(body.size() + 4) | (std::uint32_t{type} << 24));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A string package whose blocks are `blocks` (the END block is added).
inline Bytes StringPackageWithBlocks(const std::string& language, const Bytes& blocks) {
  Bytes body(sizeof(EFI_HII_STRING_PACKAGE_HDR) - 1 - 4, 0);  // HdrSize .. LanguageName
  body.insert(body.end(), language.begin(), language.end());
  body.push_back(0);
  const auto headerSize = static_cast<std::uint32_t>(body.size() + 4);
  std::memcpy(body.data(), &headerSize, 4);
  std::memcpy(body.data() + 4, &headerSize, 4);
  body.insert(body.end(), blocks.begin(), blocks.end());
  body.push_back(EFI_HII_SIBT_END);
  return Package(EFI_HII_PACKAGE_STRINGS, body);
}

// Strings 1..n as UCS-2 blocks.
inline Bytes StringPackage(const std::string& language, const std::vector<std::u16string>& strings) {
  Bytes blocks;
  for (const std::u16string& text : strings) {
    blocks.push_back(EFI_HII_SIBT_STRING_UCS2);
    PutText(blocks, text);
  }
  return StringPackageWithBlocks(language, blocks);
}

inline Bytes PackageList(const EFI_GUID& guid, const std::vector<Bytes>& packages) {
  Bytes out;
  PutBytes(out, &guid, sizeof guid);
  Put32(out, 0);
  for (const Bytes& package : packages) {
    out.insert(out.end(), package.begin(), package.end());
  }
  Put32(out, 4u | (std::uint32_t{EFI_HII_PACKAGE_END} << 24));
  const auto total = static_cast<std::uint32_t>(out.size());
  std::memcpy(out.data() + 16, &total, 4);
  return out;
}

inline const EFI_HII_PACKAGE_LIST_HEADER* AsList(const Bytes& bytes) {
  return reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(bytes.data());
}

inline constexpr EFI_GUID kListGuid =
    EFI_GUID_INIT(0x1C0FFEE0, 0x1234, 0x5678, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44);

}  // namespace zema::testing
