// Reads through pcd_driver.efi: every kind of token by number and by key, sizes, the variable
// read into the default slot, and the numbers and widths that must not read outside.
#include <array>
#include <functional>

#include "tests/common/named_case.h"
#include "tests/pcd/pcd_fixture.h"

namespace zema::testing {
namespace {

using zema::testing::PrintTo;

using nlohmann::json;

alignas(8) std::array<std::uint8_t, 64> vpdArea;

json VariableToken(const char* name, json width, const char* variable, int offset, json value) {
  return {{"name", name},
          {"kind", "variable"},
          {"width", width},
          {"default", value},
          {"variable", {{"name", variable}, {"guid", kVendorGuidText}, {"offset", offset}}}};
}

json GetFile() {
  return WithVpdBase(
      json{{"dxe",
            json::array({
                {{"name", "B8"}, {"width", 1}, {"default", 0x81}},                    // 1
                {{"name", "B16"}, {"width", 2}, {"default", 0x8216}},                 // 2
                {{"name", "B32"}, {"width", 4}, {"default", 0x83323232}},             // 3
                {{"name", "B64"}, {"width", 8}, {"default", 0x8464646464646464ULL}},  // 4
                {{"name", "Flag"}, {"width", "bool"}, {"default", 2}},                // 5
                {{"name", "Text"},
                 {"kind", "string"},
                 {"width", "buffer"},
                 {"default", "hello"},
                 {"max_size", 16}},                                                                               // 6
                {{"name", "VpdWord"}, {"kind", "vpd"}, {"width", 4}, {"vpd_offset", 8}},                          // 7
                {{"name", "VpdBuf"}, {"kind", "vpd"}, {"width", "buffer"}, {"max_size", 6}, {"vpd_offset", 16}},  // 8
                VariableToken("VarWord", 4, "Cfg", 2, 0x1234),                                                    // 9
                VariableToken("Var8", 1, "Wide", 0, 0x55),                                                        // 10
                {{"name", "Buf"}, {"width", "buffer"}, {"default", {1, 2, 3}}, {"max_size", 16}},                 // 11
                VariableToken("VarBuf", "buffer", "Blob", 1, {9, 9, 9, 9}),                                       // 12
                {{"name", "Lo"}, {"width", 1}, {"default", 0x11}},                                                // 13
                {{"name", "Hi"}, {"width", 1}, {"default", 0x22}},                                                // 14
                {{"name", "K32"},
                 {"space", "Test"},
                 {"keyed", true},
                 {"number", 0x100},
                 {"width", 4},
                 {"default", 0xCAFE}},                             // 16: keyed, after the plain ones
                {{"name", "Last"}, {"width", 1}, {"default", 0}},  // 15: zero fill
            })}},
      reinterpret_cast<std::uint64_t>(vpdArea.data()));
}
constexpr UINTN kTokenCount = 17;  // with the VPD base token

class PcdGetTest : public PcdTest {
 protected:
  void SetUp() override {
    PcdTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    for (std::size_t i = 0; i < vpdArea.size(); i++) {
      vpdArea[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    StartOk(GetFile());
  }
};

struct GetCase {
  const char* name;
  UINTN token;
  std::function<UINT64(PCD_SERVICE_PROTOCOL*, UINTN)> get;
  UINT64 expected;
};

const GetCase kGets[] = {
    {"Get8", 1, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->Get8(t); }, 0x81},
    {"Get16", 2, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->Get16(t); }, 0x8216},
    {"Get32", 3, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->Get32(t); }, 0x83323232},
    {"Get64", 4, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->Get64(t); }, 0x8464646464646464ULL},
    // The stored byte is handed back unchanged.
    {"GetBoolOfTwo", 5, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->GetBool(t); }, 2},
    {"VpdWordAtBasePlusOffset", 7, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->Get32(t); }, 0xABAAA9A8},
    {"MissingVariableGivesDefault", 9, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->Get32(t); }, 0x1234},
    {"ZeroFillToken", 15, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->Get8(t); }, 0},
    // Reads keep the width asked for: Get16 of an 8-bit token takes its neighbour's byte too.
    {"Get16OfByteReadsTwoBytes", 13, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->Get16(t); }, 0x2211},
    // ... but never past the end of the database (the zero-fill token is its last byte).
    {"Get64AtDatabaseEndReadsNothing", 15, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->Get64(t); }, 0},
    {"Get32OfTokenZero", 0, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->Get32(t); }, 0},
    {"Get64PastLastToken", kTokenCount + 1, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->Get64(t); }, 0},
    {"GetBoolFarPastLastToken", 0x10000, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->GetBool(t); }, 0},
    {"SizeOfByte", 1, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->GetSize(t); }, 1},
    {"SizeOf64", 4, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->GetSize(t); }, 8},
    {"SizeOfBool", 5, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->GetSize(t); }, 1},
    {"SizeOfStringIsCurrentSize", 6, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->GetSize(t); }, 6},
    {"SizeOfVpdBufferIsMaxSize", 8, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->GetSize(t); }, 6},
    {"SizeOfTokenZero", 0, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->GetSize(t); }, 0},
    {"SizePastLastToken", kTokenCount + 1, [](PCD_SERVICE_PROTOCOL* p, UINTN t) { return p->GetSize(t); }, 0},
};

