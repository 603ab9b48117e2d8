// pcdgen: the stored layout it writes, the input it refuses (naming the token), and the dump.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "emulator/core/hob_builder.h"
#include "pcd/pcd_database.h"
#include "tests/common/named_case.h"
#include "tools/pcdgen/pcdgen.h"

namespace zema::pcdgen {
namespace {

using zema::testing::PrintTo;

using nlohmann::json;

template <typename T>
T At(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

constexpr const char* kSpace = "5C7A1E2D-3B4F-4A6C-8D9E-0F1A2B3C4D5E";

json Base() {
  return json{
      {"token_spaces", {{"Test", kSpace}}},
      {"skus", {3}},
      {"pei", json::array({{{"name", "A"}, {"width", 2}, {"default", 0x1234}},
                           {{"name", "K"}, {"space", "Test"}, {"keyed", true}, {"number", 9}, {"width", 1}}})},
      {"dxe",
       json::array({{{"name", "B"}, {"number", 5}, {"width", "bool"}, {"default", true}, {"sku", {{"3", false}}}},
                    {{"name", "Z"}, {"width", 8}},
                    {{"name", "S"}, {"kind", "string"}, {"width", "buffer"}, {"default", "hi"}, {"max_size", 6}},
                    {{"name", "V"},
                     {"kind", "variable"},
                     {"width", 4},
                     {"default", 1},
                     {"variable", {{"name", "Cfg"}, {"guid", kSpace}, {"offset", 3}, {"lock", true}}}},
                    {{"name", "KD"}, {"space", "Test"}, {"keyed", true}, {"number", 9}, {"width", 4}}})}};
}

TEST(PcdgenLayout, TokenWordsTablesAndRecordsFollowTheStoredFormat) {
  const Databases db = Build(Base());
  ASSERT_TRUE(db.hasPei);
  EXPECT_EQ(db.peiTokenCount, 2u);
  const std::vector<std::uint8_t>& dxe = db.dxeFull;
  const auto tokens = At<std::uint16_t>(dxe, offsetof(PCD_DB_HEADER, TokenCount));
  // DXE numbering starts at P + 1 = 3; token 5 is asked for, so 3 and 4 are filled in.
  EXPECT_EQ(tokens, 2u + 5u);
  EXPECT_EQ(At<std::uint16_t>(dxe, offsetof(PCD_DB_HEADER, KeyedCount)), 1u);
  const auto table = At<std::uint32_t>(dxe, offsetof(PCD_DB_HEADER, TokenTableOffset));
  auto word = [&](std::size_t index) { return At<std::uint32_t>(dxe, table + 4 * index); };
  EXPECT_EQ(word(2) & ~TOKEN_OFFSET_MASK, 0x01000000u | TOKEN_BOOLEAN_FLAG);  // B: Boolean, width 1
  EXPECT_EQ(word(4) & TOKEN_KIND_MASK, TOKEN_KIND_STRING);
  EXPECT_EQ(word(4) & TOKEN_WIDTH_MASK, 0u);
  EXPECT_EQ(word(5) & ~TOKEN_OFFSET_MASK, TOKEN_KIND_VARIABLE | 0x04000000u);
  // Z is all zero: it lies in the zero fill after the image.
  const auto imageLength = At<std::uint32_t>(dxe, offsetof(PCD_DB_HEADER, ImageLength));
  EXPECT_GE(word(3) & TOKEN_OFFSET_MASK, imageLength);
  EXPECT_GE(At<std::uint32_t>(dxe, offsetof(PCD_DB_HEADER, ZeroFillLength)), 8u);
  // The variable reference: name "Cfg" in UCS-2 in the pool, offset 3, lock flag.
  const std::size_t ref = word(5) & TOKEN_OFFSET_MASK;
  const auto pool = At<std::uint32_t>(dxe, offsetof(PCD_DB_HEADER, StringPoolOffset));
  EXPECT_EQ(std::memcmp(dxe.data() + pool + At<std::uint32_t>(dxe, ref), u"Cfg", 8), 0);
  EXPECT_EQ(At<std::uint16_t>(dxe, ref + 10), 3u);
  EXPECT_EQ(dxe[ref + 16], PCD_VARIABLE_LOCK_FLAG);
  EXPECT_EQ(At<std::uint32_t>(dxe, At<std::uint32_t>(dxe, ref + 4)), 1u);
  // The keyed entry numbers its token across both databases: DXE index 6 is token 9.
  const auto keyed = At<std::uint32_t>(dxe, offsetof(PCD_DB_HEADER, KeyedMapOffset));
  EXPECT_EQ(At<std::uint32_t>(dxe, keyed), 9u);
  EXPECT_EQ(At<std::uint16_t>(dxe, keyed + 4), 9u);
  // The string's size pair: MaxSize 6, CurrentSize 3.
  const auto pairs = At<std::uint32_t>(dxe, offsetof(PCD_DB_HEADER, SizePairsOffset));
  EXPECT_EQ(At<std::uint16_t>(dxe, pairs), 6u);
  EXPECT_EQ(At<std::uint16_t>(dxe, pairs + 2), 3u);
  // One SKU record after the aligned image, patching B's byte to 0.
  const std::size_t record = (imageLength + 7) & ~7u;
  ASSERT_EQ(dxe.size(), record + 24);
  EXPECT_EQ(At<std::uint64_t>(dxe, record), 3u);
  EXPECT_EQ(At<std::uint64_t>(dxe, record + 8), 0u);
  EXPECT_EQ(At<std::uint32_t>(dxe, record + 16), 24u);
  EXPECT_EQ(At<std::uint32_t>(dxe, record + 20), word(2) & TOKEN_OFFSET_MASK);
}

TEST(PcdgenLayout, ThePeiSkuIsAppliedToTheHandedOverDatabase) {
  json file = Base();
  file["pei"][0]["sku"] = {{"3", 0x5678}};
  file["pei_sku"] = 3;
  const Databases db = Build(file);
  const auto table = At<std::uint32_t>(db.peiLive, offsetof(PCD_DB_HEADER, TokenTableOffset));
  const std::size_t value = At<std::uint32_t>(db.peiLive, table) & TOKEN_OFFSET_MASK;
  EXPECT_EQ(At<std::uint16_t>(db.peiLive, value), 0x5678u);
  EXPECT_EQ(At<std::uint16_t>(db.peiFull, value), 0x1234u);
  EXPECT_EQ(At<std::uint64_t>(db.peiLive, offsetof(PCD_DB_HEADER, CurrentSku)), 3u);
}

// Where each patch record of a full image starts, and its SKU and Length.
std::vector<std::array<std::uint64_t, 3>> Records(const std::vector<std::uint8_t>& full) {
  std::vector<std::array<std::uint64_t, 3>> records;
  const auto align = [](std::size_t at) { return (at + 7) & ~std::size_t{7}; };
  for (std::size_t at = align(At<std::uint32_t>(full, offsetof(PCD_DB_HEADER, ImageLength))); at < full.size();
       at = align(at + At<std::uint32_t>(full, at + 16))) {
    records.push_back({at, At<std::uint64_t>(full, at), At<std::uint32_t>(full, at + 16)});
  }
  return records;
}

// A SKU that one database overrides and the other does not is still selectable there: every
// full image carries a record for every listed SKU, empty when nothing changes.
TEST(PcdgenLayout, EveryFullImageHasARecordForEveryListedSku) {
  json file = Base();
  file["skus"] = {3, 7, 1};
  file["pei"][0]["sku"] = {{"7", 0x4321}};
  const Databases db = Build(file);
  auto skusAndLengths = [](const std::vector<std::uint8_t>& full) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& record : Records(full)) {
      EXPECT_EQ(At<std::uint64_t>(full, record[0] + 8), 0u);  // Selector
      out.emplace_back(record[1], record[2]);
    }
    return out;
  };
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // PEI: A's two bytes for SKU 7; DXE: B's byte for SKU 3.
  EXPECT_EQ(skusAndLengths(db.peiFull), (Pairs{{1, 20}, {3, 20}, {7, 28}}));
  EXPECT_EQ(skusAndLengths(db.dxeFull), (Pairs{{1, 20}, {3, 24}, {7, 20}}));
  // The last record ends the full image.
  EXPECT_EQ(Records(db.peiFull).back()[0] + 28, db.peiFull.size());
  // No SKUs listed, none overridden: the full images are the initialised images.
  file.erase("skus");
  file["pei"][0].erase("sku");
  file["dxe"][0].erase("sku");
  const Databases plain = Build(file);
  EXPECT_TRUE(Records(plain.peiFull).empty());
  EXPECT_TRUE(Records(plain.dxeFull).empty());
}

// SKU keys are decimal, or hex with an explicit 0x: "010" is SKU 10, not 8.
TEST(PcdgenLayout, SkuKeysAreDecimalOrHexWithAPrefix) {
  json file = Base();
  file["skus"] = {10, 0x1F, 8};
  file["dxe"][0]["sku"] = {{"010", false}};
  file["dxe"][1]["sku"] = {{"0x1F", 5}};
  file["dxe"][2]["sku"] = {{"0X1f", "ok"}};
  const auto records = Records(Build(file).dxeFull);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0][1], 8u);
  EXPECT_EQ(records[0][2], 20u);  // listed, nothing overridden
  EXPECT_EQ(records[1][1], 10u);
  EXPECT_EQ(records[1][2], 24u);  // B's byte
  EXPECT_EQ(records[2][1], 0x1Fu);
  EXPECT_GT(records[2][2], 24u);  // Z's eight bytes and S's bytes and size
}

