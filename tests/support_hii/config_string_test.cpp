// Configuration headers, block requests, the browser exchange and package-list registration,
// byte for byte, through the emulated HII platform.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/config_string.h"
#include "support/pool.h"
#include "tests/support_hii/support_fixture.h"
#include "tests/vlan/vlan_constants.h"

namespace {

using namespace zema::testing;

// The header tests, the match cases and the emulated browser's store all use this one GUID.
// kVlanHeader has to spell the same bytes, so changing one means changing the other.
constexpr EFI_GUID kVlanStore = zema::testing::kVlanFormsetGuid;
// The GUID appears as its 16 bytes in memory order, two digits each, and the name as one group of
// four digits per UTF-16 unit: 'V' is 0x56 and gives 0056. PATH stays empty because no handle is
// involved.
const std::u16string kVlanHeader =
    u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061&PATH=";

// The text of a pool string, freed here; "<null>" for none.
std::u16string Take(CHAR16* text) {
  // Failure tests compare against this text, so a null result shows up as an ordinary string
  // mismatch.
  if (text == nullptr) return u"<null>";
  // The copy has to be taken before the pool block is released.
  std::u16string out(text);
  PoolFree(text);
  return out;
}

using ConfigStringTest = SupportHiiTest;

TEST_F(ConfigStringTest, HeaderWithoutHandleIsTheStoreGuidBytesAndNameUnits) {
  const std::u16string header = Take(BuildConfigHeader(&kVlanStore, u"VlanNvData", nullptr));
  EXPECT_EQ(header, kVlanHeader);
  // 5 for "GUID=", 32 digits, 6 for "&NAME=", 10 units of 4 digits and 6 for "&PATH=" make 89; the
  // terminator is not counted.
  EXPECT_EQ(header.size(), 89u);
}

TEST_F(ConfigStringTest, HeaderCarriesTheHandlesDevicePathInLowerCase) {
  // Two nodes: a PCI node of 6 bytes and the end node of 4, each with its length stored low byte
  // first. The header must carry all 10 bytes, end node included, as 20 digits; the bytes 0x0A and
  // 0x1F show that the letters are lower case.
  static const std::uint8_t path[] = {HARDWARE_DEVICE_PATH,           HW_PCI_DP, 6, 0, 0x0A, 0x1F, END_DEVICE_PATH_TYPE,
                                      END_ENTIRE_DEVICE_PATH_SUBTYPE, 4,         0};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(machine.Protocols().Install(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<std::uint8_t*>(path)),
            EFI_SUCCESS);
  EXPECT_EQ(Take(BuildConfigHeader(&kVlanStore, u"A", handle)),
            u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0041&PATH=010106000a1f7fff0400");

  // A handle without a device path gives no header.
  EFI_HANDLE bare = nullptr;
  // The handle is valid because it carries some protocol, just not a device path. This differs
  // from passing no handle at all, which gives a header with an empty PATH.
  ASSERT_EQ(machine.Protocols().Install(&bare, &kVlanStore, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Take(BuildConfigHeader(&kVlanStore, u"A", bare)), u"<null>");
}

// One configuration string and the answer expected for it. The name becomes part of the test's
// name, so it must be unique and made of letters and digits.
struct MatchCase {
  const char* name;
  std::u16string config;
  bool matches;
};

// A match needs the text up to and including "&PATH=" to be identical, digit case included;
// whatever follows is ignored. So OtherPath matches although its path is 0102, while NoPath fails
// for lack of the "&PATH=" part. OtherName differs only in its last digit, 0062 for 0061.
const std::vector<MatchCase> kMatchCases = {
    {"Exact", kVlanHeader + u"&OFFSET=0&WIDTH=4", true},
    {"OtherPath", u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061&PATH=0102",
     true},
    {"UpperCaseGuid", u"GUID=B0F69DD744EFBD43979743E93BCF5FA8&NAME=0056006c0061006e004e00760044006100740061&PATH=",
     false},
    {"NoPath", u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061", false},
    {"OtherName", u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740062&PATH=", false},
    {"ShorterName", u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056&PATH=", false},
    {"OtherGuid", u"GUID=b1f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061&PATH=", false},
    {"NoGuid", u"&NAME=0056006c0061006e004e00760044006100740061&PATH=", false},
    {"Empty", u"", false},
};

class HeaderMatchTest : public SupportHiiTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(HeaderMatchTest, ComparesGuidAndNameOnly) {
  EXPECT_EQ(ConfigHeaderMatches(GetParam().config.c_str(), &kVlanStore, u"VlanNvData"), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(Configs, HeaderMatchTest, ::testing::ValuesIn(kMatchCases),
                         [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigStringTest, BlockRequestAppendsSixteenUpperCaseDigits) {
  // 104 is 0x68, padded with zeros to 16 digits. The offset stays a single 0, and the header text
  // is copied unchanged in front.
  EXPECT_EQ(Take(BuildBlockRequest(PLACEHOLDER_CONFIG_HEADER, 104)),
            std::u16string(PLACEHOLDER_CONFIG_HEADER) + u"&OFFSET=0&WIDTH=0000000000000068");
  // All 16 digits are in use here, so a width cut to 32 bits would show, and the letters come out
  // in upper case, unlike those in the header.
  EXPECT_EQ(Take(BuildBlockRequest(u"H", 0xABCDEF0123456789ULL)), u"H&OFFSET=0&WIDTH=ABCDEF0123456789");
  EXPECT_EQ(Take(BuildStoreRequest(&kVlanStore, u"VlanNvData", nullptr, 104)),
            kVlanHeader + u"&OFFSET=0&WIDTH=0000000000000068");
}

TEST_F(ConfigStringTest, AllocationFailuresGiveNothing) {
  // The count starts anew with each FailNth call, so 1 means the next allocation; it has to be
  // armed again before each attempt.
  machine.Pool().FailNth(1);
  EXPECT_EQ(Take(BuildConfigHeader(&kVlanStore, u"VlanNvData", nullptr)), u"<null>");
  machine.Pool().FailNth(1);
  EXPECT_EQ(Take(BuildBlockRequest(u"H", 1)), u"<null>");
  // The store request's header, then its block request: neither failure leaves the header behind.
  for (std::size_t failing : {1u, 2u}) {
    machine.Pool().FailNth(failing);
    EXPECT_EQ(Take(BuildStoreRequest(&kVlanStore, u"VlanNvData", nullptr, 1)), u"<null>") << "allocation " << failing;
  }
  // ConfigHeaderMatches cannot build its reference: the request is rejected.
  machine.Pool().FailNth(1);
  // The text is the exact header and would match otherwise, so the false can only come from the
  // failed allocation.
  EXPECT_FALSE(ConfigHeaderMatches(kVlanHeader.c_str(), &kVlanStore, u"VlanNvData"));
}

TEST_F(ConfigStringTest, BrowserBlockWriteAndReadBack) {
  // The store starts as zeros and has the size of the block, so the bytes found afterwards must
  // come from the write.
  hii.Browser().OpenStore(kVlanStore, u"VlanNvData", Bytes(6, 0));
  const std::uint8_t written[6] = {0x34, 0x12, 5, 0, 0xFF, 1};
  WriteBrowserBlock(&kVlanStore, u"VlanNvData", sizeof written, written);
  EXPECT_EQ(hii.Browser().StoreValues(kVlanStore, u"VlanNvData"), Bytes(written, written + 6));

  // The store is opened again with other values, so the read cannot pass on what the write above
  // left behind.
  hii.Browser().OpenStore(kVlanStore, u"VlanNvData", Bytes{9, 8, 7, 6, 5, 4});
  std::uint8_t block[6] = {};
  ReadBrowserBlock(&kVlanStore, u"VlanNvData", sizeof block, block);
  EXPECT_EQ(Bytes(block, block + 6), (Bytes{9, 8, 7, 6, 5, 4}));
  EXPECT_NE(FormBrowserApi, nullptr);  // located once and kept
}

TEST_F(ConfigStringTest, BrowserWithoutTheStoreLeavesTheBlock) {
  // Distinct non-zero values make any stray write to the block visible.
  std::uint8_t block[4] = {1, 2, 3, 4};
  ReadBrowserBlock(&kVlanStore, u"VlanNvData", sizeof block, block);
  EXPECT_EQ(Bytes(block, block + 4), (Bytes{1, 2, 3, 4}));
  // A store smaller than the block: the browser's bytes come in, the rest stays.
  hii.Browser().OpenStore(kVlanStore, u"VlanNvData", Bytes{7, 7});
  // Two bytes arrive for a block of four: 7, 7 replace 1, 2, while 3, 4 stay as they were.
  ReadBrowserBlock(&kVlanStore, u"VlanNvData", sizeof block, block);
  EXPECT_EQ(Bytes(block, block + 4), (Bytes{7, 7, 3, 4}));
}

// A browser that answers the size probe with success, and a router that keeps what it gets.
std::u16string RoutedResponse;
// It sets neither the size nor the buffer. A browser with results would answer the probe with
// EFI_BUFFER_TOO_SMALL and the size it needs, so success at this point means there is nothing to
// fetch.
EFI_STATUS EFIAPI ProbeSucceeds(CONST EFI_FORM_BROWSER2_PROTOCOL*, UINTN*, EFI_STRING, BOOLEAN, CONST EFI_GUID*,
                                CONST CHAR16*) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI KeepResponse(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL*, CONST CHAR16* ConfigResp, UINT8*, UINTN*,
                               EFI_STRING* Progress) {
  // The assignment copies up to the terminator, so the caller must have ended the text properly,
  // and the copy outlives the caller's buffer.
  RoutedResponse = ConfigResp;
  *Progress = nullptr;
  // The block is never written and the call fails, so a caller's block keeps its bytes.
  return EFI_INVALID_PARAMETER;
}

// Reads a two-byte block through a browser answering with `callback` and a router that keeps
// the response it is handed; the block as it is afterwards.
Bytes ReadThroughKeepingRouter(zema::HiiPlatform& hii, decltype(EFI_FORM_BROWSER2_PROTOCOL::BrowserCallback) callback,
                               Bytes block) {
  EFI_FORM_BROWSER2_PROTOCOL browser = {.SendForm = nullptr, .BrowserCallback = callback};
  // A copy of the emulated router's table with one entry replaced; the emulator's own table stays
  // intact.
  EFI_HII_CONFIG_ROUTING_PROTOCOL router = *hii.Routing().Protocol();
  router.ConfigToBlock = KeepResponse;
  FormBrowserApi = &browser;
  ConfigRoutingApi = &router;
  RoutedResponse.clear();
  ReadBrowserBlock(&kVlanStore, u"VlanNvData", block.size(), block.data());
  // Both tables are locals of this function, so the globals must stop pointing at them before it
  // returns. A null browser pointer makes the next exchange look the protocol up again.
  FormBrowserApi = nullptr;
  ConfigRoutingApi = hii.Routing().Protocol();
  return block;
}

TEST_F(ConfigStringTest, EmptyBrowserResultsReachTheRouterAsThePlaceholderAlone) {
  // The router writes nothing, so 5, 6 must come back. The response still carries the "&" that
  // joins header and results, with nothing behind it.
  EXPECT_EQ(ReadThroughKeepingRouter(hii, ProbeSucceeds, Bytes{5, 6}), (Bytes{5, 6}));
  EXPECT_EQ(RoutedResponse, std::u16string(PLACEHOLDER_CONFIG_HEADER) + u"&");
}

// A core whose failed lookup leaves a pointer behind: the exchange must not call through it.
int DecoyCalls = 0;
// It would report success if called, so only the counter reveals a call made through the leftover
// pointer.
EFI_STATUS EFIAPI DecoyCallback(CONST EFI_FORM_BROWSER2_PROTOCOL*, UINTN*, EFI_STRING, BOOLEAN, CONST EFI_GUID*,
                                CONST CHAR16*) {
  DecoyCalls++;
  return EFI_SUCCESS;
}
const EFI_FORM_BROWSER2_PROTOCOL kDecoyBrowser = {.SendForm = nullptr, .BrowserCallback = DecoyCallback};
// The interface pointer is set although the status is an error, so testing the pointer alone would
// take the lookup for a success.
EFI_STATUS EFIAPI LocateFailsLeavingAPointer(CONST EFI_GUID*, VOID*, VOID** Interface) {
  *Interface = const_cast<EFI_FORM_BROWSER2_PROTOCOL*>(&kDecoyBrowser);
  return EFI_NOT_FOUND;
}

TEST_F(ConfigStringTest, FailedBrowserLookupExchangesNothing) {
  // Only the lookup is replaced, in a copy of the table; the remaining services still work as the
  // platform provides them.
  EFI_BOOT_SERVICES services = *machine.BootServices();
  services.LocateProtocol = LocateFailsLeavingAPointer;
  ModuleBootServices = &services;
  DecoyCalls = 0;
  std::uint8_t block[2] = {5, 6};
  ReadBrowserBlock(&kVlanStore, u"VlanNvData", sizeof block, block);
  // The leftover pointer must not stay in the global, or the write below would skip its own lookup
  // and call the decoy.
  EXPECT_EQ(FormBrowserApi, nullptr);
  WriteBrowserBlock(&kVlanStore, u"VlanNvData", sizeof block, block);
  EXPECT_EQ(FormBrowserApi, nullptr);
  EXPECT_EQ(DecoyCalls, 0);
  EXPECT_EQ(Bytes(block, block + 2), (Bytes{5, 6}));
  // The services table is a local, so the platform's own table goes back before the test ends.
  ModuleBootServices = machine.BootServices();
}

// A browser whose results fill exactly the size it reports, without a terminator.
const std::u16string kUnterminatedResults = u"OFFSET=0&WIDTH=2&VALUE=0201";
EFI_STATUS EFIAPI ResultsWithoutTerminator(CONST EFI_FORM_BROWSER2_PROTOCOL*, UINTN* Size, EFI_STRING Results, BOOLEAN,
                                           CONST EFI_GUID*, CONST CHAR16*) {
  // The text has 27 units, so 54 bytes are reported, with no room counted for a terminator.
  const UINTN needed = kUnterminatedResults.size() * sizeof(CHAR16);
  // The size probe ends here; the second call, with a large enough buffer, gets the text.
  if (*Size < needed) {
    *Size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Results, kUnterminatedResults.data(), needed);
  *Size = needed;
  return EFI_SUCCESS;
}

TEST_F(ConfigStringTest, UnterminatedBrowserResultsAreReadOnlyAsFarAsReported) {
  // The two zero bytes only give the request its size. What counts is the kept response: it must
  // end right after the 27 units, so the reader has to supply the terminator itself.
  ReadThroughKeepingRouter(hii, ResultsWithoutTerminator, Bytes(2));
  EXPECT_EQ(RoutedResponse, std::u16string(PLACEHOLDER_CONFIG_HEADER) + u"&" + kUnterminatedResults);
}

// Packages as a module stores them: a 32-bit length that counts itself, then the package.
// The area starts at an odd address so that the lengths are read unaligned.
struct StoredPackages {
  // With byte members only there is no padding, so `bytes` begins one byte after the start of the
  // object.
  std::uint8_t pad = 0;
  std::uint8_t bytes[128] = {};
};

TEST_F(ConfigStringTest, RegisterPackageListBuildsTheListByteForByte) {
  const Bytes forms = Package(EFI_HII_PACKAGE_FORMS, Bytes{0x0E, 0x02});
  const Bytes strings = StringPackage("en-US", {u"A"});
  StoredPackages stored;
  std::size_t at = 0;
  std::uint8_t* first = stored.bytes;
  for (const Bytes* package : {&forms, &strings}) {
    // The prefix counts its own 4 bytes. The forms package has a 4-byte header and 2 bytes of
    // content, so its stored length is 10 and the string package's entry starts at offset 10.
    const auto length = static_cast<std::uint32_t>(package->size() + 4);
    // Copied bytewise because the target may not be aligned for a 32-bit store.
    std::memcpy(stored.bytes + at, &length, 4);
    std::memcpy(stored.bytes + at + 4, package->data(), package->size());
    at += length;
  }
  ASSERT_LE(at, sizeof stored.bytes);
  std::uint8_t* second = stored.bytes + forms.size() + 4;

  // An arbitrary non-null value; the test only compares it with the handle recorded in the list.
  EFI_HANDLE driver = reinterpret_cast<EFI_HANDLE>(0x77);
  // The packages are variable arguments, and the final nullptr ends them.
  EFI_HII_HANDLE handle = RegisterPackageList(&kVlanStore, driver, first, second, nullptr);
  ASSERT_NE(handle, nullptr);
  const zema::HiiPackageList* list = hii.Database().Find(handle);
  ASSERT_NE(list, nullptr);
  // The expected list holds the bare packages, so the 4-byte length prefixes must be gone.
  EXPECT_EQ(zema::SerializePackageList(*list), PackageList(kVlanStore, {forms, strings}));
  EXPECT_EQ(list->driver, driver);
}

TEST_F(ConfigStringTest, RegisterPackageListWithNothingRegistersNothing) {
  EXPECT_EQ(RegisterPackageList(&kVlanStore, nullptr, nullptr), nullptr);
  // A stored length of 4 counts nothing but itself, so this entry holds no package.
  static const std::uint8_t empty[4] = {4, 0, 0, 0};
  EXPECT_EQ(RegisterPackageList(&kVlanStore, nullptr, empty, nullptr), nullptr);
  // Neither attempt may reach the database, not even with an empty list.
  EXPECT_EQ(machine.CallCount("NewPackageList"), 0u);
  EXPECT_TRUE(hii.Database().Handles().empty());
}

}  // namespace
