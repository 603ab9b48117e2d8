// Shared by the variable store tests: GUIDs, attribute shorthands, and reading a variable back
// and walking the names through the service itself.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/core/variable_store.h"

namespace zema::test {

inline constexpr EFI_GUID kVendor =
    EFI_GUID_INIT(0x3C1A5E2B, 0x7D44, 0x4F0E, 0x9A, 0x61, 0x2B, 0x8E, 0x0C, 0x5D, 0x17, 0xA3);
// Differs from kVendor only in the last byte (A4 against A3), so a comparison that skips the end
// of the GUID mixes the two up.
inline constexpr EFI_GUID kOther =
    EFI_GUID_INIT(0x3C1A5E2B, 0x7D44, 0x4F0E, 0x9A, 0x61, 0x2B, 0x8E, 0x0C, 0x5D, 0x17, 0xA4);

inline constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
inline constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 AW = EFI_VARIABLE_APPEND_WRITE;

using Bytes = std::vector<std::uint8_t>;

struct Stored {
  UINT32 attributes;
  Bytes data;
  bool operator==(const Stored&) const = default;
};

// Prints the length but not the bytes: two values that differ only in content look alike in a
// failure message.
inline void PrintTo(const Stored& s, std::ostream* os) {
  *os << "attributes " << s.attributes << ", " << s.data.size() << " bytes";
}

// The variable as GetVariable reports it (probe, then read), or nothing when it is missing.
inline std::optional<Stored> Read(const VariableStore& store, const std::u16string& name, const EFI_GUID& guid) {
  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_STATUS status = store.GetVariable(name.c_str(), &guid, &attributes, &size, nullptr);
  if (status == EFI_NOT_FOUND) return std::nullopt;
  // The zero-size probe must fall short, so a variable found here holds at least one byte. The
  // call has by then put the needed size in size, which sizes the buffer below.
  EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
  Stored s{0, Bytes(size)};
  EXPECT_EQ(store.GetVariable(name.c_str(), &guid, &s.attributes, &size, s.data.data()), EFI_SUCCESS);
  EXPECT_EQ(size, s.data.size());
  EXPECT_EQ(s.attributes, attributes);
  return s;
}

inline EFI_STATUS Write(VariableStore& store, const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                        const Bytes& data) {
  // Empty data passes size 0, which without AW asks the service to delete the variable.
  return store.SetVariable(name.c_str(), &guid, attributes, data.size(), data.data());
}

inline UINT64 Remaining(const VariableStore& store, UINT32 attributes) {
  UINT64 max = 0, remaining = 0, largest = 0;
  EXPECT_EQ(store.QueryVariableInfo(attributes, &max, &remaining, &largest), EFI_SUCCESS);
  return remaining;
}

// Every (name, GUID) of a full walk, checking each answer on the way.
inline std::vector<std::pair<std::u16string, EFI_GUID>> Walk(const VariableStore& store) {
  std::vector<std::pair<std::u16string, EFI_GUID>> seen;
  std::vector<CHAR16> name(VariableStore::kMaxNameLength + 1, u'\0');
  EFI_GUID guid{};
  for (;;) {
    // Reset on each pass, because the call replaces the capacity with the size of the name it
    // returned.
    UINTN size = name.size() * sizeof(CHAR16);
    // name and guid are also the input: the previous answer selects the next one, and the empty
    // name starts the walk.
    EFI_STATUS status = store.GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_NOT_FOUND) break;
    EXPECT_EQ(status, EFI_SUCCESS);
    // Ends a walk that repeats itself. With 3 variables a fourth name is still recorded and the
    // fifth answer breaks out, so the result is visibly too long.
    if (status != EFI_SUCCESS || seen.size() > store.Count()) break;
    std::u16string text(name.data());
    // The size is in bytes and counts the terminator: a 4-character name gives 10.
    EXPECT_EQ(size, (text.size() + 1) * sizeof(CHAR16));
    seen.emplace_back(text, guid);
  }
  return seen;
}

MATCHER_P2(IsVariable, name, guid, "") {
  return arg.first == name && std::memcmp(&arg.second, &guid, sizeof(EFI_GUID)) == 0;
}

}  // namespace zema::test
