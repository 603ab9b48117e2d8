// pcdgen: token file to stored PCD databases, and the table dump of a stored database.
#include "tools/pcdgen/pcdgen.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "emulator/base/byte_reader.h"
#include "pcd/pcd_database.h"

namespace zema::pcdgen {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

constexpr std::uint32_t kHeaderSize = sizeof(PCD_DB_HEADER);
// Record offsets must survive the token word's offset mask: bit 20 belongs to the Boolean flag.
constexpr std::uint32_t kMaxDatabase = 1u << 20;

enum class Kind { Inline, String, Vpd, Variable };

struct Variable {
  std::u16string name;
  EFI_GUID guid{};
  std::uint16_t offset = 0;
  std::uint32_t attributes = 0;
  bool lock = false;
};

struct Token {
  std::string name;
  std::string space;
  std::uint32_t number = 0;  // plain: the number across both databases; keyed: the number in its space
  bool numberGiven = false;
  bool keyed = false;
  Kind kind = Kind::Inline;
  std::uint32_t width = 0;  // 1, 2, 4, 8; 0 for a buffer
  bool boolean = false;
  Bytes value;  // default: width bytes, or the buffer's current bytes
  std::uint16_t maxSize = 0;
  std::uint32_t vpdOffset = 0;
  Variable variable;
  std::map<std::uint64_t, Bytes> sku;
};

[[noreturn]] void Fail(const std::string& what) { throw Error(what); }

// A JSON integer that is not negative (parsed text gives unsigned numbers, built values signed ones).
bool IsUnsigned(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::string TokenLabel(const Token& token) {
  return "token " + (token.space.empty() ? token.name : token.space + "." + token.name);
}

EFI_GUID ParseGuid(const std::string& text, const std::string& where) {
  // 8-4-4-4-12 hex digits.
  static constexpr std::array<std::size_t, 5> kGroups = {8, 4, 4, 4, 12};
  std::string digits;
  std::size_t at = 0;
  for (std::size_t group = 0; group < kGroups.size(); group++) {
    for (std::size_t i = 0; i < kGroups[group]; i++, at++) {
      if (at >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at]))) {
        Fail(where + ": \"" + text + "\" is not a GUID (12345678-1234-1234-1234-123456789ABC)");
      }
      digits.push_back(text[at]);
    }
    if (group + 1 < kGroups.size()) {
      if (at >= text.size() || text[at] != '-') {
        Fail(where + ": \"" + text + "\" is not a GUID (12345678-1234-1234-1234-123456789ABC)");
      }
      at++;
    }
  }
  if (at != text.size()) {
    Fail(where + ": \"" + text + "\" is not a GUID (12345678-1234-1234-1234-123456789ABC)");
  }
  auto hex = [&](std::size_t from, std::size_t count) { return std::stoull(digits.substr(from, count), nullptr, 16); };
  EFI_GUID guid{};
  guid.Data1 = static_cast<UINT32>(hex(0, 8));
  guid.Data2 = static_cast<UINT16>(hex(8, 4));
  guid.Data3 = static_cast<UINT16>(hex(12, 4));
  for (std::size_t i = 0; i < 8; i++) {
    guid.Data4[i] = static_cast<UINT8>(hex(16 + 2 * i, 2));
  }
  return guid;
}

std::uint64_t UnsignedField(const json& object, const char* field, std::uint64_t max, const std::string& where) {
  const json& value = object.at(field);
  if (!IsUnsigned(value)) {
    Fail(where + ": \"" + field + "\" must be an unsigned integer");
  }
  const std::uint64_t number = value.get<std::uint64_t>();
  if (number > max) {
    Fail(where + ": \"" + field + "\" " + std::to_string(number) + " is above " + std::to_string(max));
  }
  return number;
}

// A key of a token's "sku" map: decimal digits, or hex digits after an explicit 0x. No sign, no
// spaces and no octal: "010" is SKU 10.
std::uint64_t ParseSkuKey(const std::string& id, const std::string& where) {
  const bool hex = id.size() > 2 && id[0] == '0' && (id[1] == 'x' || id[1] == 'X');
  const char* first = id.data() + (hex ? 2 : 0);
  const char* last = id.data() + id.size();
  std::uint64_t sku = 0;
  const auto [end, error] = std::from_chars(first, last, sku, hex ? 16 : 10);
  if (first == last || error != std::errc() || end != last) {
    Fail(where + ": SKU \"" + id + "\" is not a 64-bit decimal number or a 0x-prefixed hex number");
  }
  return sku;
}

