// Enumeration and token information through pcd_driver.efi.
#include "tests/pcd/pcd_fixture.h"

namespace zema::testing {
namespace {

using nlohmann::json;

// PEI: 2 plain tokens and 1 keyed (P = 3); DXE: 1 plain and the keyed ones.
json InfoFile() {
  json file = WithVpdBase(json{
      {"pei", json::array({
                  {{"name", "Size"}, {"space", "Video"}, {"width", "bool"}, {"default", true}},
                  {{"name", "Depth"}, {"space", "Video"}, {"width", 2}},
                  {{"name", "PK"}, {"space", "Test"}, {"keyed", true}, {"number", 0x10}, {"width", 1}},
              })},
      {"dxe", json::array({
                  {{"name", "Table"},
                   {"space", "Video"},
                   {"kind", "vpd"},
                   {"width", "buffer"},
                   {"max_size", 12},
                   {"vpd_offset", 0}},
                  {{"name", "DK1"}, {"space", "Test"}, {"keyed", true}, {"number", 0x20}, {"width", 8}},
                  {{"name", "DK2"}, {"space", "Test"}, {"keyed", true}, {"number", 0x21}, {"width", 4}},
              })},
  });
  return file;
}

class PcdInfoTest : public PcdTest {
 protected:
  void SetUp() override {
    PcdTest::SetUp();
    if (!HasFatalFailure()) {
      StartOk(InfoFile());
    }
  }
};

TEST_F(PcdInfoTest, PlainWalkSkipsTheKeyedTokens) {
  std::vector<UINTN> walk;
  UINTN token = 0;
  EFI_STATUS status;
  while ((status = pcd->GetNextToken(nullptr, &token)) == EFI_SUCCESS) {
    walk.push_back(token);
  }
  EXPECT_EQ(walk, (std::vector<UINTN>{1, 2, 4}));
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(token, 0u);
  token = 3;  // a PEI keyed token is no starting point
  EXPECT_EQ(pcd->GetNextToken(nullptr, &token), EFI_NOT_FOUND);
  EXPECT_EQ(token, 3u);
}

TEST_F(PcdInfoTest, KeyedWalkGoesThroughPeiThenDxeEntries) {
  std::vector<UINTN> walk;
  UINTN token = 0;
  EFI_STATUS status;
  while ((status = efi->GetNextToken(&kSpaceGuid, &token)) == EFI_SUCCESS) {
    walk.push_back(token);
  }
  EXPECT_EQ(walk, (std::vector<UINTN>{0x10, 0x20, 0x21}));
  EXPECT_EQ(token, 0u);
  token = 0x99;
  EXPECT_EQ(pcd->GetNextToken(&kSpaceGuid, &token), EFI_NOT_FOUND);
  EXPECT_EQ(token, 0x99u);
  token = 0x10;
  EXPECT_EQ(pcd->GetNextToken(&kVendorGuid, &token), EFI_NOT_FOUND);
  EXPECT_EQ(token, 0x10u);
}

TEST_F(PcdInfoTest, TokenSpacesAreListedOnceAtTheirFirstPosition) {
  const EFI_GUID* space = nullptr;
  std::vector<std::string> spaces;
  EFI_STATUS status;
  while ((status = pcd->GetNextTokenSpace(&space)) == EFI_SUCCESS) {
    spaces.push_back(GuidText(*space));
  }
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(space, nullptr);
  EXPECT_EQ(spaces, (std::vector<std::string>{GuidText(kSpaceGuid), GuidText(PCD_VPD_BASE_SPACE_GUID)}));
  space = &kVendorGuid;
  EXPECT_EQ(pcd->GetNextTokenSpace(&space), EFI_NOT_FOUND);
  EXPECT_EQ(space, &kVendorGuid);
}

TEST_F(PcdInfoTest, InfoGivesTypeSizeAndName) {
  EFI_PCD_INFO out{};
  ASSERT_EQ(info->GetInfo(1, &out), EFI_SUCCESS);
  EXPECT_EQ(out.PcdType, EFI_PCD_TYPE_BOOL);
  EXPECT_EQ(out.PcdSize, 1u);
  ASSERT_NE(out.PcdName, nullptr);
  // "Video.Size" in a buffer of exactly 11 bytes.
  EXPECT_EQ(machine->Pool().Find(out.PcdName)->size, 11u);
  EXPECT_EQ(TakeName(out.PcdName), "Video.Size");
  ASSERT_EQ(info->GetInfo(4, &out), EFI_SUCCESS);
  EXPECT_EQ(out.PcdType, EFI_PCD_TYPE_PTR);
  EXPECT_EQ(out.PcdSize, 12u);
  EXPECT_EQ(TakeName(out.PcdName), "Video.Table");
  ASSERT_EQ(info->GetInfo(0, &out), EFI_SUCCESS);
  EXPECT_EQ(out.PcdType, EFI_PCD_TYPE_8);
  EXPECT_EQ(out.PcdSize, 0u);
  EXPECT_EQ(out.PcdName, nullptr);
  EXPECT_EQ(info->GetInfo(3, &out), EFI_NOT_FOUND);  // keyed
  EXPECT_EQ(info->GetInfo(8, &out), EFI_NOT_FOUND);
}

TEST_F(PcdInfoTest, KeyedInfoNamesTheTokenOrTheSpace) {
  EFI_PCD_INFO out{};
  ASSERT_EQ(getInfo->GetInfo(&kSpaceGuid, 0x21, &out), EFI_SUCCESS);
  EXPECT_EQ(out.PcdType, EFI_PCD_TYPE_32);
  EXPECT_EQ(out.PcdSize, 4u);
  EXPECT_EQ(TakeName(out.PcdName), "Test.DK2");
  ASSERT_EQ(getInfo->GetInfo(&kSpaceGuid, 0, &out), EFI_SUCCESS);
  EXPECT_EQ(out.PcdType, EFI_PCD_TYPE_8);
  EXPECT_EQ(out.PcdSize, 0u);
  EXPECT_EQ(TakeName(out.PcdName), "Test");
  EXPECT_EQ(info->GetInfoKeyed(&kSpaceGuid, 0x22, &out), EFI_NOT_FOUND);
  EXPECT_EQ(info->GetInfoKeyed(&kVendorGuid, 0x21, &out), EFI_NOT_FOUND);
}

TEST_F(PcdTest, WithoutPlainTokensTheWalkEndsAtOnce) {
  StartOk(WithVpdBase(json::object()));
  UINTN token = 0;
  EXPECT_EQ(pcd->GetNextToken(nullptr, &token), EFI_NOT_FOUND);
  EXPECT_EQ(token, 0u);
}

}  // namespace
}  // namespace zema::testing
