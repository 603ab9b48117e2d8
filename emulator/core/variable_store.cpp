/*
 * Keeps UEFI variables in one vector and, when given a path, mirrors the non-volatile ones to a
 * JSON file. The constructor resolves links and calls Load, which checks the whole text against
 * the limits SetVariable applies before filling the vector. SetVariable changes the vector and the
 * matching usage counter first, then calls Persist; WriteFile writes a temporary file and renames
 * it over the old one. Persist turns an exception from that write into false, on which SetVariable
 * puts the vector and counter back. The size checks rely on each counter being the sum of Cost
 * over its kind of variable and staying within kStorageSize.
 */
#include "emulator/core/variable_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "emulator/base/file_read.h"
#include "emulator/base/guid.h"

namespace zema {
namespace {

using Json = nlohmann::ordered_json;

// APPEND_WRITE is in neither mask: SetVariable strips it before testing, and QueryVariableInfo
// refuses it as an invalid attribute.
constexpr UINT32 kAccessAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kUnsupportedAttributes = EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                          EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// A bytewise compare is enough because the GUID's fields (4 + 2 + 2 + 8 bytes) leave no padding.
bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The name up to its terminator, when one lies within the first `maxUnits` units; nothing past
// that bound is read.
std::optional<std::u16string_view> BoundedName(const CHAR16* name, std::size_t maxUnits) {
  // Callers pass kMaxNameLength + 1, so a name of 1024 units is still accepted with its terminator
  // at index 1024. With a bound of 0 nothing is read and the answer is nullopt.
  for (std::size_t i = 0; i < maxUnits; ++i) {
    if (name[i] == u'\0') {
      return std::u16string_view(name, i);
    }
  }
  return std::nullopt;
}

// Counts the terminator: a name of 4 units takes (4 + 1) * 2 = 10 bytes.
std::uint64_t NameBytes(std::size_t length) { return (length + 1) * sizeof(CHAR16); }

// The one measure for charging and refunding the usage counters. Another formula on either side
// would make them drift and break the unsigned subtractions in SetVariable.
std::uint64_t Cost(const VariableStore::Variable& v) { return NameBytes(v.name.size()) + v.data.size(); }

// Access attributes a variable may be stored with: boot-service access is required, which also
// rules out runtime access alone.
bool ValidStoredAttributes(UINT32 attributes) {
  // Non-volatile plus runtime (1 | 4 = 5) fails, since the boot-service bit (2) is missing; 3, 6
  // and 7 pass.
  return (attributes & ~kAccessAttributes) == 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0;
}

// --- File text ---------------------------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Most significant digit first, padded with zeros: 0x41 with 4 digits goes through shifts 12, 8,
// 4, 0 and gives 0041. Bits above the given digits are dropped, so the caller picks a width that
// holds the value.
void AppendHex(std::string& out, std::uint64_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

}  // namespace

// Reads `text` as units of `digits` hex digits each; on failure says which character is wrong.
std::optional<std::vector<std::uint64_t>> ParseHexUnits(std::string_view text, int digits, std::string* error) {
  // Empty text passes this test and yields an empty vector, so a caller that needs content checks
  // for that itself. The error pointer is written without a null check, and only on failure.
  if (text.size() % static_cast<std::size_t>(digits) != 0) {
    *error = "has " + std::to_string(text.size()) + " hex digits, not a multiple of " + std::to_string(digits);
    return std::nullopt;
  }
  std::vector<std::uint64_t> units;
  units.reserve(text.size() / static_cast<std::size_t>(digits));
  // With 4 digits, 00420043 becomes 0x42 and 0x43. A unit holds at most 16 digits before the shift
  // pushes the first ones out of 64 bits; callers here use 2 and 4.
  for (std::size_t at = 0; at < text.size(); at += static_cast<std::size_t>(digits)) {
    std::uint64_t unit = 0;
    for (int d = 0; d < digits; ++d) {
      int value = HexValue(text[at + static_cast<std::size_t>(d)]);
      if (value < 0) {
        *error = "character " + std::to_string(at + static_cast<std::size_t>(d)) + " is not a hex digit";
        return std::nullopt;
      }
      unit = unit << 4 | static_cast<std::uint64_t>(value);
    }
    units.push_back(unit);
  }
  return units;
}

std::string FormatGuid(const EFI_GUID& g) {
  // 32 digits, 4 dashes and the terminator.
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Registry form only: 8-4-4-4-12 hex digits, either case.
std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  // Positions in the full text, counted with the earlier dashes: 8, then 8 + 1 + 4 = 13, 18 and
  // 23.
  constexpr std::size_t kDashes[] = {8, 13, 18, 23};
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = std::find(std::begin(kDashes), std::end(kDashes), i) != std::end(kDashes);
    // Refuses both a dash in a wrong place and another character where a dash belongs. What is
    // left is exactly 32 characters, so the 16 bytes indexed below exist once the hex parse
    // succeeds.
    if (dash != (text[i] == '-')) return std::nullopt;
    if (!dash) digits += text[i];
  }
  std::string error;
  auto bytes = ParseHexUnits(digits, 2, &error);
  if (!bytes) return std::nullopt;
  const auto& b = *bytes;
  EFI_GUID g{};
  // The text has the first three fields with their high byte first, so they are put together by
  // value and not copied: 12345678 gives bytes 12, 34, 56, 78 and Data1 0x12345678. Data4 is a
  // plain byte sequence in text order, matching FormatGuid.
  g.Data1 = static_cast<UINT32>(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]);
  g.Data2 = static_cast<UINT16>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<UINT16>(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<UINT8>(b[8 + static_cast<std::size_t>(i)]);
  return g;
}

namespace {

// Names are kept as hex of their UCS-2 units (4 digits each), so any unit round-trips exactly.
std::string NameToHex(std::u16string_view name) {
  std::string out;
  for (char16_t unit : name) AppendHex(out, unit, 4);
  return out;
}

std::string DataToHex(const std::vector<std::uint8_t>& data) {
  std::string out;
  for (std::uint8_t byte : data) AppendHex(out, byte, 2);
  return out;
}

// Gives load errors and link errors one common prefix. Being noreturn, it lets callers use the
// checked value right after the call.
[[noreturn]] void Refuse(const std::filesystem::path& file, const std::string& what) {
  throw VariableFileError("variable file " + file.string() + ": " + what);
}

// One stored entry; `where` names it in errors.
VariableStore::Variable ParseEntry(const Json& entry, const std::filesystem::path& file, const std::string& where) {
  if (!entry.is_object()) Refuse(file, where + " is not an object");
  static const std::set<std::string> kKeys = {"name", "guid", "attributes", "data"};
  for (const auto& item : entry.items()) {
    // WriteFile writes just these four keys, so an unknown one, if accepted, would be lost at the
    // next write.
    if (!kKeys.contains(item.key())) Refuse(file, where + " has unknown key \"" + item.key() + "\"");
  }
  for (const auto& key : kKeys) {
    if (!entry.contains(key)) Refuse(file, where + " lacks \"" + key + "\"");
  }
  // On a const Json, operator[] requires the key to exist; the loop above has made sure of that.
  const Json& name = entry["name"];
  const Json& guid = entry["guid"];
  const Json& attributes = entry["attributes"];
  const Json& data = entry["data"];

  VariableStore::Variable v{};
  std::string error;
  if (!name.is_string()) Refuse(file, where + ": name is not a string");
  // Sizes are checked on the text, before it is widened into units.
  if (name.get_ref<const std::string&>().size() > 4 * VariableStore::kMaxNameLength) {
    Refuse(file, where + ": name is longer than the limit");
  }
  // Four digits give at most 0xFFFF, so the cast to char16_t below loses nothing.
  auto units = ParseHexUnits(name.get_ref<const std::string&>(), 4, &error);
  if (!units) Refuse(file, where + ": name " + error);
  // The same rules as a name given to SetVariable.
  if (units->empty()) Refuse(file, where + ": name is empty");
  if (units->size() > VariableStore::kMaxNameLength) Refuse(file, where + ": name is longer than the limit");
  for (std::size_t i = 0; i < units->size(); ++i) {
    // BoundedName stops at the first null unit, so a caller of GetVariable could never spell such
    // a name in full.
    if ((*units)[i] == 0) Refuse(file, where + ": name has a null unit at unit " + std::to_string(i));
    v.name += static_cast<char16_t>((*units)[i]);
  }

  if (!guid.is_string()) Refuse(file, where + ": guid is not a string");
  auto parsed = ParseGuid(guid.get_ref<const std::string&>());
  if (!parsed) Refuse(file, where + ": guid \"" + guid.get<std::string>() + "\" is not in registry form");
  v.guid = *parsed;

  // Refuses negative numbers and fractions as well as other types, so the 64-bit read below cannot
  // change the value.
  if (!attributes.is_number_unsigned()) Refuse(file, where + ": attributes is not an unsigned number");
  auto value = attributes.get<std::uint64_t>();
  // Only what SetVariable could have stored, and only non-volatile variables reach the file.
  if (value > UINT32_MAX || !ValidStoredAttributes(static_cast<UINT32>(value)) ||
      (value & EFI_VARIABLE_NON_VOLATILE) == 0) {
    Refuse(file, where + ": attributes " + std::to_string(value) + " are not those of a stored non-volatile variable");
  }
  v.attributes = static_cast<UINT32>(value);

  if (!data.is_string()) Refuse(file, where + ": data is not a string");
  // A first bound on the text alone, 2 * 65536 = 131072 digits, before each byte is widened to 64
  // bits. The name is not counted yet; Cost below settles the exact limit.
  if (data.get_ref<const std::string&>().size() > 2 * VariableStore::kMaxVariableSize) {
    Refuse(file, where + " is larger than a variable may be");
  }
  auto bytes = ParseHexUnits(data.get_ref<const std::string&>(), 2, &error);
  if (!bytes) Refuse(file, where + ": data " + error);
  // SetVariable never stores a variable without data: a plain write of zero bytes is a delete and
  // an append of zero bytes does nothing. GetVariable relies on this.
  if (bytes->empty()) Refuse(file, where + ": data is empty");
  v.data.assign(bytes->begin(), bytes->end());
  // The shortest name, one unit and its terminator, costs 4 bytes, so 65536 bytes of data pass the
  // check on the text and are refused here.
  if (Cost(v) > VariableStore::kMaxVariableSize) Refuse(file, where + " is larger than a variable may be");
  return v;
}

mode_t CurrentUmask() {
  // The mask can be read only by setting another one, so it is swapped for 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

VariableStore::VariableStore() = default;

// Members are initialized in the order of their declaration, and file_ is declared before named_.
// ResolveLinks therefore reads backingFile before it is moved from; swapping the two declarations
// would hand it an emptied path.
VariableStore::VariableStore(std::filesystem::path backingFile)
    : file_(ResolveLinks(backingFile)), named_(std::move(backingFile)) {
  Load();
}

std::filesystem::path ResolveLinks(const std::filesystem::path& path) {
  // As the kernel allows: a longer chain is taken for a loop.
  constexpr int kMaxLinks = 40;
  std::filesystem::path at = path;
  // The pass after the 40th hop still tests the path reached, so a chain of exactly 40 links is
  // accepted and the 41st link is refused.
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    std::error_code error;
    // A path that does not exist is not a symlink and is returned as it stands, which lets a store
    // be created at the end of a dangling link. Just the last component is followed here; linked
    // folders are left to the system.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, error))) return at;
    const std::filesystem::path target = std::filesystem::read_symlink(at, error);
    if (error) Refuse(path, "link cannot be read: " + error.message());
    // A relative target counts from the folder of the link, not from the working directory: /a/b
    // pointing to c leads to /a/c.
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  Refuse(path, "is a chain of more than " + std::to_string(kMaxLinks) + " symbolic links");
}

std::vector<VariableStore::Variable>::const_iterator VariableStore::Lookup(std::u16string_view name,
                                                                           const EFI_GUID& guid) const {
  return std::find_if(variables_.begin(), variables_.end(),
                      [&](const Variable& v) { return v.name == name && GuidEqual(v.guid, guid); });
}

// The pointer goes into variables_, so it must not be kept across a call that changes the store,
// such as SetVariable, DropVolatile or RestoreFrom.
const VariableStore::Variable* VariableStore::Find(std::u16string_view name, const EFI_GUID& guid) const {
  auto it = Lookup(name, guid);
  return it == variables_.end() ? nullptr : &*it;
}

bool VariableStore::IsLocked(std::u16string_view name, const EFI_GUID& guid) const {
  return std::any_of(locks_.begin(), locks_.end(),
                     [&](const auto& lock) { return lock.first == name && GuidEqual(lock.second, guid); });
}

// Returns the counter itself, so that SetVariable can charge and refund through it. The two kinds
// have separate areas: filling one leaves the room in the other.
std::uint64_t& VariableStore::Used(UINT32 attributes) {
  return (attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? usedNonVolatile_ : usedVolatile_;
}

std::size_t VariableStore::Count() const { return variables_.size(); }

EFI_STATUS VariableStore::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                      void* data) const {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  // A buffer of some size must be there to take the data.
  if (data == nullptr && *dataSize != 0) return EFI_INVALID_PARAMETER;
  // The extra unit is for the terminator of a name of full length.
  auto key = BoundedName(name, kMaxNameLength + 1);
  if (!key) return EFI_INVALID_PARAMETER;
  auto it = Lookup(*key, *guid);
  if (it == variables_.end()) return EFI_NOT_FOUND;
  // Set before the size check, so a caller asking for the size with an empty buffer learns the
  // attributes too.
  if (attributes != nullptr) *attributes = it->attributes;
  if (*dataSize < it->data.size()) {
    *dataSize = it->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // data is not null here: a null pointer is let through only with size 0, and since stored data
  // is never empty, that case has already returned EFI_BUFFER_TOO_SMALL.
  std::memcpy(data, it->data.data(), it->data.size());
  *dataSize = it->data.size();
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) const {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The previous name must end within the buffer the caller says it has.
  auto previous = BoundedName(name, std::min<UINTN>(*nameSize / sizeof(CHAR16), kMaxNameLength + 1));
  if (!previous) return EFI_INVALID_PARAMETER;
  auto next = variables_.begin();
  // An empty name starts the walk at the first variable. Otherwise the caller hands back the name
  // and GUID of the last answer, and the walk goes on behind it; no position is kept in the store.
  if (!previous->empty()) {
    auto it = Lookup(*previous, *guid);
    // Also the answer when the variable last returned was deleted in between. The walk then has to
    // start again from the empty name.
    if (it == variables_.end()) return EFI_INVALID_PARAMETER;
    next = std::next(it);
  }
  if (next == variables_.end()) return EFI_NOT_FOUND;
  UINTN needed = NameBytes(next->name.size());
  // Name and GUID are left as they were, so the caller can repeat the call for the same step with
  // a larger buffer.
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // needed counts the terminator, which c_str supplies behind the last unit.
  std::memcpy(name, next->name.c_str(), needed);
  *guid = next->guid;
  *nameSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                      const void* data) {
  if (failSet_) {
    // With skip 2, the first two calls count 2 down to 1 and 0 and run as usual; the third finds 0
    // and gets the status. Standing before the argument checks, it counts invalid calls as well.
    if (failSet_->second == 0) {
      EFI_STATUS injected = failSet_->first;
      failSet_.reset();
      return injected;
    }
    --failSet_->second;
  }
  if (name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  auto key = BoundedName(name, kMaxNameLength + 1);
  if (!key || key->empty()) return EFI_INVALID_PARAMETER;
  if ((attributes & kUnsupportedAttributes) != 0) return EFI_UNSUPPORTED;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;

  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // Zero attributes delete even when data is given. Zero bytes delete only without the append bit.
  const bool erase = attributes == 0 || (dataSize == 0 && !append);
  if (attributes != 0 && !ValidStoredAttributes(stored)) return EFI_INVALID_PARAMETER;
  // Locks are kept by name and GUID apart from the variables, so creating a locked variable that
  // does not exist is refused too.
  if (IsLocked(*key, *guid)) return EFI_WRITE_PROTECTED;

  auto it = Lookup(*key, *guid);
  // A variable keeps the attributes it was created with; only a plain delete may ignore them.
  if (it != variables_.end() && attributes != 0 && it->attributes != stored) return EFI_INVALID_PARAMETER;
  // The iterator does not survive the erase, insert or push_back below; the index does, and it
  // marks the place to restore after a failed write.
  const std::size_t index = static_cast<std::size_t>(it - variables_.begin());

  if (erase) {
    if (it == variables_.end()) return EFI_NOT_FOUND;
    Variable removed = std::move(variables_[index]);
    variables_.erase(variables_.begin() + static_cast<std::ptrdiff_t>(index));
    Used(removed.attributes) -= Cost(removed);
    // The file is written from variables_, so the entry must be gone before Persist runs. On
    // failure it returns to the same index, since the order of the vector is the order
    // GetNextVariableName walks.
    if ((removed.attributes & EFI_VARIABLE_NON_VOLATILE) != 0 && !Persist()) {
      Used(removed.attributes) += Cost(removed);
      variables_.insert(variables_.begin() + static_cast<std::ptrdiff_t>(index), std::move(removed));
      return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
  }
  // Appending nothing is no change, to a variable that exists or not.
  if (dataSize == 0) return EFI_SUCCESS;

  const std::uint64_t nameBytes = NameBytes(key->size());
  // Without append the old data is replaced and does not count toward the new size.
  const std::uint64_t kept = (it != variables_.end() && append) ? it->data.size() : 0;
  // nameBytes + kept never exceeds the maximum (names are bounded, stored variables fit), so the
  // subtractions cannot wrap; a dataSize near the top of UINTN is refused here, not summed.
  if (dataSize > kMaxVariableSize - nameBytes - kept) return EFI_OUT_OF_RESOURCES;
  const std::uint64_t newCost = nameBytes + kept + dataSize;
  const std::uint64_t oldCost = it != variables_.end() ? Cost(*it) : 0;
  std::uint64_t& used = Used(stored);
  // The old cost is given back first, as it is replaced. With 1048000 bytes used, an old cost of
  // 100 and a new one of 700, 1048576 - 1047900 = 676 bytes are free and the write is refused.
  // Neither subtraction wraps: the attributes match, so the old cost is part of this counter, and
  // the counter never passes kStorageSize.
  if (newCost > kStorageSize - (used - oldCost)) return EFI_OUT_OF_RESOURCES;

  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::optional<Variable> previous;
  if (it == variables_.end()) {
    variables_.push_back(
        Variable{std::u16string(*key), *guid, stored, std::vector<std::uint8_t>(bytes, bytes + dataSize)});
  } else {
    // A full copy, because the change below is made in place and a failed Persist must bring the
    // old data back.
    previous = variables_[index];
    Variable& v = variables_[index];
    if (!append) v.data.clear();
    v.data.insert(v.data.end(), bytes, bytes + dataSize);
  }
  used = used - oldCost + newCost;
  // Volatile variables are not in the file, so changing one needs no write and cannot fail on it.
  if ((stored & EFI_VARIABLE_NON_VOLATILE) != 0 && !Persist()) {
    used = used - newCost + oldCost;
    if (previous) {
      variables_[index] = std::move(*previous);
    } else {
      variables_.pop_back();
    }
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::QueryVariableInfo(UINT32 attributes, UINT64* maxStorage, UINT64* remaining,
                                            UINT64* maxVariableSize) const {
  if (maxStorage == nullptr || remaining == nullptr || maxVariableSize == nullptr) return EFI_INVALID_PARAMETER;
  if ((attributes & kUnsupportedAttributes) != 0) return EFI_UNSUPPORTED;
  // The figures are those of a kind of variable that could be stored; append is no kind.
  if (!ValidStoredAttributes(attributes)) return EFI_INVALID_PARAMETER;
  // The remaining figure is in Cost units: a new variable must fit its name and terminator into it
  // as well as its data.
  std::uint64_t used = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? usedNonVolatile_ : usedVolatile_;
  *maxStorage = kStorageSize;
  *remaining = kStorageSize - used;
  *maxVariableSize = kMaxVariableSize;
  return EFI_SUCCESS;
}

// The variable need not exist. A repeated lock adds no second entry.
void VariableStore::Lock(std::u16string_view name, const EFI_GUID& guid) {
  if (!IsLocked(name, guid)) locks_.emplace_back(std::u16string(name), guid);
}

void VariableStore::DropVolatile() {
  // The file holds no volatile variables, so it stays valid without a rewrite. With none left,
  // their counter is exactly 0.
  std::erase_if(variables_, [](const Variable& v) { return (v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0; });
  usedVolatile_ = 0;
  locks_.clear();
}

// A new call replaces a failure still waiting, along with its countdown.
void VariableStore::FailNextSet(EFI_STATUS status, std::size_t skip) { failSet_.emplace(status, skip); }

void VariableStore::FailNextFileWrite(FileStep step) { failFile_ = step; }

void VariableStore::Load() {
  const std::filesystem::path& file = *file_;
  const std::filesystem::path& named = *named_;
  std::error_code error;
  auto status = std::filesystem::status(file, error);
  // Tested ahead of error, because the status call may report a missing file through error too,
  // and a missing file is a valid empty store.
  if (status.type() == std::filesystem::file_type::not_found) return;
  if (error) Refuse(named, "cannot be read: " + error.message());
  if (status.type() != std::filesystem::file_type::regular) Refuse(named, "is not a regular file");
  std::string why;
  const std::optional<std::vector<std::uint8_t>> text = ReadRegularFile(file, kMaxFileSize, &why);
  if (!text) Refuse(named, why);

  // A key given twice would let the later one silently replace what the earlier one holds.
  std::vector<std::set<std::string>> keysAtDepth;
  // An object starts at the depth around it, and its keys come one deeper: the top object starts
  // at 0 with keys at 1, an entry inside the variables array starts at 2 with keys at 3. Hence
  // level - 1 finds the set of the enclosing object. Each start clears its set, so two entries may
  // both have a name.
  auto refuseDuplicateKeys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    const auto level = static_cast<std::size_t>(depth);
    if (event == Json::parse_event_t::object_start) {
      keysAtDepth.resize(level + 1);
      keysAtDepth[level].clear();
    } else if (event == Json::parse_event_t::key && level >= 1 && level <= keysAtDepth.size()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!keysAtDepth[level - 1].insert(key).second) {
        Refuse(named, "key \"" + key + "\" appears twice in one object");
      }
    }
    // Keeps the value; false would make the parser drop it from the result.
    return true;
  };
  Json root;
  try {
    // The VariableFileError thrown for a duplicate key is not a Json::exception, so it passes the
    // handler below with its own message.
    root = Json::parse(text->begin(), text->end(), refuseDuplicateKeys);
  } catch (const Json::exception& e) {
    // A number too large for any type is refused as an out_of_range, not a parse_error.
    Refuse(named, std::string("is not valid JSON: ") + e.what());
  }
  if (!root.is_object()) Refuse(named, "top level is not an object");
  if (!root.contains("format") || root["format"] != std::string(kFileFormat)) {
    Refuse(named, "format is not \"" + std::string(kFileFormat) + "\"");
  }
  if (!root.contains("version") || !root["version"].is_number_unsigned() ||
      root["version"].get<std::uint64_t>() != kFileVersion) {
    Refuse(named, "unknown version " + (root.contains("version") ? root["version"].dump() : std::string("(none)")) +
                      ", this build reads version " + std::to_string(kFileVersion));
  }
  if (!root.contains("variables") || !root["variables"].is_array()) Refuse(named, "\"variables\" is not an array");

  std::vector<Variable> loaded;
  // (GUID bytes, name) of each entry so far, with its index: duplicates found in n log n.
  std::map<std::pair<std::string, std::u16string>, std::size_t> seen;
  std::uint64_t used = 0;
  const Json& entries = root["variables"];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string where = "entry " + std::to_string(i);
    Variable v = ParseEntry(entries[i], named, where);
    // The name is copied into the map key before v is moved into loaded. For a duplicate nothing
    // is inserted, and the iterator points to the earlier entry, whose index goes into the
    // message.
    auto [it, fresh] =
        seen.try_emplace({std::string(reinterpret_cast<const char*>(&v.guid), sizeof v.guid), v.name}, i);
    if (!fresh) Refuse(named, where + " has the same name and GUID as entry " + std::to_string(it->second));
    used += Cost(v);
    // Checked after each entry, so the sum is at most one variable past the limit and cannot
    // overflow.
    if (used > kStorageSize) Refuse(named, where + " takes the variables past the storage size");
    loaded.push_back(std::move(v));
  }
  variables_ = std::move(loaded);
  // ParseEntry accepts just non-volatile variables, so the whole sum belongs to this counter.
  usedNonVolatile_ = used;
}

void VariableStore::WriteFile() {
  Json root;
  root["format"] = std::string(kFileFormat);
  root["version"] = kFileVersion;
  root["variables"] = Json::array();
  for (const Variable& v : variables_) {
    // Skipped entries do not disturb the order of the rest, so the walk order of the non-volatile
    // variables survives a reload.
    if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
    root["variables"].push_back({{"name", NameToHex(v.name)},
                                 {"guid", FormatGuid(v.guid)},
                                 {"attributes", v.attributes},
                                 {"data", DataToHex(v.data)}});
  }
  const std::string text = root.dump(2) + "\n";

  const std::filesystem::path& file = *file_;
  std::filesystem::path folder = file.parent_path();
  if (!folder.empty()) {
    std::error_code ignored;  // a folder that cannot be made shows up as the create error below
    std::filesystem::create_directories(folder, ignored);
  }
  // The file a write replaces keeps its mode and owner; a new one gets the usual 0644.
  struct stat existing {};
  const bool replaces = ::stat(file.c_str(), &existing) == 0;
  // mkostemp creates the file with mode 0600 and fchmod ignores the umask, so the umask is applied
  // by hand for a new file: 0644 with umask 027 gives 0640.
  const mode_t mode = replaces ? (existing.st_mode & 07777) : (0644 & ~CurrentUmask());
  // A name of its own for each write, so that two writers never share a temporary file.
  std::string pattern = file.string() + ".tmp.XXXXXX";
  // Until mkostemp has filled in the pattern, this is just the template, used in the message of a
  // failed create.
  std::filesystem::path temp = pattern;
  // Taking the hook clears it, so it fails one write only. Without a backing file Persist returns
  // before this, and the hook stays armed.
  const std::optional<FileStep> fail = std::exchange(failFile_, std::nullopt);
  // An injected failure stops the step before it acts, as the system call failing would.
  auto run = [&](FileStep which, const char* what, auto action) {
    // An empty fail equals no step, so without an injected failure each action runs.
    if (fail == which) ThrowErrno(EIO, std::string(what) + " " + temp.string());
    // errno is read straight after the action, before another call can change it.
    if (!action()) ThrowErrno(errno, std::string(what) + " " + temp.string());
  };

  bool created = false;
  try {
    FileDescriptor fd(-1);
    run(FileStep::Create, "create", [&] {
      // mkstemp creates exclusively: a link placed at the name fails the create, never followed.
      fd = FileDescriptor(::mkostemp(pattern.data(), O_CLOEXEC));
      if (fd.Get() < 0) return false;
      // mkostemp has put the real name into pattern. From here on the handler below must remove
      // the file if a later step fails.
      temp = pattern;
      created = true;
      return true;
    });
    run(FileStep::Create, "chmod", [&] { return ::fchmod(fd.Get(), mode) == 0; });
    if (replaces && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
      // Only a privileged run can give a file away; others keep it under their own name.
      (void)::fchown(fd.Get(), existing.st_uid, existing.st_gid);
    }
    // A failed write stops half-way, as a full disk would.
    const std::size_t length = fail == FileStep::Write ? text.size() / 2 : text.size();
    // write may take fewer bytes than asked, so the rest is sent in further rounds. A return of 0
    // sets no errno and is reported as EIO, which also keeps the loop from spinning.
    for (std::size_t done = 0; done < length;) {
      ssize_t n = ::write(fd.Get(), text.data() + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ThrowErrno(n < 0 ? errno : EIO, "write " + temp.string());
      done += static_cast<std::size_t>(n);
    }
    // Does nothing in a normal run. For an injected write failure it throws after half the text is
    // out: of 400 bytes, 200 are in the temporary file by then.
    run(FileStep::Write, "write", [] { return true; });
    // Must come before the rename. Otherwise a crash could leave the final name on a file whose
    // contents had not reached the disk.
    run(FileStep::Sync, "fsync", [&] { return ::fsync(fd.Get()) == 0; });
    run(FileStep::Sync, "close", [&] { return ::close(fd.Release()) == 0; });
    // Replaces the old file in one step: a reader sees either the old text or the new, and a
    // failure before this point leaves the old file untouched.
    run(FileStep::Rename, "rename", [&] { return ::rename(temp.c_str(), file.c_str()) == 0; });
  } catch (...) {
    if (created) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
    }
    throw;
  }
  // The rename itself is only durable once the folder is synced.
  FileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is not reported: the new file is already in place, and a failure here would make
  // SetVariable undo a change that the file holds.
  if (dir.Get() >= 0) ::fsync(dir.Get());
}

bool VariableStore::Persist() {
  // A store in memory only counts as written, so SetVariable needs no case of its own for it.
  if (!file_) return true;
  try {
    WriteFile();
    // Clears the text of an earlier failure; the failure count is kept.
    lastFileError_.clear();
    return true;
  } catch (const std::exception& e) {
    lastFileError_ = e.what();
    fileWriteFailures_++;
    return false;
  }
}

// The assignment copies the whole state, not just the variables: locks, both counters, armed
// failures, the file path and the failure count all become those of the saved store.
void VariableStore::RestoreFrom(const VariableStore& saved) {
  *this = saved;
  // A failure here is not returned and memory stays restored; it shows in LastFileError and
  // FileWriteFailures.
  Persist();
}

std::optional<EFI_GUID> GuidOfText(std::string_view text) { return ParseGuid(text); }

}  // namespace zema
