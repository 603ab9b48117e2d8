// The emulated HII database: lists are copies, updates replace by type, exports probe first,
// and every malformed list is refused without reading past it.
#include <gtest/gtest.h>

#include "emulator/base/guid.h"
#include "tests/hii/hii_fixture.h"

namespace {

using namespace zema::testing;

const Bytes kForms = Package(EFI_HII_PACKAGE_FORMS, Bytes{0x0E, 0x17, 1, 2, 3});
const Bytes kEnglish = StringPackage("en-US", {u"One"});
const Bytes kFrench = StringPackage("fr-FR", {u"Un"});

using HiiDatabaseTest = HiiTest;

TEST_F(HiiDatabaseTest, KeepsItsOwnCopyAndExportsItAsRegistered) {
  Bytes list = PackageList(kListGuid, {kForms, kEnglish});
  const Bytes original = list;
  EFI_HANDLE driver = reinterpret_cast<EFI_HANDLE>(0x1234);
  EFI_HII_HANDLE handle = Register(list, driver);
  std::fill(list.begin(), list.end(), 0xEE);

  EXPECT_EQ(Export(handle), original);
  EFI_HANDLE found = nullptr;
  EXPECT_EQ(db()->GetPackageListHandle(db(), handle, &found), EFI_SUCCESS);
  EXPECT_EQ(found, driver);
}

TEST_F(HiiDatabaseTest, ExportProbeTooSmallBufferAndAllLists) {
  const Bytes first = PackageList(kListGuid, {kForms});
  EFI_GUID otherGuid = kListGuid;
  otherGuid.Data1++;
  const Bytes second = PackageList(otherGuid, {kEnglish});
  EFI_HII_HANDLE handle = Register(first);
  Register(second);

  UINTN size = first.size() - 1;
  Bytes buffer(size);
  EXPECT_EQ(
      db()->ExportPackageLists(db(), handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(buffer.data())),
      EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, first.size());

  // A null handle exports every list, one after the other.
  Bytes all = Export(nullptr);
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(all, expected);
}

TEST_F(HiiDatabaseTest, UpdateReplacesEveryPackageOfTheTypesItCarries) {
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {kEnglish, kForms, kFrench}));
  const Bytes german = StringPackage("de-DE", {u"Eins"});
  ASSERT_EQ(db()->UpdatePackageList(db(), handle, AsList(PackageList(kListGuid, {german}))), EFI_SUCCESS);
  // The forms stay; both string packages give way to the one of the update.
  EXPECT_EQ(Export(handle), PackageList(kListGuid, {kForms, german}));
}

TEST_F(HiiDatabaseTest, RemovedHandleIsNoLongerValid) {
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {kForms}));
  ASSERT_EQ(db()->RemovePackageList(db(), handle), EFI_SUCCESS);
  UINTN size = 0;
  EXPECT_EQ(db()->ExportPackageLists(db(), handle, &size, nullptr), EFI_NOT_FOUND);
  EFI_HANDLE driver = nullptr;
  EXPECT_EQ(db()->GetPackageListHandle(db(), handle, &driver), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db()->RemovePackageList(db(), handle), EFI_NOT_FOUND);
  EXPECT_EQ(db()->UpdatePackageList(db(), handle, AsList(PackageList(kListGuid, {kForms}))), EFI_NOT_FOUND);
}

TEST_F(HiiDatabaseTest, OneListPerGuidAndDriverHandle) {
  const Bytes list = PackageList(kListGuid, {kForms});
  EFI_HANDLE driverA = reinterpret_cast<EFI_HANDLE>(0x10), driverB = reinterpret_cast<EFI_HANDLE>(0x20);
  Register(list, driverA);
  EFI_HII_HANDLE again = nullptr;
  EXPECT_EQ(db()->NewPackageList(db(), AsList(list), driverA, &again), EFI_INVALID_PARAMETER);
  EXPECT_NE(Register(list, driverB), nullptr);
  EXPECT_EQ(hii.Database().Handles().size(), 2u);
}