// The VPD base token in a section, with these fields over a 64-bit inline one.
void AddVpdBase(json& file, const char* section, const json& fields) {
  file["token_spaces"]["Vpd"] = "A1AFF049-FDEB-442A-B320-13AB4CB72BBC";
  json token = {{"name", "Base"}, {"space", "Vpd"}, {"keyed", true}, {"number", 0x00030006}, {"width", 8}};
  token.update(fields);
  file[section].push_back(token);
}

// The edits the refused inputs make to the base file.
using Edit = std::function<void(json&)>;

Edit Append(const char* section, const json& token) {
  return [=](json& f) { f[section].push_back(token); };
}

// Sets the field at a JSON pointer ("/dxe/0/sku").
Edit Set(const char* pointer, const json& value) {
  return [=](json& f) { f[json::json_pointer(pointer)] = value; };
}

Edit AppendVpdBase(const char* section, const json& fields) {
  return [=](json& f) { AddVpdBase(f, section, fields); };
}

// Seventeen 64 KiB buffers: the last record lies beyond what a token word's offset can hold.
void AppendOversizedBuffers(json& f) {
  for (int i = 0; i < 17; i++)
    f["dxe"].push_back({{"name", "L" + std::to_string(i)},
                        {"width", "buffer"},
                        {"default", std::vector<int>(1, 1)},
                        {"max_size", 65535}});
}

