// The emulated configuration router and the browser's uncommitted values: byte-exact strings,
// progress where the standard puts it, and malformed configurations refused.
#include <gtest/gtest.h>

#include <array>

#include "tests/hii/hii_fixture.h"

namespace {

using namespace zema::testing;

// 57 characters: 32 digits of GUID, a name of one four-digit character and a path of two bytes.
// The progress values below are counted from its size, that is from the '&' of the first OFFSET.
const std::u16string kHeader = u"GUID=00112233445566778899aabbccddeeff&NAME=0041&PATH=0102";

class ConfigRoutingTest : public HiiTest {
 protected:
  // BlockToConfig through the protocol; the result is freed here.
  EFI_STATUS ToConfig(const std::u16string& request, const Bytes& block, std::u16string* config,
                      std::size_t* progressAt) {
    // Both start as null so that a result handed back can be told from none. On a refused request
    // config is left as the caller had it, which is how the bad-request test sees that no string
    // was made.
    EFI_STRING result = nullptr;
    EFI_STRING progress = nullptr;
    const EFI_STATUS status =
        routing()->BlockToConfig(routing(), request.c_str(), block.data(), block.size(), &result, &progress);
    *progressAt = static_cast<std::size_t>(progress - request.c_str());
    if (result != nullptr) {
      *config = result;
      // The string belongs to the caller once BlockToConfig returns, so it is copied first and
      // then freed here.
      bs()->FreePool(result);
    }
    return status;
  }