// A value of the token's type: an integer or Boolean for a typed token; a text (stored with its
// terminating 0) or a byte array for a buffer.
Bytes ParseValue(const json& value, const Token& token, const std::string& where) {
  Bytes bytes;
  if (token.width != 0) {
    std::uint64_t number = 0;
    if (value.is_boolean()) {
      number = value.get<bool>() ? 1 : 0;
    } else if (IsUnsigned(value)) {
      number = value.get<std::uint64_t>();
    } else {
      Fail(where + ": the value must be an unsigned integer or a Boolean");
    }
    if (token.width < 8 && number >> (8 * token.width) != 0) {
      Fail(where + ": the value " + std::to_string(number) + " does not fit in " + std::to_string(token.width) +
           " byte(s)");
    }
    for (std::uint32_t i = 0; i < token.width; i++) {
      bytes.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
    }
    return bytes;
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    bytes.assign(text.begin(), text.end());
    bytes.push_back(0);
  } else if (value.is_array()) {
    for (const json& element : value) {
      if (!IsUnsigned(element) || element.get<std::uint64_t>() > 0xFF) {
        Fail(where + ": buffer bytes must be numbers 0 to 255");
      }
      bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    }
  } else {
    Fail(where + ": a buffer value is a text or an array of bytes");
  }
  return bytes;
}

Token ParseToken(const json& entry, std::size_t position, const std::string& section) {
  Token token;
  const std::string at = section + " token #" + std::to_string(position);
  if (!entry.is_object() || !entry.contains("name") || !entry.at("name").is_string()) {
    Fail(at + ": a token is an object with a \"name\"");
  }
  token.name = entry.at("name").get<std::string>();
  if (token.name.empty()) {
    Fail(at + ": the name is empty");
  }
  token.space = entry.value("space", std::string());
  token.keyed = entry.value("keyed", false);
  const std::string where = TokenLabel(token);
  if (token.keyed && token.space.empty()) {
    Fail(where + ": a keyed token needs a token space");
  }
  if (entry.contains("number")) {
    token.number =
        static_cast<std::uint32_t>(UnsignedField(entry, "number", token.keyed ? 0xFFFFFFFFu : 0xFFFFu, where));
    token.numberGiven = true;
    if (token.number == 0) {
      Fail(where + ": token number 0 names no token");
    }
  } else if (token.keyed) {
    Fail(where + ": a keyed token needs its \"number\" in the space");
  }

  static const std::map<std::string, Kind> kKinds = {
      {"inline", Kind::Inline}, {"string", Kind::String}, {"vpd", Kind::Vpd}, {"variable", Kind::Variable}};
  const std::string kind = entry.value("kind", std::string("inline"));
  const auto found = kKinds.find(kind);
  if (found == kKinds.end()) {
    Fail(where + ": kind \"" + kind + "\" is none of inline, string, vpd, variable");
  }
  token.kind = found->second;

  const json width = entry.value("width", json());
  if (width.is_string() && width == "bool") {
    token.width = 1;
    token.boolean = true;
  } else if (width.is_string() && width == "buffer") {
    token.width = 0;
  } else if (IsUnsigned(width) && (width == 1 || width == 2 || width == 4 || width == 8)) {
    token.width = width.get<std::uint32_t>();
  } else {
    Fail(where + ": width must be 1, 2, 4, 8, \"bool\" or \"buffer\"");
  }

  if (token.kind == Kind::Vpd) {
    token.vpdOffset = static_cast<std::uint32_t>(UnsignedField(entry, "vpd_offset", 0xFFFFFFFFu, where));
  } else if (entry.contains("default")) {
    token.value = ParseValue(entry.at("default"), token, where);
  } else {
    token.value.assign(token.width, 0);
  }
  if (token.width == 0) {
    const std::uint64_t maxSize =
        entry.contains("max_size") ? UnsignedField(entry, "max_size", 0xFFFF, where) : token.value.size();
    if (maxSize == 0) {
      Fail(where + ": a buffer token needs a max_size above 0");
    }
    if (token.value.size() > maxSize) {
      Fail(where + ": the default of " + std::to_string(token.value.size()) + " bytes exceeds max_size " +
           std::to_string(maxSize));
    }
    token.maxSize = static_cast<std::uint16_t>(maxSize);
  }

  if (token.kind == Kind::Variable) {
    const json& variable = entry.contains("variable") ? entry.at("variable") : json();
    if (!variable.is_object() || !variable.contains("name") || !variable.at("name").is_string() ||
        !variable.contains("guid") || !variable.at("guid").is_string()) {
      Fail(where + ": a variable token needs \"variable\": {\"name\", \"guid\", ...}");
    }
    const std::string name = variable.at("name").get<std::string>();
    if (name.empty()) {
      Fail(where + ": the variable name is empty");
    }
    for (char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        Fail(where + ": the variable name must be ASCII");
      }
      token.variable.name.push_back(static_cast<char16_t>(c));
    }
    token.variable.guid = ParseGuid(variable.at("guid").get<std::string>(), where + " variable guid");
    const std::uint64_t offset = variable.contains("offset") ? UnsignedField(variable, "offset", 0xFFFF, where) : 0;
    const std::uint64_t size = token.width != 0 ? token.width : token.maxSize;
    // The value must end inside a variable of at most 64 KiB.
    if (offset + size > 0xFFFF) {
      Fail(where + ": variable offset " + std::to_string(offset) + " + size " + std::to_string(size) +
           " overflows the 16-bit value offset range");
    }
    token.variable.offset = static_cast<std::uint16_t>(offset);
    token.variable.attributes =
        variable.contains("attributes")
            ? static_cast<std::uint32_t>(UnsignedField(variable, "attributes", 0xFFFFFFFFu, where))
            : 0;
    token.variable.lock = variable.value("lock", false);
  } else if (entry.contains("variable")) {
    Fail(where + ": only a variable token has a \"variable\"");
  }

  if (entry.contains("sku")) {
    if (!entry.at("sku").is_object()) {
      Fail(where + ": \"sku\" maps SKU identifiers to values");
    }
    if (token.kind == Kind::Vpd || token.kind == Kind::Variable) {
      Fail(where + ": SKU values are for inline and string tokens");
    }
    for (const auto& [id, value] : entry.at("sku").items()) {
      const std::uint64_t sku = ParseSkuKey(id, where);
      if (sku == 0) {
        Fail(where + ": SKU 0 is the default: give it as \"default\"");
      }
      Bytes bytes = ParseValue(value, token, where + " SKU " + id);
      if (token.width == 0 && bytes.size() > token.maxSize) {
        Fail(where + " SKU " + id + ": the value exceeds max_size");
      }
      token.sku.emplace(sku, std::move(bytes));
    }
  }
  return token;
}

