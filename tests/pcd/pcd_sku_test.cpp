// SKU selection through pcd_driver.efi: SetSku over the patch records of both full images, the
// start-up SKU of the pre-memory phase, and records that must end the walk or be skipped.
#include "tests/common/named_case.h"
#include "tests/pcd/pcd_fixture.h"

namespace zema::testing {
namespace {

using zema::testing::PrintTo;

using nlohmann::json;

json SkuFile(std::uint64_t peiSku = 0) {
  return WithVpdBase(json{
      {"skus", {1, 2, 3, 4}},
      {"pei_sku", peiSku},
      {"pei", json::array({{{"name", "P1"}, {"width", 4}, {"default", 10}, {"sku", {{"1", 11}, {"4", 14}}}}})},
      {"dxe",
       json::array({
           {{"name", "D1"}, {"width", 4}, {"default", 20}, {"sku", {{"1", 21}, {"2", 22}}}},
           {{"name", "D2"}, {"width", "buffer"}, {"default", {1, 2}}, {"max_size", 4}, {"sku", {{"1", {5, 6, 7}}}}},
       })},
  });
}

class PcdSkuTest : public PcdTest {};

TEST_F(PcdSkuTest, SetSkuPatchesBothDatabasesOnce) {
  StartOk(SkuFile());
  EXPECT_EQ(info->GetSku(), 0u);
  pcd->SetSku(1);
  EXPECT_EQ(info->GetSku(), 1u);
  EXPECT_EQ(pcd->Get32(1), 11u);
  EXPECT_EQ(pcd->Get32(2), 21u);
  EXPECT_EQ(pcd->GetSize(3), 3u);
  EXPECT_EQ(std::memcmp(pcd->GetPtr(3), "\5\6\7", 3), 0);
  // Only one change away from the default SKU.
  pcd->SetSku(2);
  EXPECT_EQ(getInfo->GetSku(), 1u);
  EXPECT_EQ(pcd->Get32(2), 21u);
}

TEST_F(PcdSkuTest, ASkuOutsideTheListChangesNothing) {
  StartOk(SkuFile());
  pcd->SetSku(9);
  EXPECT_EQ(info->GetSku(), 0u);
  EXPECT_EQ(pcd->Get32(1), 10u);
  EXPECT_EQ(pcd->Get32(2), 20u);
}

// Every SKU of "skus" is selectable, whichever database overrides it (or neither): each full
// image carries a record for it, empty when nothing of that database changes.
struct ListedSkuCase {
  const char* name;
  json (*file)();
  std::uint64_t sku;
  std::vector<std::pair<UINTN, UINT32>> values;  // token number, 32-bit value after SetSku
};

const ListedSkuCase kListedSkus[] = {
    {"OverriddenInBothDatabases", [] { return SkuFile(); }, 1, {{1, 11}, {2, 21}}},
    {"OverriddenOnlyInDxe", [] { return SkuFile(); }, 2, {{1, 10}, {2, 22}}},
    {"OverriddenNowhere", [] { return SkuFile(); }, 3, {{1, 10}, {2, 20}}},
    {"OverriddenOnlyInPei", [] { return SkuFile(); }, 4, {{1, 14}, {2, 20}}},
    // A PEI database without any override, the SKU overridden by a DXE token alone.
    {"PeiDatabaseWithoutOverrides",
     [] {
       return WithVpdBase(json{
           {"skus", {1}},
           {"pei", json::array({{{"name", "P1"}, {"width", 4}, {"default", 10}}})},
           {"dxe", json::array({{{"name", "D1"}, {"width", 4}, {"default", 20}, {"sku", {{"1", 21}}}}})},
       });
     },
     1,
     {{1, 10}, {2, 21}}},
    // No PEI database; a listed SKU that no token overrides.
    {"DxeOnlyListedSkuWithoutOverrides",
     [] {
       return WithVpdBase(json{
           {"skus", {1, 2}},
           {"dxe", json::array({{{"name", "D1"}, {"width", 4}, {"default", 20}, {"sku", {{"1", 21}}}}})},
       });
     },
     2,
     {{1, 20}}},
};

class PcdListedSkuTest : public PcdTest, public ::testing::WithParamInterface<ListedSkuCase> {};

TEST_P(PcdListedSkuTest, SetSkuSelectsIt) {
  StartOk(GetParam().file());
  pcd->SetSku(GetParam().sku);
  EXPECT_EQ(info->GetSku(), GetParam().sku);
  for (const auto& [token, value] : GetParam().values) {
    EXPECT_EQ(pcd->Get32(token), value) << "token " << token;
  }
}

INSTANTIATE_TEST_SUITE_P(TokenFiles, PcdListedSkuTest, ::testing::ValuesIn(kListedSkus), ByName);

// Where each patch record of a full image starts, walking from its aligned ImageLength.
std::vector<std::size_t> RecordStarts(const Bytes& full) {
  std::vector<std::size_t> starts;
  const auto align = [](std::size_t at) { return (at + 7) & ~std::size_t{7}; };
  for (std::size_t at = align(Load<std::uint32_t>(full, offsetof(PCD_DB_HEADER, ImageLength))); at < full.size();
       at = align(at + Load<std::uint32_t>(full, at + 16))) {
    starts.push_back(at);
  }
  return starts;
}

// Gives SKU `from`'s record of a full image to an unlisted SKU: the image has none for `from`.
void TakeRecordAway(Bytes& full, std::uint64_t from) {
  for (const std::size_t at : RecordStarts(full)) {
    if (Load<std::uint64_t>(full, at) == from) {
      Store<std::uint64_t>(full, at, 0xEEEE);
      return;
    }
  }
  FAIL() << "no record for SKU " << from;
}

// A PEI record found and a DXE one missing: the PEI database is patched, the SKU stays.
TEST_F(PcdSkuTest, APeiRecordWithoutDxeRecordPatchesOnlyPei) {
  PcdInputs inputs = InputsOf(pcdgen::Build(SkuFile()));
  TakeRecordAway(*inputs.dxe, 4);
  ASSERT_EQ(StartWith(inputs), EFI_SUCCESS);
  pcd->SetSku(4);
  EXPECT_EQ(pcd->Get32(1), 14u);
  EXPECT_EQ(pcd->Get32(2), 20u);
  EXPECT_EQ(info->GetSku(), 0u);
}

TEST_F(PcdSkuTest, StartUpTakesTheSkuThePeiPhaseChose) {
  StartOk(SkuFile(1));
  EXPECT_EQ(info->GetSku(), 1u);
  EXPECT_EQ(pcd->Get32(1), 11u);
  EXPECT_EQ(pcd->Get32(2), 21u);
}

TEST_F(PcdSkuTest, WithoutTheSecondHobOnlyTheDxeDatabaseIsPatched) {
  PcdInputs inputs = InputsOf(pcdgen::Build(SkuFile()));
  inputs.peiFull.reset();
  ASSERT_EQ(StartWith(inputs), EFI_SUCCESS);
  pcd->SetSku(1);
  EXPECT_EQ(pcd->Get32(1), 10u);
  EXPECT_EQ(pcd->Get32(2), 21u);
  EXPECT_EQ(info->GetSku(), 1u);
}

// Full images cut back to their initialised image, without any record: the PEI one ends the
// change before the DXE database is reached; a DXE one ending at its aligned ImageLength lets
// the change succeed unpatched.
struct NoRecordCase {
  const char* name;
  bool cutPei;  // else the DXE image is cut
  std::uint64_t skuAfter;
  UINT32 peiAfter;
  UINT32 dxeAfter;
};

const NoRecordCase kNoRecords[] = {
    {"PeiImageWithoutRecordsChangesNothing", true, 0, 10, 20},
    {"DxeImageEndingAtItsImageTakesTheSku", false, 1, 11, 20},
};

class PcdNoRecordTest : public PcdTest, public ::testing::WithParamInterface<NoRecordCase> {};

TEST_P(PcdNoRecordTest, SetSkuOfTheFirstSku) {
  PcdInputs inputs = InputsOf(pcdgen::Build(SkuFile()));
  Bytes& full = GetParam().cutPei ? *inputs.peiFull : *inputs.dxe;
  ASSERT_FALSE(RecordStarts(full).empty());
  full.resize(RecordStarts(full).front());
  ASSERT_TRUE(RecordStarts(full).empty());
  ASSERT_EQ(StartWith(inputs), EFI_SUCCESS);
  pcd->SetSku(1);
  EXPECT_EQ(info->GetSku(), GetParam().skuAfter);
  EXPECT_EQ(pcd->Get32(1), GetParam().peiAfter);
  EXPECT_EQ(pcd->Get32(2), GetParam().dxeAfter);
}

INSTANTIATE_TEST_SUITE_P(FullImages, PcdNoRecordTest, ::testing::ValuesIn(kNoRecords), ByName);

// ---- Hand-made records ------------------------------------------------------------------------

struct Record {
  std::uint64_t sku;
  std::uint64_t selector;
  std::vector<std::uint32_t> patches;
  std::optional<std::uint32_t> length;  // the stored Length, when not the true one
};

// A DXE-only database of tokens D1 (20) and D2, whose full image is the image and these records.
Bytes DxeWithRecords(const std::vector<Record>& records, std::uint32_t* d1Offset) {
  json file = SkuFile();
  file.erase("pei");
  file["dxe"][0].erase("sku");
  file["dxe"][1].erase("sku");
  file["skus"] = {5, 6};
  Bytes full = pcdgen::Build(file).dxeFull;
  full.resize(Load<std::uint32_t>(full, offsetof(PCD_DB_HEADER, ImageLength)));  // pcdgen's empty records
  *d1Offset = static_cast<std::uint32_t>(RecordAt(full, 0));
  for (const Record& record : records) {
    full.resize((full.size() + 7) & ~std::size_t{7}, 0);
    const std::size_t at = full.size();
    const std::uint32_t length = record.length.value_or(20 + 4 * static_cast<std::uint32_t>(record.patches.size()));
    full.resize(at + 20 + 4 * record.patches.size(), 0);
    std::memcpy(full.data() + at, &record.sku, 8);
    std::memcpy(full.data() + at + 8, &record.selector, 8);
    std::memcpy(full.data() + at + 16, &length, 4);
    if (!record.patches.empty()) {
      std::memcpy(full.data() + at + 20, record.patches.data(), 4 * record.patches.size());
    }
  }
  return full;
}

std::uint32_t BytePatch(std::uint32_t offset, std::uint8_t value) { return offset | (std::uint32_t{value} << 24); }

TEST_F(PcdSkuTest, ASelectedRecordIsSkippedForALaterOneOfTheSameSku) {
  std::uint32_t d1 = 0;
  DxeWithRecords({}, &d1);
  const Bytes patched = DxeWithRecords({{5, 1, {BytePatch(d1, 0x99)}, {}}, {5, 0, {BytePatch(d1, 0x55)}, {}}}, &d1);
  ASSERT_EQ(StartWith({.dxe = patched}), EFI_SUCCESS);
  pcd->SetSku(5);
  EXPECT_EQ(pcd->Get32(1), 0x55u);
  EXPECT_EQ(info->GetSku(), 5u);
}

struct BadRecordCase {
  const char* name;
  std::vector<Record> (*records)(std::uint32_t d1);
  std::uint32_t d1After;
  std::uint64_t skuAfter;
};

const BadRecordCase kBadRecords[] = {
    // Length 0 would walk the same record for ever; below the 20-byte head it reads past it.
    {"LengthZeroEndsTheWalk",
     [](std::uint32_t d1) {
       return std::vector<Record>{{6, 0, {}, 0}, {5, 0, {BytePatch(d1, 1)}, {}}};
     },
     20, 0},
    {"LengthBelowHeadEndsTheWalk",
     [](std::uint32_t d1) {
       return std::vector<Record>{{6, 0, {}, 12}, {5, 0, {BytePatch(d1, 1)}, {}}};
     },
     20, 0},
    {"LengthPastImageEndsTheWalk",
     [](std::uint32_t d1) {
       return std::vector<Record>{{5, 0, {BytePatch(d1, 1)}, 4096}};
     },
     20, 0},
    // A patch outside the live database is skipped; the rest of the record applies.
    {"PatchOutsideIsSkipped",
     [](std::uint32_t d1) {
       return std::vector<Record>{{5, 0, {BytePatch(0xFFFFFF, 1), BytePatch(d1, 0x42)}, {}}};
     },
     0x42, 5},
    // A patch that would point the token table outside the database is refused as a whole.
    {"PatchBreakingTheTablesIsRefused",
     [](std::uint32_t d1) {
       return std::vector<Record>{{5, 0, {BytePatch(d1, 0x42), BytePatch(69, 0xFF)}, {}}};
     },
     20, 0},
};

class PcdBadRecordTest : public PcdTest, public ::testing::WithParamInterface<BadRecordCase> {};

TEST_P(PcdBadRecordTest, SetSkuStaysInsideTheImage) {
  std::uint32_t d1 = 0;
  DxeWithRecords({}, &d1);
  ASSERT_EQ(StartWith({.dxe = DxeWithRecords(GetParam().records(d1), &d1)}), EFI_SUCCESS);
  pcd->SetSku(5);
  EXPECT_EQ(pcd->Get32(1), GetParam().d1After);
  EXPECT_EQ(info->GetSku(), GetParam().skuAfter);
}

INSTANTIATE_TEST_SUITE_P(Records, PcdBadRecordTest, ::testing::ValuesIn(kBadRecords), ByName);

}  // namespace
}  // namespace zema::testing