  // On entry size is the room in the block, on return the size the router reports. The block is
  // passed as raw data and is not resized, so the caller has to make it as large as the size it
  // passes.
  EFI_STATUS ToBlock(const std::u16string& response, Bytes* block, UINTN* size, std::size_t* progressAt) {
    EFI_STRING progress = nullptr;
    const EFI_STATUS status = routing()->ConfigToBlock(routing(), response.c_str(), block->data(), size, &progress);
    *progressAt = static_cast<std::size_t>(progress - response.c_str());
    return status;
  }
};

TEST_F(ConfigRoutingTest, BlockToConfigGivesEachValueLastByteFirst) {
  const Bytes block = {0x01, 0x02, 0x03, 0x04, 0xAB, 0xCD};
  // The offset is written once as 0 and once as 0004: the answer has to repeat each number as it
  // was spelled, and only VALUE is added. Bytes AB CD at offset 4 become cdab.
  const std::u16string request = kHeader + u"&OFFSET=0&WIDTH=4&OFFSET=0004&WIDTH=2";
  std::u16string config;
  std::size_t progress = 0;
  ASSERT_EQ(ToConfig(request, block, &config, &progress), EFI_SUCCESS);
  EXPECT_EQ(config, kHeader + u"&OFFSET=0&WIDTH=4&VALUE=04030201&OFFSET=0004&WIDTH=2&VALUE=cdab");
  EXPECT_EQ(progress, request.size());  // at the terminator
}

struct RequestCase {
  const char* name;
  std::u16string request;
  EFI_STATUS status;
  // Points to the '&' that starts the faulty element, or to 0 when the header itself is wrong.
  std::size_t progress;  // index into request
};

// The 17 is the length of "&OFFSET=0&WIDTH=1", the good element ahead of the faulty one. All
// requests run against a block of 4 bytes, so offset 3 with width 2 ends at 5 and is too far. The
// offset of sixteen f digits is there for the sum: adding width 2 in 64 bits wraps to 1, which
// would look as if it fitted. Seventeen digits do not fit 64 bits at all.
const std::vector<RequestCase> kBadRequests = {
    {"NoHeader", u"&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 0},
    {"GuidTooShort", u"GUID=0011&NAME=0041&PATH=00&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 0},
    {"OddPath", kHeader + u"3&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 0},
    {"WidthMissing", kHeader + u"&OFFSET=0&WIDTH=1&OFFSET=1", EFI_INVALID_PARAMETER, kHeader.size() + 17},
    {"NotANumber", kHeader + u"&OFFSET=zz&WIDTH=1", EFI_INVALID_PARAMETER, kHeader.size()},
    {"PastTheBlock", kHeader + u"&OFFSET=0&WIDTH=1&OFFSET=3&WIDTH=2", EFI_DEVICE_ERROR, kHeader.size() + 17},
    {"OffsetBeyondBlock", kHeader + u"&OFFSET=ffffffffffffffff&WIDTH=2", EFI_DEVICE_ERROR, kHeader.size()},
    {"WidthZero", kHeader + u"&OFFSET=0&WIDTH=0", EFI_INVALID_PARAMETER, kHeader.size()},
    {"NumberTooLong", kHeader + u"&OFFSET=10000000000000000&WIDTH=1", EFI_INVALID_PARAMETER, kHeader.size()},
};

class BadRequestTest : public ConfigRoutingTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(BadRequestTest, FailsWithProgressAtTheFault) {
  const Bytes block(4, 0x5A);
  std::u16string config;
  std::size_t progress = 0;
  EXPECT_EQ(ToConfig(GetParam().request, block, &config, &progress), GetParam().status);
  EXPECT_EQ(progress, GetParam().progress);
  // A good element before the fault must not lead to a partial answer.
  EXPECT_TRUE(config.empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, BadRequestTest, ::testing::ValuesIn(kBadRequests),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ConfigRoutingTest, ConfigToBlockWritesEachElementAndReportsTheSize) {
  // The filler differs from every expected byte, so a byte the router did not write would show.
  Bytes block(6, 0xEE);
  UINTN size = block.size();
  std::size_t progress = 0;
  // The last value has one digit for a width of 2. It is the number 0x000F, so the low byte 0F
  // goes to offset 4 and 00 to offset 5.
  const std::u16string response = kHeader + u"&OFFSET=0&WIDTH=4&VALUE=04030201&OFFSET=4&WIDTH=2&VALUE=F";
  ASSERT_EQ(ToBlock(response, &block, &size, &progress), EFI_SUCCESS);
  EXPECT_EQ(block, (Bytes{0x01, 0x02, 0x03, 0x04, 0x0F, 0x00}));  // a short value is zero-extended
  // The end of the furthest element: offset 4 plus width 2.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(progress, response.size());
}

TEST_F(ConfigRoutingTest, ConfigToBlockWritesWhatFitsAndAsksForTheRest) {
  Bytes block(2, 0xEE);
  UINTN size = block.size();
  std::size_t progress = 0;
  ASSERT_EQ(ToBlock(kHeader + u"&OFFSET=0&WIDTH=1&VALUE=11&OFFSET=8&WIDTH=2&VALUE=2222", &block, &size, &progress),
            EFI_BUFFER_TOO_SMALL);
  // The room needed for the whole response, offset 8 plus width 2, and not just the part that is
  // missing.
  EXPECT_EQ(size, 10u);
  // The first element fits and is written although the call as a whole fails; the second byte
  // keeps its filler.
  EXPECT_EQ(block, (Bytes{0x11, 0xEE}));
}

TEST_F(ConfigRoutingTest, ConfigToBlockRefusesMalformedElements) {
  // Each entry pairs a response with the progress expected for it. A fault anywhere in an element
  // points back to that element's start. The 26 is the length of "&OFFSET=0&WIDTH=1&VALUE=01":
  // that element is complete, so progress stands at the "&NAME" after it.
  const std::vector<std::pair<std::u16string, std::size_t>> cases = {
      {u"GUID=&NAME=&PATH=&OFFSET=0&WIDTH=1&VALUE=1", 0},
      {kHeader + u"&OFFSET=0&WIDTH=1&VALUE=123", kHeader.size()},  // three digits for one byte
      {kHeader + u"&OFFSET=0&WIDTH=1", kHeader.size()},
      {kHeader + u"&OFFSET=0&WIDTH=1&VALUE=", kHeader.size()},
      {kHeader + u"&OFFSET=0&WIDTH=0&VALUE=1", kHeader.size()},
      {kHeader + u"&OFFSET=0&WIDTH=1&VALUE=1x", kHeader.size()},
      {kHeader + u"&OFFSET=0&WIDTH=1&VALUE=01&NAME=0041", kHeader.size() + 26},
      {kHeader + u"&OFFSET=ffffffffffffffff&WIDTH=2&VALUE=1", kHeader.size()},
  };
  for (const auto& [response, at] : cases) {
    // A fresh block and size for each case, since a call may change both before it fails.
    Bytes block(4, 0xEE);
    UINTN size = block.size();
    std::size_t progress = 0;
    EXPECT_EQ(ToBlock(response, &block, &size, &progress), EFI_INVALID_PARAMETER)
        << std::string(response.begin(), response.end());
    EXPECT_EQ(progress, at) << std::string(response.begin(), response.end());
  }
}

TEST_F(ConfigRoutingTest, BlockSurvivesTheRoundTrip) {
  Bytes block(104);
  // 37 is odd, so the 104 values are all different modulo 256, and a swapped or shifted byte
  // cannot go unnoticed.
  for (std::size_t i = 0; i < block.size(); i++) block[i] = static_cast<std::uint8_t>(i * 37 + 5);
  std::u16string config;
  std::size_t progress = 0;
  // The width is hexadecimal with leading zeros: 0x68 is 104, the whole block in one element.
  ASSERT_EQ(ToConfig(kHeader + u"&OFFSET=0&WIDTH=0000000000000068", block, &config, &progress), EFI_SUCCESS);
  Bytes back(104, 0);
  UINTN size = back.size();
  ASSERT_EQ(ToBlock(config, &back, &size, &progress), EFI_SUCCESS);
  EXPECT_EQ(back, block);
}

// ---- The browser's uncommitted values ------------------------------------------------------

constexpr EFI_GUID kStoreGuid =
    EFI_GUID_INIT(0xD79DF6B0, 0xEF44, 0x43BD, 0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8);

class BrowserValuesTest : public HiiTest {
 protected:
  EFI_FORM_BROWSER2_PROTOCOL* browser() { return hii.Browser().Protocol(); }
};

TEST_F(BrowserValuesTest, RetrieveProbesThenAnswersTheWholeStore) {
  hii.Browser().OpenStore(kStoreGuid, u"Store", Bytes{0x10, 0x20, 0x30});
  UINTN size = 0;
  // With a size of 0 there is no room to write, so the probe needs a valid pointer but no real
  // buffer.
  CHAR16 scratch[1];
  ASSERT_EQ(browser()->BrowserCallback(browser(), &size, scratch, TRUE, &kStoreGuid, u"Store"), EFI_BUFFER_TOO_SMALL);
  // The size is in bytes and a CHAR16 takes two, hence the division. Comparing through c_str()
  // below stops at the first NUL, so a terminator counted in the size does not disturb it.
  std::u16string text(size / 2, u'\0');
  ASSERT_EQ(browser()->BrowserCallback(browser(), &size, text.data(), TRUE, &kStoreGuid, u"Store"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text.c_str()), u"OFFSET=0&WIDTH=3&VALUE=302010");
  EXPECT_EQ(size, text.size() * 2);
}

TEST_F(BrowserValuesTest, SetChangesTheNamedBytesOnly) {
  hii.Browser().OpenStore(kStoreGuid, u"Store", Bytes{1, 2, 3, 4});
  UINTN size = 0;
  // The value is a number with its last byte first: aa goes to offset 1 and bb to offset 2, while
  // offsets 0 and 3 keep 1 and 4.
  std::u16string results = u"OFFSET=1&WIDTH=2&VALUE=bbaa";
  ASSERT_EQ(browser()->BrowserCallback(browser(), &size, results.data(), FALSE, &kStoreGuid, u"Store"), EFI_SUCCESS);
  EXPECT_EQ(hii.Browser().StoreValues(kStoreGuid, u"Store"), (Bytes{1, 0xAA, 0xBB, 4}));

  // Values beyond the store, or malformed ones, change nothing.
  for (std::u16string bad : {std::u16string(u"OFFSET=3&WIDTH=2&VALUE=ffff"), std::u16string(u"OFFSET=0&VALUE=1")}) {
    // The first string would write offsets 3 and 4 of a 4-byte store, the second has no WIDTH.
    // Offset 3 would fit by itself, but it must not be written either.
    EXPECT_EQ(browser()->BrowserCallback(browser(), &size, bad.data(), FALSE, &kStoreGuid, u"Store"),
              EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(hii.Browser().StoreValues(kStoreGuid, u"Store"), (Bytes{1, 0xAA, 0xBB, 4}));
}

TEST_F(BrowserValuesTest, UnknownStoreIsNotFound) {
  UINTN size = 0;
  CHAR16 scratch[1];
  EXPECT_EQ(browser()->BrowserCallback(browser(), &size, scratch, TRUE, &kStoreGuid, u"Store"), EFI_NOT_FOUND);
  // From here on a store with this GUID is open, so the next lookup can fail only because of the
  // name.
  hii.Browser().OpenStore(kStoreGuid, u"Store", Bytes{1});
  EXPECT_EQ(browser()->BrowserCallback(browser(), &size, scratch, TRUE, &kStoreGuid, u"Other"), EFI_NOT_FOUND);
  // Without a name the only open store is meant.
  EXPECT_EQ(browser()->BrowserCallback(browser(), &size, scratch, TRUE, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
}

}  // namespace