struct BadInput {
  const char* name;
  Edit edit;
  const char* message;  // part of the error
};

const BadInput kBadInputs[] = {
    {"DuplicateName", Append("dxe", {{"name", "Z"}, {"width", 1}}), "token Z: the name is given twice"},
    {"DuplicateKeyedNumber",
     Append("dxe", {{"name", "K2"}, {"space", "Test"}, {"keyed", true}, {"number", 9}, {"width", 1}}),
     "token Test.K2: keyed number 9 is used twice"},
    {"DuplicatePlainNumber", Append("dxe", {{"name", "C"}, {"number", 5}, {"width", 1}}), "number 5 is used twice"},
    {"NumberBeforeDatabase", Append("dxe", {{"name", "C"}, {"number", 2}, {"width", 1}}),
     "token C: number 2 lies before this database's first token 3"},
    {"BadWidth", Set("/dxe/1/width", 3), "token Z: width must be"},
    {"ValueTooWide", Set("/pei/0/default", 0x10000), "token A: the value 65536 does not fit in 2"},
    {"BufferAboveMaxSize", Set("/dxe/2/max_size", 2), "token S: the default of 3 bytes exceeds max_size 2"},
    {"VariableOffsetOverflows", Set("/dxe/3/variable/offset", 0xFFFE),
     "token V: variable offset 65534 + size 4 overflows"},
    {"KeyedWithoutSpace", Append("dxe", {{"name", "Q"}, {"keyed", true}, {"number", 1}, {"width", 1}}),
     "token Q: a keyed token needs a token space"},
    {"UnknownSpace", Set("/dxe/4/space", "Nope"), "token Nope.KD: token space \"Nope\" is not in"},
    {"SkuNotListed", Set("/dxe/0/sku", {{"4", true}}), "token B: SKU 4 is not in \"skus\""},
    {"PeiSkuKeyNotListed", Set("/pei/0/sku", {{"4", 1}}), "token A: SKU 4 is not in \"skus\""},
    {"PeiSkuNotListed", Set("/pei_sku", 4), "\"pei_sku\" 4 is not in \"skus\""},
    {"PeiSkuNegative", Set("/pei_sku", -1), "\"pei_sku\" must be an unsigned integer"},
    {"SkuKeyNegative", Set("/dxe/0/sku", {{"-1", true}}),
     "token B: SKU \"-1\" is not a 64-bit decimal number or a 0x-prefixed hex number"},
    {"SkuKeyWithPlus", Set("/dxe/0/sku", {{"+3", true}}), "token B: SKU \"+3\" is not"},
    {"SkuKeyWithSpace", Set("/dxe/0/sku", {{" 3", true}}), "token B: SKU \" 3\" is not"},
    {"SkuKeyEmpty", Set("/dxe/0/sku", {{"", true}}), "token B: SKU \"\" is not"},
    {"SkuKeyBarePrefix", Set("/dxe/0/sku", {{"0x", true}}), "token B: SKU \"0x\" is not"},
    {"SkuKeyHexWithoutPrefix", Set("/dxe/0/sku", {{"3A", true}}), "token B: SKU \"3A\" is not"},
    {"SkuKeyOtherBase", Set("/dxe/0/sku", {{"0b11", true}}), "token B: SKU \"0b11\" is not"},
    {"SkuKeyAbove64Bits", Set("/dxe/0/sku", {{"18446744073709551616", true}}),
     "token B: SKU \"18446744073709551616\" is not"},
    {"VpdBaseOfTheVpdKind", AppendVpdBase("dxe", {{"kind", "vpd"}, {"vpd_offset", 16}}),
     "token Vpd.Base: the VPD base token holds the VPD base address, so it cannot be a VPD token"},
    {"PeiVpdBaseOfTheVpdKind", AppendVpdBase("pei", {{"kind", "vpd"}, {"vpd_offset", 0}}),
     "token Vpd.Base: the VPD base token holds the VPD base address"},
    {"VpdBaseNot64Bits", AppendVpdBase("dxe", {{"width", 4}}),
     "token Vpd.Base: the VPD base token holds a 64-bit address: its width must be 8"},
    {"BadGuid", Set("/token_spaces/Test", "5C7A1E2D-3B4F"), "token space Test: \"5C7A1E2D-3B4F\" is not a GUID"},
    {"TokenZero", Append("dxe", {{"name", "N"}, {"number", 0}, {"width", 1}}), "token N: token number 0"},
    {"WrongFieldType", Set("/dxe/0/keyed", "yes"), "wrong type"},
    {"TooLargeForOffsets", AppendOversizedBuffers,
     "token L16: record offset 0x100200 cannot be stored in a token word"},
};

