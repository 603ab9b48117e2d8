// Start-up of pcd_driver.efi: the databases joined from the HOBs and the firmware volume, the
// four protocols on one handle, and the refusals that leave nothing installed or leaked.
#include <fstream>
#include <functional>

#include "tests/common/named_case.h"
#include "tests/pcd/pcd_fixture.h"

namespace zema::testing {
namespace {

using zema::testing::PrintTo;

using nlohmann::json;

json SmallFile() {
  return WithVpdBase(json{
      {"pei", json::array({{{"name", "PeiByte"}, {"width", 1}, {"default", 0x11}}})},
      {"dxe", json::array({{{"name", "DxeWord"}, {"width", 4}, {"default", 0x22222222}}})},
  });
}

TEST_F(PcdTest, InstallsTheFourProtocolsOnOneHandleWithSharedRoutines) {
  StartOk(SmallFile());
  const auto handles = machine->Protocols().HandlesWith(PCD_SERVICE_INFO_PROTOCOL_GUID);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(machine->Protocols().HandlesWith(EFI_GET_PCD_INFO_PROTOCOL_GUID), handles);
  EXPECT_EQ(machine->Protocols().HandlesWith(EFI_PCD_PROTOCOL_GUID), handles);
  // The keyed protocol's slots are the service protocol's keyed routines.
  EXPECT_EQ(reinterpret_cast<void*>(efi->Get32), reinterpret_cast<void*>(pcd->Get32Keyed));
  EXPECT_EQ(reinterpret_cast<void*>(efi->GetBool), reinterpret_cast<void*>(pcd->Get8Keyed));
  EXPECT_EQ(reinterpret_cast<void*>(efi->SetPtr), reinterpret_cast<void*>(pcd->SetPtrKeyed));
  EXPECT_EQ(reinterpret_cast<void*>(efi->GetNextTokenSpace), reinterpret_cast<void*>(pcd->GetNextTokenSpace));
  EXPECT_EQ(reinterpret_cast<void*>(getInfo->GetInfo), reinterpret_cast<void*>(info->GetInfoKeyed));
  EXPECT_EQ(reinterpret_cast<void*>(pcd->GetBool), reinterpret_cast<void*>(pcd->Get8));
  // Numbering: the PEI token first, then the DXE ones.
  EXPECT_EQ(pcd->Get8(1), 0x11);
  EXPECT_EQ(pcd->Get32(2), 0x22222222u);
  EXPECT_EQ(volume->ReadCount(), 1u);
}

TEST_F(PcdTest, WithoutPeiHobTheDxeTokensAreNumberedFromOne) {
  json file = SmallFile();
  file.erase("pei");
  file["skus"] = {7};
  pcdgen::Databases databases = pcdgen::Build(file);
  // A stored SKU stays when no PEI database brings one.
  databases.dxeFull[offsetof(PCD_DB_HEADER, CurrentSku)] = 7;
  ASSERT_EQ(StartWith(InputsOf(databases)), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(1), 0x22222222u);
  EXPECT_EQ(info->GetSku(), 7u);
}

TEST_F(PcdTest, APeiDatabaseOfTheDefaultSkuReplacesTheStoredSku) {
  json file = SmallFile();
  file["skus"] = {7};
  pcdgen::Databases databases = pcdgen::Build(file);
  databases.dxeFull[offsetof(PCD_DB_HEADER, CurrentSku)] = 7;
  ASSERT_EQ(StartWith(InputsOf(databases)), EFI_SUCCESS);
  EXPECT_EQ(info->GetSku(), 0u);
}

TEST_F(PcdTest, AHobShorterThanItsHeaderEndsTheWalk) {
  // A zero-length HOB first: the walk cannot go on from it, so the PEI database after it is
  // not found (instead of looping on the same HOB for ever).
  Boot();
  const pcdgen::Databases databases = pcdgen::Build(SmallFile());
  std::vector<std::uint64_t> list(3 + (24 + databases.peiLive.size() + 7) / 8 + 1, 0);
  auto* bytes = reinterpret_cast<std::uint8_t*>(list.data());
  const EFI_HOB_GENERIC_HEADER stuck{EFI_HOB_TYPE_GUID_EXTENSION, 0, 0};
  std::memcpy(bytes, &stuck, sizeof stuck);
  EFI_HOB_GUID_TYPE pcdHob{{EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(24 + databases.peiLive.size()), 0},
                           PEI_PCD_HANDOFF_GUID};
  std::memcpy(bytes + 8, &pcdHob, sizeof pcdHob);
  std::memcpy(bytes + 32, databases.peiLive.data(), databases.peiLive.size());
  const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  std::memcpy(bytes + 32 + ((databases.peiLive.size() + 7) & ~7u), &end, sizeof end);
  ASSERT_EQ(machine->InstallConfigurationTable(&EFI_HOB_LIST_GUID, list.data()), EFI_SUCCESS);
  volume->AddRawSection(PCD_DRIVER_FILE_GUID, pcdgen::Build([] {
                                                json file = SmallFile();
                                                file.erase("pei");
                                                return file;
                                              }())
                                                  .dxeFull);
  ASSERT_EQ(LoadAndStart(), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(1), 0x22222222u);
}

// ---- Refusals ---------------------------------------------------------------------------------

void Put32(Bytes& bytes, std::size_t at, std::uint32_t value) { Store(bytes, at, value); }
void Put16(Bytes& bytes, std::size_t at, std::uint16_t value) { Store(bytes, at, value); }
std::uint32_t Get32(const Bytes& bytes, std::size_t at) { return Load<std::uint32_t>(bytes, at); }
// The live database's size: its image and the zero fill behind it.
std::uint32_t LiveSize(const Bytes& section) { return Get32(section, 20) + Get32(section, 36); }

json VariableFile() {
  return WithVpdBase(
      json{{"dxe", json::array({{{"name", "Var"},
                                 {"kind", "variable"},
                                 {"width", 4},
                                 {"variable", {{"name", "V"}, {"guid", kVendorGuidText}}}},
                                {{"name", "Text"}, {"kind", "string"}, {"width", "buffer"}, {"default", "abc"}}})}});
}

struct RefusalCase {
  const char* name;
  EFI_STATUS status;
  // Damages the inputs made from VariableFile() (DXE tokens: 1 Var, 2 Text, 3 VpdBase).
  std::function<void(PcdInputs&)> damage;
};

const RefusalCase kRefusals[] = {
    {"NoSection", EFI_NOT_FOUND, [](PcdInputs& in) { in.dxe.reset(); }},
    {"SectionShorterThanHeader", EFI_NOT_FOUND, [](PcdInputs& in) { in.dxe->resize(79); }},
    {"ImageLengthBeyondSection", EFI_NOT_FOUND,
     [](PcdInputs& in) { Put32(*in.dxe, 20, static_cast<std::uint32_t>(in.dxe->size() + 1)); }},
    {"ImageLengthBelowHeader", EFI_NOT_FOUND, [](PcdInputs& in) { Put32(*in.dxe, 20, 79); }},
    // 0x100 + 0xFFFFFF80 wraps to 128 bytes in 32 bits.
    {"ZeroFillOverflows", EFI_NOT_FOUND,
     [](PcdInputs& in) { Put32(*in.dxe, 36, 0xFFFFFFFFu - Get32(*in.dxe, 20) + 0x80); }},
    {"TokenTablePastEnd", EFI_NOT_FOUND, [](PcdInputs& in) { Put16(*in.dxe, 68, 0xFFFF); }},
    {"KeyedCountAboveTokens", EFI_NOT_FOUND, [](PcdInputs& in) { Put16(*in.dxe, 70, 4); }},
    {"GuidTablePastEnd", EFI_NOT_FOUND, [](PcdInputs& in) { Put32(*in.dxe, 48, 0xFFFFFFF0u); }},
    {"RecordPastEnd", EFI_NOT_FOUND,
     [](PcdInputs& in) { Put32(*in.dxe, Get32(*in.dxe, 40), 0x04000000u | 0x000FFFF0u); }},
    {"VariableGuidIndexOutside", EFI_NOT_FOUND,
     [](PcdInputs& in) { Put16(*in.dxe, (Get32(*in.dxe, Get32(*in.dxe, 40)) & TOKEN_OFFSET_MASK) + 8, 9); }},
    {"VariableNameUnterminated", EFI_NOT_FOUND,
     [](PcdInputs& in) { Put32(*in.dxe, Get32(*in.dxe, Get32(*in.dxe, 40)) & TOKEN_OFFSET_MASK, 0x7FFFFFF0u); }},
    {"StringOffsetOutsidePool", EFI_NOT_FOUND,
     [](PcdInputs& in) { Put32(*in.dxe, Get32(*in.dxe, Get32(*in.dxe, 40) + 4) & TOKEN_OFFSET_MASK, 0x00FFFFFFu); }},
    {"CurrentSizeAboveMaxSize", EFI_NOT_FOUND, [](PcdInputs& in) { Put16(*in.dxe, Get32(*in.dxe, 56) + 2, 200); }},
    {"KeyedEntryPastTokenTable", EFI_NOT_FOUND, [](PcdInputs& in) { Put16(*in.dxe, Get32(*in.dxe, 44) + 4, 4); }},
    {"KeyedEntryTokenZero", EFI_NOT_FOUND, [](PcdInputs& in) { Put16(*in.dxe, Get32(*in.dxe, 44) + 4, 0); }},
    {"NameIndexOutside", EFI_NOT_FOUND, [](PcdInputs& in) { Put32(*in.dxe, Get32(*in.dxe, 64), 0x7FFFFFFFu); }},
    {"NoVpdBaseToken", EFI_NOT_FOUND, [](PcdInputs& in) { Put32(*in.dxe, Get32(*in.dxe, 44), 0x1234); }},
    // Read as a VPD token, the base would be taken from an offset to the base still 0.
    {"VpdBaseOfTheVpdKind", EFI_NOT_FOUND,
     [](PcdInputs& in) {
       const std::size_t word = Get32(*in.dxe, 40) + 4 * 2;
       Put32(*in.dxe, word, (Get32(*in.dxe, word) & ~TOKEN_KIND_MASK) | TOKEN_KIND_VPD);
     }},
    {"PeiDatabaseTruncated", EFI_NOT_FOUND, [](PcdInputs& in) { in.peiLive = Bytes(40, 0); }},
    {"KeyedMapPastEnd", EFI_NOT_FOUND, [](PcdInputs& in) { Put32(*in.dxe, 44, 0xFFFFFFF8u); }},
    {"StringPoolPastEnd", EFI_NOT_FOUND, [](PcdInputs& in) { Put32(*in.dxe, 52, LiveSize(*in.dxe) + 1); }},
    {"SizePairsPastEnd", EFI_NOT_FOUND, [](PcdInputs& in) { Put32(*in.dxe, 56, LiveSize(*in.dxe) - 2); }},
    {"SkuListPastEnd", EFI_NOT_FOUND, [](PcdInputs& in) { Put32(*in.dxe, 60, LiveSize(*in.dxe) - 7); }},
    // 2^61 entries of 8 bytes: a count multiplied out would wrap to no bytes at all.
    {"SkuCountWrapsWhenMultiplied", EFI_NOT_FOUND,
     [](PcdInputs& in) {
       Put32(*in.dxe, Get32(*in.dxe, 60), 0);
       Put32(*in.dxe, Get32(*in.dxe, 60) + 4, 0x20000000u);
     }},
    {"NameIndexPastEnd", EFI_NOT_FOUND, [](PcdInputs& in) { Put32(*in.dxe, 64, LiveSize(*in.dxe) - 8); }},
    {"TokenNameOutside", EFI_NOT_FOUND, [](PcdInputs& in) { Put32(*in.dxe, Get32(*in.dxe, 64) + 4, 0x7FFFFFFFu); }},
    {"VariableDefaultOutside", EFI_NOT_FOUND,
     [](PcdInputs& in) { Put32(*in.dxe, (Get32(*in.dxe, Get32(*in.dxe, 40)) & TOKEN_OFFSET_MASK) + 4, 0x00FFFFF0u); }},
    // The variable token's reference moves to 16 bytes before the end, whole but for its last
    // byte: its first 8 bytes close the image, the 8 bytes of zero fill behind them its GUID index 0.
    {"VariableReferencePastEnd", EFI_NOT_FOUND,
     [](PcdInputs& in) {
       const std::size_t word = Get32(*in.dxe, 40);
       const std::size_t ref = Get32(*in.dxe, word) & TOKEN_OFFSET_MASK;
       const std::uint32_t image = Get32(*in.dxe, 20);
       const Bytes head(in.dxe->begin() + ref, in.dxe->begin() + ref + 8);
       in.dxe->resize(image);
       in.dxe->insert(in.dxe->end(), head.begin(), head.end());
       Put32(*in.dxe, 20, image + 8);
       Put32(*in.dxe, 36, 8);
       Put32(*in.dxe, word, (Get32(*in.dxe, word) & ~TOKEN_OFFSET_MASK) | image);
     }},
};

class PcdRefusalTest : public PcdTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PcdRefusalTest, EntryFailsWithNothingInstalledOrLeaked) {
  PcdInputs inputs = InputsOf(pcdgen::Build(VariableFile()));
  GetParam().damage(inputs);
  EXPECT_EQ(StartWith(inputs), GetParam().status);
  EXPECT_TRUE(machine->Protocols().HandlesWith(PCD_SERVICE_PROTOCOL_GUID).empty());
  EXPECT_TRUE(machine->Protocols().HandlesWith(PCD_SERVICE_INFO_PROTOCOL_GUID).empty());
}

INSTANTIATE_TEST_SUITE_P(Damaged, PcdRefusalTest, ::testing::ValuesIn(kRefusals), ByName);

TEST_F(PcdTest, NoFirmwareVolumeMeansNoDatabase) {
  Boot();
  machine->InstallHobList(HobBuilder());
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(machine->LoadImageFile(kPcdImage, &image), EFI_SUCCESS);
  EXPECT_EQ(machine->Images().Start(image, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(machine->Protocols().HandlesWith(PCD_SERVICE_PROTOCOL_GUID).empty());
}

TEST_F(PcdTest, ReadSectionFailureMeansNoDatabase) {
  Boot();
  volume->FailNextRead(EFI_DEVICE_ERROR);
  EXPECT_EQ(StartWith(InputsOf(pcdgen::Build(VariableFile()))), EFI_NOT_FOUND);
}

// Every allocation of the start-up, failed in turn: the section, the live DXE database, the
// empty PEI header, the token-space cache and the callback lists.
TEST_F(PcdTest, EachFailedStartupAllocationReleasesTheOthers) {
  json file = VariableFile();
  file["dxe"].push_back({{"name", "K"}, {"space", "Test"}, {"keyed", true}, {"number", 1}, {"width", 1}});
  const PcdInputs inputs = InputsOf(pcdgen::Build(file));  // no PEI HOB: the empty header is allocated
  std::size_t startupAllocations = 0;
  {
    Boot();
    ASSERT_EQ(StartWith(inputs), EFI_SUCCESS);
    startupAllocations = machine->Pool().LiveCount();
  }
  ASSERT_EQ(startupAllocations, 5u);
  for (std::size_t nth = 1; nth <= startupAllocations; nth++) {
    SCOPED_TRACE(nth);
    Boot();
    machine->Pool().FailNth(nth);
    stateBuffers = 0;
    EXPECT_EQ(StartWith(inputs), EFI_OUT_OF_RESOURCES);
    machine->Pool().ClearInjection();
    stateBuffers = 0;
    EXPECT_EQ(machine->Pool().LiveCount(), 0u) << machine->Pool().LeakReport();
    EXPECT_TRUE(machine->Protocols().HandlesWith(PCD_SERVICE_PROTOCOL_GUID).empty());
  }
}

}  // namespace
}  // namespace zema::testing

namespace zema::testing {
namespace {

// The platform's own token file serves the tokens the other modules use.
TEST_F(PcdTest, PlatformTokenFileServesTheTokensOtherModulesUse) {
  std::ifstream in(std::filesystem::path(ZEMA_SOURCE_DIR) / "platform" / "pcd_tokens.json");
  ASSERT_TRUE(in) << "platform/pcd_tokens.json";
  StartOk(nlohmann::json::parse(in));
  EXPECT_EQ(pcd->GetSize(5), 8u);  // the page-entry mask of the PEI database
  EXPECT_EQ(pcd->Set32(40, 1280), EFI_SUCCESS);
  EXPECT_EQ(pcd->Set32(41, 720), EFI_SUCCESS);
  EXPECT_EQ(pcd->Set8(49, 1), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(40), 1280u);
  EXPECT_EQ(pcd->Get32(41), 720u);
  EXPECT_EQ(pcd->GetBool(49), 1);
}

}  // namespace
}  // namespace zema::testing