TEST_F(HiiDatabaseTest, ListsHandlesByPackageType) {
  EFI_HII_HANDLE withForms = Register(PackageList(kListGuid, {kForms, kEnglish}));
  EFI_GUID otherGuid = kListGuid;
  otherGuid.Data2++;
  Register(PackageList(otherGuid, {kEnglish}));

  UINTN length = 0;
  EXPECT_EQ(db()->ListPackageLists(db(), EFI_HII_PACKAGE_FORMS, nullptr, &length, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(length, sizeof(EFI_HII_HANDLE));
  EFI_HII_HANDLE found = nullptr;
  ASSERT_EQ(db()->ListPackageLists(db(), EFI_HII_PACKAGE_FORMS, nullptr, &length, &found), EFI_SUCCESS);
  EXPECT_EQ(found, withForms);
  length = 0;
  EXPECT_EQ(db()->ListPackageLists(db(), EFI_HII_PACKAGE_FONTS, nullptr, &length, nullptr), EFI_NOT_FOUND);
}

// Lists whose lengths do not fit their container: refused, nothing registered, nothing read
// beyond the stated list (the buffer is exactly the list, so ASan sees any overread).
struct MalformedList {
  const char* name;
  Bytes list;
  const char* words;  // the database's last error: what, and where
};

Bytes WithWord(Bytes list, std::size_t offset, std::uint32_t word) {
  std::memcpy(list.data() + offset, &word, 4);
  return list;
}

Bytes Truncated(Bytes list, std::size_t drop) {
  list.resize(list.size() - drop);
  const auto total = static_cast<std::uint32_t>(list.size());
  std::memcpy(list.data() + 16, &total, 4);
  return list;
}

class MalformedListTest : public HiiTest, public ::testing::WithParamInterface<MalformedList> {};

TEST_P(MalformedListTest, IsRefusedAndRegistersNothing) {
  const Bytes& list = GetParam().list;
  EFI_HII_HANDLE handle = nullptr;
  EXPECT_EQ(db()->NewPackageList(db(), AsList(list), nullptr, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hii.Database().LastError(), GetParam().words);
  EXPECT_TRUE(hii.Database().Handles().empty());

  // An update with the same list is refused too and leaves the registered list as it was.
  const Bytes good = PackageList(kListGuid, {kForms});
  EFI_HII_HANDLE registered = Register(good);
  EXPECT_EQ(db()->UpdatePackageList(db(), registered, AsList(list)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Export(registered), good);
}

const Bytes kGood = PackageList(kListGuid, {kForms, kEnglish});

INSTANTIATE_TEST_SUITE_P(
    Lengths, MalformedListTest,
    ::testing::Values(
        // A package of length 0 would never advance the walk.
        MalformedList{"PackageLengthZero", WithWord(kGood, 20, std::uint32_t{EFI_HII_PACKAGE_FORMS} << 24),
                      "package of type 0x02 at offset 0x14 has length 0, shorter than its header"},
        MalformedList{"PackageShorterThanHeader",
                      WithWord(kGood, 20, 3u | (std::uint32_t{EFI_HII_PACKAGE_FORMS} << 24)),
                      "package of type 0x02 at offset 0x14 has length 3, shorter than its header"},
        MalformedList{"PackageRunsPastList",
                      WithWord(kGood, 20, 0x1000u | (std::uint32_t{EFI_HII_PACKAGE_FORMS} << 24)),
                      "package list: package of type 0x02 at offset 0x14: 4096 bytes do not fit in 0x5f"},
        MalformedList{"NoEndPackage", Truncated(kGood, 4),
                      "no end package: package header at offset 0x5b: 4 bytes do not fit in 0x5b"},
        MalformedList{"EndPackageCut", Truncated(kGood, 2),
                      "no end package: package header at offset 0x5b: 4 bytes do not fit in 0x5d"},
        MalformedList{"ListLengthBelowHeader", WithWord(kGood, 16, 19),
                      "package list header at offset 0x0: 20 bytes do not fit in 0x13"},
        MalformedList{"EndPackageLengthZero",
                      WithWord(kGood, kGood.size() - 4, std::uint32_t{EFI_HII_PACKAGE_END} << 24),
                      "package of type 0xDF at offset 0x5b has length 0, shorter than its header"}),
    [](const ::testing::TestParamInfo<MalformedList>& info) { return std::string(info.param.name); });

}  // namespace