class PcdGetCaseTest : public PcdGetTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(PcdGetCaseTest, ReturnsTheStoredValue) { EXPECT_EQ(GetParam().get(pcd, GetParam().token), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Tokens, PcdGetCaseTest, ::testing::ValuesIn(kGets), ByName);

TEST_F(PcdGetTest, PointersLeadToTheValueNotTheRecord) {
  EXPECT_STREQ(static_cast<const char*>(pcd->GetPtr(6)), "hello");
  EXPECT_EQ(pcd->GetPtr(8), vpdArea.data() + 16);
  EXPECT_EQ(std::memcmp(pcd->GetPtr(11), "\1\2\3", 3), 0);
  EXPECT_EQ(pcd->GetPtr(0), nullptr);
  EXPECT_EQ(pcd->GetPtr(kTokenCount + 1), nullptr);
}

TEST_F(PcdGetTest, KeyedGetsResolveTheSpaceAndNumber) {
  EXPECT_EQ(pcd->Get32Keyed(&kSpaceGuid, 0x100), 0xCAFEu);
  EXPECT_EQ(efi->Get32(&kSpaceGuid, 0x100), 0xCAFEu);
  EXPECT_EQ(efi->GetSize(&kSpaceGuid, 0x100), 4u);
  // An unmatched pair names no token.
  EXPECT_EQ(pcd->Get32Keyed(&kSpaceGuid, 0x101), 0u);
  EXPECT_EQ(pcd->Get32Keyed(&kVendorGuid, 0x100), 0u);
  EXPECT_EQ(pcd->GetPtrKeyed(&kSpaceGuid, 0x101), nullptr);
  EXPECT_EQ(pcd->GetSizeKeyed(&kSpaceGuid, 0x101), 0u);
  EXPECT_EQ(pcd->Get32Keyed(nullptr, 0x100), 0u);
}

TEST_F(PcdGetTest, VariableReadRefreshesTheDefaultSlot) {
  // Cfg holds the token's value at offset 2.
  ASSERT_EQ(SetVariable(u"Cfg", {0xEE, 0xEE, 0x78, 0x56, 0x34, 0x12}), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(9), 0x12345678u);
  // Deleted: the last bytes read stay.
  ASSERT_EQ(SetVariable(u"Cfg", {}, 0), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(9), 0x12345678u);
  // Exactly offset + width bytes is read; one byte shorter leaves the slot.
  ASSERT_EQ(SetVariable(u"Cfg", {0, 0, 1, 2, 3, 4}), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(9), 0x04030201u);
  ASSERT_EQ(SetVariable(u"Cfg", {0, 0, 5, 6, 7}), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(9), 0x04030201u);
}

TEST_F(PcdGetTest, VariableBufferCopiesOnlyTheBytesPresent) {
  // Blob: value at offset 1, MaxSize 4, two bytes present.
  ASSERT_EQ(SetVariable(u"Blob", {0, 7, 8}), EFI_SUCCESS);
  const auto* value = static_cast<const std::uint8_t*>(pcd->GetPtr(12));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(Bytes(value, value + 4), (Bytes{7, 8, 9, 9}));
  EXPECT_EQ(pcd->GetSize(12), 4u);
}

TEST_F(PcdGetTest, WideReadOfAVariableTokenFillsOnlyItsOwnSlot) {
  // Var8 is one byte wide; its slot is followed by records. A Get64 must not copy 8 bytes there.
  ASSERT_EQ(SetVariable(u"Wide", {1, 2, 3, 4, 5, 6, 7, 8}), EFI_SUCCESS);
  pcd->Get64(10);
  ASSERT_EQ(SetVariable(u"Wide", {9, 2, 3, 4, 5, 6, 7, 8}), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get8(10), 9);
  // GetPtr of a typed variable token copies its width, not the next buffer token's MaxSize.
  ASSERT_EQ(SetVariable(u"Cfg", Bytes(40, 0x66)), EFI_SUCCESS);
  const auto* slot = static_cast<const std::uint8_t*>(pcd->GetPtr(9));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(pcd->Get32(9), 0x66666666u);
  ASSERT_EQ(SetVariable(u"Wide", {3}), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get8(10), 3);
  EXPECT_EQ(pcd->Get8(1), 0x81);
  EXPECT_EQ(pcd->Get16(2), 0x8216);
}

TEST_F(PcdGetTest, NarrowReadOfAVariableTokenCopiesOnlyTheWidthAskedFor) {
  // Cfg holds VarWord (default 0x1234) at offset 2. Get8 copies one byte into the slot ...
  ASSERT_EQ(SetVariable(u"Cfg", {0, 0, 1, 2, 3, 4}), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get8(9), 1);
  // ... so once the variable is gone the slot shows that byte over the build-time default.
  ASSERT_EQ(SetVariable(u"Cfg", {}, 0), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(9), 0x00001201u);
  // The same for a buffer token: Get16 of Blob (offset 1, default 9 9 9 9) copies two bytes.
  ASSERT_EQ(SetVariable(u"Blob", {0, 1, 2, 3, 4}), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get16(12), 0x0201);
  ASSERT_EQ(SetVariable(u"Blob", {}, 0), EFI_SUCCESS);
  const auto* blob = static_cast<const std::uint8_t*>(pcd->GetPtr(12));
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(Bytes(blob, blob + 4), (Bytes{1, 2, 9, 9}));
}

// Two copies of the test space's GUID in the GUID table, the keyed entry naming the second: a
// lookup takes the first copy's index only, so the entry is not found by any keyed member.
TEST_F(PcdTest, OnlyTheFirstCopyOfAGuidNamesItsTokenSpace) {
  pcdgen::Databases databases = pcdgen::Build(WithVpdBase(json{
      {"dxe",
       json::array({
           VariableToken("V", 4, "Cfg", 0, 1),  // vendor GUID: index 0
           {{"name", "K"}, {"space", "Test"}, {"keyed", true}, {"number", 0x100}, {"width", 4}, {"default", 0xCAFE}},
       })}}));
  Bytes& dxe = databases.dxeFull;
  std::uint32_t guids = 0;
  std::memcpy(&guids, dxe.data() + offsetof(PCD_DB_HEADER, GuidListOffset), 4);
  ASSERT_EQ(std::memcmp(dxe.data() + guids + 16, &kSpaceGuid, 16), 0);
  std::memcpy(dxe.data() + guids, &kSpaceGuid, 16);
  ASSERT_EQ(StartWith(InputsOf(databases)), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32Keyed(&kSpaceGuid, 0x100), 0u);
  EXPECT_EQ(pcd->GetSizeKeyed(&kSpaceGuid, 0x100), 0u);
  UINTN token = 0;
  EXPECT_EQ(pcd->GetNextToken(&kSpaceGuid, &token), EFI_NOT_FOUND);
  EFI_PCD_INFO out{};
  EXPECT_EQ(info->GetInfoKeyed(&kSpaceGuid, 0x100, &out), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace zema::testing

namespace zema::testing {
namespace {

// A driver told of the protocols' installation reads a VPD token at once: VpdBase is in
// place before the protocols exist.
UINT32 vpdSeenAtInstall = 0;
VOID EFIAPI ReadVpdOnInstall(EFI_EVENT, VOID* context) {
  auto* bs = static_cast<EFI_BOOT_SERVICES*>(context);
  PCD_SERVICE_PROTOCOL* service = nullptr;
  if (bs->LocateProtocol(&PCD_SERVICE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&service)) == EFI_SUCCESS) {
    vpdSeenAtInstall = service->Get32(7);
  }
}

TEST_F(PcdTest, AnInstallNotificationAlreadyReadsVpdValues) {
  Boot();
  for (std::size_t i = 0; i < vpdArea.size(); i++) {
    vpdArea[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  EFI_BOOT_SERVICES* bs = machine->BootServices();
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadVpdOnInstall, bs, &event), EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&PCD_SERVICE_PROTOCOL_GUID, event, &registration), EFI_SUCCESS);
  StartOk(GetFile());
  EXPECT_EQ(vpdSeenAtInstall, 0xABAAA9A8u);
  bs->CloseEvent(event);
}

}  // namespace
}  // namespace zema::testing