// Stores a little-endian number of `width` bytes at `at`.
void Put(Bytes& out, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; i++) {
    out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::size_t Align(std::size_t value, std::size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Appends bytes at an aligned end of a growing area; returns their offset in it.
std::size_t Append(Bytes& area, const Bytes& bytes, std::size_t alignment) {
  area.resize(Align(area.size(), alignment), 0);
  const std::size_t at = area.size();
  area.insert(area.end(), bytes.begin(), bytes.end());
  return at;
}

struct Patch {
  std::uint32_t offset;
  std::uint8_t value;
};

struct BuiltDatabase {
  Bytes image;  // live image (ImageLength bytes); the zero fill follows in memory
  std::uint32_t zeroFill = 0;
  std::map<std::uint64_t, std::vector<Patch>> patches;  // by SKU
};

using SpaceMap = std::map<std::string, EFI_GUID>;

Bytes Ucs2Bytes(const std::u16string& text) {
  Bytes bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

Bytes AsciiBytes(const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

std::uint32_t EncodeWord(const Token& token, std::size_t offset) {
  if ((offset & ~static_cast<std::size_t>(TOKEN_OFFSET_MASK)) != 0) {
    std::ostringstream message;
    message << TokenLabel(token) << ": record offset 0x" << std::hex << offset << " cannot be stored in a token word";
    Fail(message.str());
  }
  static constexpr std::uint32_t kKinds[] = {TOKEN_KIND_INLINE, TOKEN_KIND_STRING, TOKEN_KIND_VPD, TOKEN_KIND_VARIABLE};
  std::uint32_t kind = kKinds[static_cast<int>(token.kind)];
  if (token.kind == Kind::Variable && token.width == 0) {
    kind = TOKEN_KIND_VARIABLE_STRING;
  }
  return kind | (token.width << TOKEN_WIDTH_SHIFT) | (token.boolean ? TOKEN_BOOLEAN_FLAG : 0) |
         static_cast<std::uint32_t>(offset);
}

// Lays out one database: header, token words, keyed map, GUID table, size pairs, SKU list, name
// index, value area, string pool, and (DXE) the zero-fill area for all-zero inline values. Each
// step is a member: count the tables, place the values, place the zero fill, write the image.
class DatabaseBuilder {
 public:
  DatabaseBuilder(const std::vector<Token>& tokens, std::uint32_t base, bool isDxe,
                  const std::vector<std::uint64_t>& skus, const SpaceMap& spaces)
      : tokens_(tokens), base_(base), isDxe_(isDxe), skus_(skus), spaces_(spaces), placed_(tokens.size()),
        names_(tokens.size()) {}

  BuiltDatabase Build() {
    CountTables();
    LayOut();
    for (std::size_t i = 0; i < tokens_.size(); i++) PlaceValue(i);
    PlaceZeroFill();
    BuiltDatabase built;
    WriteHeader(built);
    WriteTokens(built);
    WriteLists(built);
    return built;
  }

 private:
  // Where one token's word points and where its value bytes lie.
  struct Placed {
    std::uint32_t word = 0;
    bool zeroArea = false;
    std::size_t valueAt = 0;  // database offset of the value bytes (after the pool is placed)
    bool valueInPool = false;
  };

  std::uint16_t GuidIndex(const EFI_GUID& guid) {
    for (std::size_t i = 0; i < guids_.size(); i++) {
      if (std::memcmp(&guids_[i], &guid, sizeof guid) == 0) {
        return static_cast<std::uint16_t>(i);
      }
    }
    guids_.push_back(guid);
    return static_cast<std::uint16_t>(guids_.size() - 1);
  }

  EFI_GUID SpaceGuid(const Token& token) const {
    const auto found = spaces_.find(token.space);
    if (found == spaces_.end()) {
      Fail(TokenLabel(token) + ": token space \"" + token.space + "\" is not in \"token_spaces\"");
    }
    return found->second;
  }

  std::size_t PoolAscii(const std::string& text) {
    auto [it, added] = asciiNames_.emplace(text, 0);
    if (added) {
      it->second = Append(pool_, AsciiBytes(text), 1);
    }
    return it->second;
  }

  // The keyed entries, the variable-size tokens and the GUIDs, in the order the tables list them.
  void CountTables() {
    for (const Token& token : tokens_) {
      keyedCount_ += token.keyed ? 1 : 0;
      buffers_ += token.width == 0 ? 1 : 0;
      if (token.keyed) {
        GuidIndex(SpaceGuid(token));
      }
      if (token.kind == Kind::Variable) {
        GuidIndex(token.variable.guid);
      }
    }
    if (guids_.size() > 0xFFFF) {
      Fail("more than 65535 GUIDs in one database");
    }
  }

  void LayOut() {
    const auto tokenCount = tokens_.size();
    tokenTable_ = kHeaderSize;
    keyedMap_ = tokenTable_ + 4 * tokenCount;
    guidTable_ = Align(keyedMap_ + 8 * std::size_t{keyedCount_}, 8);
    sizePairs_ = guidTable_ + 16 * guids_.size();
    skuList_ = Align(sizePairs_ + 4 * std::size_t{buffers_}, 8);
    nameIndex_ = skuList_ + 8 + 8 * (isDxe_ ? skus_.size() : 0);
    values_ = nameIndex_ + 8 * tokenCount;
  }

  // A token's name pair and its value record: in the value area, the string pool, or (an all-zero
  // DXE inline value without SKU values) the zero fill placed after the image.
  void PlaceValue(std::size_t i) {
    const Token& token = tokens_[i];
    const std::size_t valueSize = token.width != 0 ? token.width : token.maxSize;
    Bytes value = token.value;
    value.resize(valueSize, 0);
    names_[i] = {static_cast<std::uint32_t>(PoolAscii(token.space.empty() ? std::string("Zema") : token.space)),
                 PoolAscii(token.name)};
    Placed& p = placed_[i];
    switch (token.kind) {
      case Kind::Inline: {
        const bool allZero = std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
        if (isDxe_ && allZero && token.sku.empty()) {
          p.zeroArea = true;
          zeroTokens_.push_back(i);
          break;
        }
        p.valueAt = values_ + Append(area_, value, token.width != 0 ? token.width : 8);
        p.word = EncodeWord(token, p.valueAt);
        break;
      }
      case Kind::String: {
        const std::size_t inPool = Append(pool_, value, 8);
        p.word = EncodeWord(token, values_ + Append(area_, OffsetRecord(inPool), 4));
        p.valueAt = inPool;
        p.valueInPool = true;
        break;
      }
      case Kind::Vpd:
        p.word = EncodeWord(token, values_ + Append(area_, OffsetRecord(token.vpdOffset), 4));
        break;
      case Kind::Variable: {
        const std::size_t nameAt = Append(pool_, Ucs2Bytes(token.variable.name), 2);
        const std::size_t defaultAt = token.width == 0
                                          ? values_ + Append(area_, OffsetRecord(Append(pool_, value, 8)), 4)
                                          : values_ + Append(area_, value, token.width);
        Bytes ref(20, 0);
        Put(ref, 0, nameAt, 4);
        Put(ref, 4, defaultAt, 4);
        Put(ref, 8, GuidIndex(token.variable.guid), 2);
        Put(ref, 10, token.variable.offset, 2);
        Put(ref, 12, token.variable.attributes, 4);
        ref[16] = token.variable.lock ? PCD_VARIABLE_LOCK_FLAG : 0;
        p.word = EncodeWord(token, values_ + Append(area_, ref, 4));
        break;
      }
    }
  }

  static Bytes OffsetRecord(std::size_t offset) {
    Bytes record(4);
    Put(record, 0, offset, 4);
    return record;
  }

  void PlaceZeroFill() {
    stringPool_ = Align(values_ + area_.size(), 8);
    imageLength_ = Align(stringPool_ + pool_.size(), 8);
    zeroEnd_ = imageLength_;
    for (std::size_t i : zeroTokens_) {
      const Token& token = tokens_[i];
      zeroEnd_ = Align(zeroEnd_, token.width != 0 ? token.width : 8);
      placed_[i].valueAt = zeroEnd_;
      placed_[i].word = EncodeWord(token, zeroEnd_);
      zeroEnd_ += token.width != 0 ? token.width : token.maxSize;
    }
    if (zeroEnd_ > kMaxDatabase) {
      Fail("the database needs " + std::to_string(zeroEnd_) + " bytes; records must lie below 1 MiB");
    }
  }

  void WriteHeader(BuiltDatabase& built) const {
    Bytes& image = built.image;
    image.assign(imageLength_, 0);
    static constexpr char kProducer[] = "zema pcdgen 1";
    std::memcpy(image.data(), kProducer, sizeof kProducer);
    Put(image, offsetof(PCD_DB_HEADER, ImageLength), imageLength_, 4);
    Put(image, offsetof(PCD_DB_HEADER, ZeroFillLength), zeroEnd_ - imageLength_, 4);
    Put(image, offsetof(PCD_DB_HEADER, TokenTableOffset), tokenTable_, 4);
    Put(image, offsetof(PCD_DB_HEADER, KeyedMapOffset), keyedMap_, 4);
    Put(image, offsetof(PCD_DB_HEADER, GuidListOffset), guidTable_, 4);
    Put(image, offsetof(PCD_DB_HEADER, StringPoolOffset), stringPool_, 4);
    Put(image, offsetof(PCD_DB_HEADER, SizePairsOffset), sizePairs_, 4);
    Put(image, offsetof(PCD_DB_HEADER, SkuListOffset), skuList_, 4);
    Put(image, offsetof(PCD_DB_HEADER, NameIndexOffset), nameIndex_, 4);
    Put(image, offsetof(PCD_DB_HEADER, TokenCount), tokens_.size(), 2);
    Put(image, offsetof(PCD_DB_HEADER, KeyedCount), keyedCount_, 2);
    Put(image, offsetof(PCD_DB_HEADER, GuidCount), guids_.size(), 2);
    built.zeroFill = static_cast<std::uint32_t>(zeroEnd_ - imageLength_);
    // Every listed SKU gets a record in both full images, an empty one when nothing of this
    // database changes: SetSku refuses a SKU that either full image has no record for.
    for (const std::uint64_t sku : skus_) {
      built.patches[sku];
    }
  }

  // Each token's word, keyed entry, size pair and name pair, and its SKU patches.
  void WriteTokens(BuiltDatabase& built) {
    Bytes& image = built.image;
    std::size_t keyed = 0;
    std::size_t pair = 0;
    for (std::size_t i = 0; i < tokens_.size(); i++) {
      const Token& token = tokens_[i];
      Put(image, tokenTable_ + 4 * i, placed_[i].word, 4);
      if (token.keyed) {
        const std::size_t entry = keyedMap_ + 8 * keyed++;
        Put(image, entry, token.number, 4);
        Put(image, entry + 4, base_ + i + 1, 2);
        Put(image, entry + 6, GuidIndex(SpaceGuid(token)), 2);
      }
      std::size_t pairAt = 0;
      if (token.width == 0) {
        pairAt = sizePairs_ + 4 * pair++;
        Put(image, pairAt, token.maxSize, 2);
        Put(image, pairAt + 2, token.kind == Kind::Vpd ? token.maxSize : token.value.size(), 2);
      }
      Put(image, nameIndex_ + 8 * i, names_[i].first, 4);
      Put(image, nameIndex_ + 8 * i + 4, names_[i].second, 4);
      if (placed_[i].valueInPool) {
        placed_[i].valueAt += stringPool_;
      }
      AddSkuPatches(built, token, placed_[i].valueAt, pairAt);
    }
  }

  void AddSkuPatches(BuiltDatabase& built, const Token& token, std::size_t valueAt, std::size_t pairAt) const {
    for (const auto& [sku, value] : token.sku) {
      if (std::find(skus_.begin(), skus_.end(), sku) == skus_.end()) {
        Fail(TokenLabel(token) + ": SKU " + std::to_string(sku) + " is not in \"skus\"");
      }
      std::vector<Patch>& list = built.patches[sku];
      for (std::size_t b = 0; b < value.size(); b++) {
        list.push_back({static_cast<std::uint32_t>(valueAt + b), value[b]});
      }
      if (token.width == 0) {
        list.push_back({static_cast<std::uint32_t>(pairAt + 2), static_cast<std::uint8_t>(value.size())});
        list.push_back({static_cast<std::uint32_t>(pairAt + 3), static_cast<std::uint8_t>(value.size() >> 8)});
      }
    }
  }

  // The GUID table, the SKU list, the value area and the string pool.
  void WriteLists(BuiltDatabase& built) const {
    Bytes& image = built.image;
    for (std::size_t i = 0; i < guids_.size(); i++) {
      std::memcpy(image.data() + guidTable_ + 16 * i, &guids_[i], 16);
    }
    if (isDxe_) {
      Put(image, skuList_, skus_.size(), 8);
      for (std::size_t i = 0; i < skus_.size(); i++) {
        Put(image, skuList_ + 8 + 8 * i, skus_[i], 8);
      }
    }
    std::copy(area_.begin(), area_.end(), image.begin() + static_cast<std::ptrdiff_t>(values_));
    std::copy(pool_.begin(), pool_.end(), image.begin() + static_cast<std::ptrdiff_t>(stringPool_));
  }

  const std::vector<Token>& tokens_;
  const std::uint32_t base_;
  const bool isDxe_;
  const std::vector<std::uint64_t>& skus_;
  const SpaceMap& spaces_;

  std::uint32_t keyedCount_ = 0;
  std::uint32_t buffers_ = 0;
  std::vector<EFI_GUID> guids_;
  std::size_t tokenTable_ = 0, keyedMap_ = 0, guidTable_ = 0, sizePairs_ = 0, skuList_ = 0, nameIndex_ = 0, values_ = 0;
  Bytes area_;  // value area, from values_
  Bytes pool_;  // string pool
  std::map<std::string, std::size_t> asciiNames_;
  std::vector<Placed> placed_;
  std::vector<std::pair<std::uint32_t, std::size_t>> names_;
  std::vector<std::size_t> zeroTokens_;
  std::size_t stringPool_ = 0, imageLength_ = 0, zeroEnd_ = 0;
};

BuiltDatabase BuildDatabase(const std::vector<Token>& tokens, std::uint32_t base, bool isDxe,
                            const std::vector<std::uint64_t>& skus, const SpaceMap& spaces) {
  return DatabaseBuilder(tokens, base, isDxe, skus, spaces).Build();
}

// The image followed by its SKU patch records, each starting on a multiple of 8.
Bytes FullImage(const BuiltDatabase& built) {
  Bytes full = built.image;
  for (const auto& [sku, list] : built.patches) {
    full.resize(Align(full.size(), 8), 0);
    const std::size_t at = full.size();
    full.resize(at + PCD_SKU_PATCH_HEAD_SIZE + 4 * list.size(), 0);
    Put(full, at, sku, 8);
    Put(full, at + 16, PCD_SKU_PATCH_HEAD_SIZE + 4 * list.size(), 4);
    for (std::size_t i = 0; i < list.size(); i++) {
      Put(full, at + PCD_SKU_PATCH_HEAD_SIZE + 4 * i,
          list[i].offset | (static_cast<std::uint32_t>(list[i].value) << PCD_BYTE_PATCH_VALUE_SHIFT), 4);
    }
  }
  return full;
}

// Orders a section's tokens (plain by number, gaps filled with reserved bytes; keyed after
// them in file order) and checks numbers and names; returns the first number after them.
std::vector<Token> OrderTokens(const json& section, const std::string& name, std::uint32_t first) {
  if (!section.is_array()) {
    Fail("\"" + name + "\" must be an array of tokens");
  }
  std::vector<Token> plain;
  std::vector<Token> keyed;
  std::set<std::string> labels;
  std::set<std::pair<std::string, std::uint32_t>> keyedNumbers;
  std::size_t position = 0;
  for (const json& entry : section) {
    Token token = ParseToken(entry, position++, name);
    if (!labels.insert(TokenLabel(token)).second) {
      Fail(TokenLabel(token) + ": the name is given twice");
    }
    if (token.keyed) {
      if (!keyedNumbers.insert({token.space, token.number}).second) {
        Fail(TokenLabel(token) + ": keyed number " + std::to_string(token.number) + " is used twice in its space");
      }
      keyed.push_back(std::move(token));
    } else {
      plain.push_back(std::move(token));
    }
  }
  std::stable_sort(plain.begin(), plain.end(), [](const Token& a, const Token& b) {
    return a.numberGiven && (!b.numberGiven || a.number < b.number);
  });
  std::vector<Token> ordered;
  std::uint32_t next = first;
  for (Token& token : plain) {
    if (token.numberGiven) {
      if (token.number < next) {
        Fail(TokenLabel(token) + ": number " + std::to_string(token.number) +
             (token.number < first ? " lies before this database's first token " + std::to_string(first)
                                   : " is used twice"));
      }
      for (; next < token.number; next++) {
        Token reserved;
        reserved.name = "Reserved" + std::to_string(next);
        reserved.width = 1;
        reserved.value = {0};
        ordered.push_back(std::move(reserved));
      }
    }
    token.number = next++;
    ordered.push_back(std::move(token));
  }
  for (Token& token : keyed) {
    ordered.push_back(std::move(token));
  }
  if (first - 1 + ordered.size() > 0xFFFF) {
    Fail("more than 65535 tokens in both databases");
  }
  return ordered;
}

// The service reads the VPD base token at start-up, before it knows the VPD base, and takes
// its 64 bits as that base: the token cannot itself lie in the VPD area.
void CheckVpdBaseToken(const std::vector<Token>& tokens, const SpaceMap& spaces) {
  for (const Token& token : tokens) {
    const auto space = spaces.find(token.space);
    if (!token.keyed || token.number != PCD_VPD_BASE_KEYED_TOKEN || space == spaces.end() ||
        std::memcmp(&space->second, &PCD_VPD_BASE_SPACE_GUID, sizeof(EFI_GUID)) != 0) {
      continue;
    }
    if (token.kind == Kind::Vpd) {
      Fail(TokenLabel(token) + ": the VPD base token holds the VPD base address, so it cannot be a VPD token");
    }
    if (token.width != 8) {
      Fail(TokenLabel(token) + ": the VPD base token holds a 64-bit address: its width must be 8");
    }
  }
}

}  // namespace

Databases Build(const json& file) {
  if (!file.is_object()) {
    Fail("the token file is a JSON object");
  }
  SpaceMap spaces;
  if (file.contains("token_spaces")) {
    if (!file.at("token_spaces").is_object()) {
      Fail("\"token_spaces\" maps names to GUIDs");
    }
    for (const auto& [name, guid] : file.at("token_spaces").items()) {
      if (!guid.is_string()) {
        Fail("token space " + name + ": the GUID is a text");
      }
      spaces.emplace(name, ParseGuid(guid.get<std::string>(), "token space " + name));
    }
  }
  std::vector<std::uint64_t> skus;
  if (file.contains("skus")) {
    if (!file.at("skus").is_array()) {
      Fail("\"skus\" is an array of SKU identifiers");
    }
    for (const json& sku : file.at("skus")) {
      if (!IsUnsigned(sku)) {
        Fail("\"skus\": every SKU identifier is an unsigned number");
      }
      skus.push_back(sku.get<std::uint64_t>());
    }
  }
  const std::uint64_t peiSku =
      file.contains("pei_sku") ? UnsignedField(file, "pei_sku", ~std::uint64_t{0}, "the token file") : 0;
  if (peiSku != 0 && std::find(skus.begin(), skus.end(), peiSku) == skus.end()) {
    Fail("\"pei_sku\" " + std::to_string(peiSku) + " is not in \"skus\"");
  }
  Databases out;
  out.hasPei = file.contains("pei");
  std::vector<Token> pei = out.hasPei ? OrderTokens(file.at("pei"), "pei", 1) : std::vector<Token>();
  out.peiTokenCount = static_cast<std::uint32_t>(pei.size());
  std::vector<Token> dxe =
      OrderTokens(file.contains("dxe") ? file.at("dxe") : json::array(), "dxe", out.peiTokenCount + 1);
  CheckVpdBaseToken(pei, spaces);
  CheckVpdBaseToken(dxe, spaces);

  if (out.hasPei) {
    const BuiltDatabase built = BuildDatabase(pei, 0, false, skus, spaces);
    out.peiFull = FullImage(built);
    out.peiLive = built.image;
    if (peiSku != 0) {
      const auto found = built.patches.find(peiSku);
      if (found != built.patches.end()) {
        for (const Patch& patch : found->second) {
          out.peiLive[patch.offset] = patch.value;
        }
      }
      Put(out.peiLive, offsetof(PCD_DB_HEADER, CurrentSku), peiSku, 8);
    }
    if (out.peiLive.size() > kMaxHobData || out.peiFull.size() > kMaxHobData) {
      Fail("the PEI database needs " + std::to_string(out.peiFull.size()) + " bytes; a HOB holds at most " +
           std::to_string(kMaxHobData));
    }
  }
  const BuiltDatabase built = BuildDatabase(dxe, out.peiTokenCount, true, skus, spaces);
  out.dxeFull = FullImage(built);
  return out;
}

Databases BuildFromText(std::string_view text) {
  json file;
  try {
    file = json::parse(text);
  } catch (const json::exception& error) {
    // Not only syntax: a number too large for any JSON number type is refused here as well.
    Fail(std::string("the token file is not JSON: ") + error.what());
  }
  try {
    return Build(file);
  } catch (const json::exception& error) {
    Fail(std::string("the token file has a field of the wrong type: ") + error.what());
  }
}

// ---- Dump -------------------------------------------------------------------------------------

namespace {

// The stored fields the table shows, little-endian; the first read that does not fit is kept and
// every later one answers 0, so the table is checked once per line.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> data) : reader_(data) {}
  std::uint64_t At(std::uint64_t offset, std::size_t width, std::string_view what) {
    if (failure_) return 0;
    const auto bytes = reader_.Slice(offset, width, what);
    if (!bytes) {
      failure_ = bytes.error();
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; i++) value |= static_cast<std::uint64_t>((*bytes)[i]) << (8 * i);
    return value;
  }
  std::string Ascii(std::uint64_t offset, std::string_view what) {
    std::string text;
    ByteCursor cursor(reader_.Data(), offset);
    while (!failure_) {
      const Result<std::uint8_t> c = cursor.Take<std::uint8_t>(what);
      if (!c)
        failure_ = c.error();
      else if (*c == 0)
        break;
      else
        text.push_back(static_cast<char>(*c));
    }
    return text;
  }
  const std::optional<zema::Error>& Failure() const { return failure_; }

 private:
  ByteReader reader_;
  std::optional<zema::Error> failure_;
};

}  // namespace

Result<std::string> Dump(std::span<const std::uint8_t> database, std::uint32_t firstToken) {
  FieldReader r(database);
  std::ostringstream out;
  const std::uint64_t tokenTable = r.At(40, 4, "TokenTableOffset");
  const std::uint64_t pool = r.At(52, 4, "StringPoolOffset");
  const std::uint64_t pairs = r.At(56, 4, "SizePairsOffset");
  const std::uint64_t names = r.At(64, 4, "NameIndexOffset");
  const std::uint64_t count = r.At(68, 2, "TokenCount");
  out << "ImageLength " << r.At(20, 4, "ImageLength") << "  ZeroFillLength " << r.At(36, 4, "ZeroFillLength")
      << "  CurrentSku " << r.At(24, 8, "CurrentSku") << "  tokens " << count << "  keyed " << r.At(70, 2, "KeyedCount")
      << "  GUIDs " << r.At(72, 2, "GuidCount") << "\n";
  if (r.Failure()) return *r.Failure();
  out << "number  kind             width   offset      size  name\n";
  std::size_t pair = 0;
  for (std::uint64_t i = 0; i < count; i++) {
    const auto word = static_cast<std::uint32_t>(r.At(tokenTable + 4 * i, 4, "token word"));
    const char* kind = "invalid";
    switch (word & TOKEN_KIND_MASK) {
      case TOKEN_KIND_INLINE:
        kind = "inline";
        break;
      case TOKEN_KIND_STRING:
        kind = "string";
        break;
      case TOKEN_KIND_VPD:
        kind = "vpd";
        break;
      case TOKEN_KIND_VARIABLE:
        kind = "variable";
        break;
      case TOKEN_KIND_VARIABLE_STRING:
        kind = "variable-string";
        break;
      default:
        break;
    }
    const std::uint32_t width = (word & TOKEN_WIDTH_MASK) >> TOKEN_WIDTH_SHIFT;
    std::string widthText = width == 0                                  ? "buffer"
                            : (word & TOKEN_BOOLEAN_FLAG) && width == 1 ? "bool"
                                                                        : std::to_string(width);
    std::uint64_t size = width;
    if (width == 0) {
      size = r.At(pairs + 4 * pair + ((word & TOKEN_VPD_BIT) ? 0 : 2), 2, "size pair");
      pair++;
    }
    std::string name;
    if (names != 0) {
      name = r.Ascii(pool + r.At(names + 8 * i, 4, "name entry"), "token-space name") + "." +
             r.Ascii(pool + r.At(names + 8 * i + 4, 4, "name entry"), "token name");
    }
    char line[160];
    std::snprintf(line, sizeof line, "%-7llu %-16s %-7s 0x%08x %5llu  %s\n",
                  static_cast<unsigned long long>(firstToken + i), kind, widthText.c_str(), word & TOKEN_OFFSET_MASK,
                  static_cast<unsigned long long>(size), name.c_str());
    if (r.Failure()) return *r.Failure();
    out << line;
  }
  return out.str();
}

}  // namespace zema::pcdgen