class PcdgenRefusal : public ::testing::TestWithParam<BadInput> {};

TEST_P(PcdgenRefusal, NamesWhatIsWrong) {
  json file = Base();
  GetParam().edit(file);
  try {
    BuildFromText(file.dump());
    FAIL() << "accepted";
  } catch (const Error& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, PcdgenRefusal, ::testing::ValuesIn(kBadInputs), zema::testing::ByName);

// A PEI database travels in a GUID HOB, whose length is 16 bits and a multiple of 8: every
// database pcdgen accepts must fit, and near the limit it refuses the rest by name. The buffer
// sizes step the full image (a 28-byte SKU record after the image) across the limit.
TEST(PcdgenLimits, EveryPeiDatabaseItAcceptsFitsInAHob) {
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (std::uint32_t maxSize = 65320; maxSize <= 65360; maxSize++) {
    SCOPED_TRACE(maxSize);
    const json file = {
        {"skus", {1}},
        {"pei", json::array({{{"name", "Blob"}, {"width", "buffer"}, {"default", {1}}, {"max_size", maxSize}},
                             {{"name", "W"}, {"width", 2}, {"sku", {{"1", 0x0102}}}}})}};
    Databases db;
    try {
      db = Build(file);
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()).find("a HOB holds at most"), std::string::npos) << error.what();
      refused++;
      continue;
    }
    accepted++;
    EXPECT_NO_THROW(
        HobBuilder().AddGuidHob(PEI_PCD_HANDOFF_GUID, db.peiLive).AddGuidHob(PEI_PCD_HANDOFF_GUID, db.peiFull))
        << "live " << db.peiLive.size() << ", full " << db.peiFull.size() << " bytes";
  }
  // The range straddles the limit.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(PcdgenText, NotJsonIsAnError) {
  EXPECT_THROW(BuildFromText("{\"dxe\": ["), Error);
  // A number beyond every JSON number type is refused like bad syntax (found by fuzzing).
  EXPECT_THROW(BuildFromText("{\"dxe\": 66.66E6666}"), Error);
}

TEST(PcdgenDump, PrintsOneLinePerTokenAndRefusesATruncatedDatabase) {
  const Databases db = Build(Base());
  const Result<std::string> dumped = Dump(db.dxeFull, db.peiTokenCount + 1);
  ASSERT_TRUE(dumped) << dumped.Message();
  const std::string& table = *dumped;
  EXPECT_NE(table.find("tokens 7  keyed 1"), std::string::npos) << table;
  EXPECT_NE(table.find("5       inline           bool"), std::string::npos) << table;
  EXPECT_NE(table.find("variable         4"), std::string::npos) << table;
  EXPECT_NE(table.find("Test.KD"), std::string::npos) << table;
  const std::vector<std::uint8_t> cut(db.dxeFull.begin(), db.dxeFull.begin() + 100);
  EXPECT_EQ(Dump(cut, 3).Message(), "name entry at offset 0xa0: 4 bytes do not fit in 0x64");
}

}  // namespace
}  // namespace zema::pcdgen
