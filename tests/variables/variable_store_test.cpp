// The variable services in memory: statuses of every call, bounds on names and sizes, the walk,
// storage figures, locks, fault injection and the emulated reboot.
#include "emulator/core/variable_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/guarded_page.h"
#include "tests/variables/variable_test_util.h"

namespace zema::test {
namespace {

constexpr std::uint64_t kMax = VariableStore::kMaxVariableSize;
constexpr std::uint64_t kSettingNameBytes = sizeof(u"Setting");  // 8 units with the terminator

// One SetVariable call; the flags stand for the null pointers a caller may pass.
struct SetCall {
  std::u16string name = u"Setting";
  EFI_GUID guid = kVendor;
  UINT32 attributes = NV | BS;
  Bytes data;
  std::optional<UINTN> size;  // when the size passed is not data.size()
  bool nullName = false;
  bool nullGuid = false;
  bool nullData = false;
};

EFI_STATUS Apply(VariableStore& store, const SetCall& call) {
  return store.SetVariable(call.nullName ? nullptr : call.name.c_str(), call.nullGuid ? nullptr : &call.guid,
                           call.attributes, call.size.value_or(call.data.size()),
                           call.nullData ? nullptr : call.data.data());
}

struct SetCase {
  const char* label;
  std::vector<SetCall> before;  // each must succeed
  SetCall call;
  EFI_STATUS status;
  std::optional<Stored> after;  // u"Setting" in kVendor after the call
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.label; }

Bytes Filled(std::uint64_t size, std::uint8_t value = 0x5A) { return Bytes(size, value); }

const SetCase kSetCases[] = {
    {"CreateNonVolatile", {}, {.attributes = NV | BS, .data = {1, 2, 3}}, EFI_SUCCESS, Stored{NV | BS, {1, 2, 3}}},
    {"CreateVolatileRuntime", {}, {.attributes = BS | RT, .data = {4}}, EFI_SUCCESS, Stored{BS | RT, {4}}},
    {"RuntimeWithoutBootService", {}, {.attributes = RT, .data = {1}}, EFI_INVALID_PARAMETER, std::nullopt},
    {"NonVolatileRuntimeWithoutBootService",
     {},
     {.attributes = NV | RT, .data = {1}},
     EFI_INVALID_PARAMETER,
     std::nullopt},
    {"NoAccessAttribute", {}, {.attributes = NV, .data = {1}}, EFI_INVALID_PARAMETER, std::nullopt},
    {"AppendWithoutAccess", {}, {.attributes = AW, .data = {1}}, EFI_INVALID_PARAMETER, std::nullopt},
    {"UnknownAttributeBit", {}, {.attributes = NV | BS | 0x80, .data = {1}}, EFI_INVALID_PARAMETER, std::nullopt},
    {"AuthenticatedWrite",
     {},
     {.attributes = NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, .data = {1}},
     EFI_UNSUPPORTED,
     std::nullopt},
    {"TimeBasedAuthenticatedWrite",
     {},
     {.attributes = NV | BS | RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, .data = {1}},
     EFI_UNSUPPORTED,
     std::nullopt},
    {"HardwareErrorRecord",
     {},
     {.attributes = NV | BS | RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, .data = {1}},
     EFI_UNSUPPORTED,
     std::nullopt},
    {"RewriteReplacesWholeValue", {{.data = {1, 2, 3, 4}}}, {.data = {9}}, EFI_SUCCESS, Stored{NV | BS, {9}}},
    {"RewriteWithOtherAttributes",
     {{.data = {1}}},
     {.attributes = BS, .data = {2}},
     EFI_INVALID_PARAMETER,
     Stored{NV | BS, {1}}},
    {"AppendToExisting",
     {{.data = {1, 2}}},
     {.attributes = NV | BS | AW, .data = {3}},
     EFI_SUCCESS,
     Stored{NV | BS, {1, 2, 3}}},
    {"AppendCreates", {}, {.attributes = NV | BS | AW, .data = {7}}, EFI_SUCCESS, Stored{NV | BS, {7}}},
    {"AppendNothingToExisting", {{.data = {1}}}, {.attributes = NV | BS | AW}, EFI_SUCCESS, Stored{NV | BS, {1}}},
    {"AppendNothingToMissing", {}, {.attributes = NV | BS | AW}, EFI_SUCCESS, std::nullopt},
    {"AppendWithOtherAttributes",
     {{.data = {1}}},
     {.attributes = BS | AW, .data = {2}},
     EFI_INVALID_PARAMETER,
     Stored{NV | BS, {1}}},
    {"DeleteWithAttributesZero",
     {{.attributes = NV | BS | RT, .data = {1}}},
     {.attributes = 0},
     EFI_SUCCESS,
     std::nullopt},
    {"DeleteWithAttributesZeroIgnoresData",
     {{.data = {1}}},
     {.attributes = 0, .data = {5, 6}},
     EFI_SUCCESS,
     std::nullopt},
    {"DeleteWithSizeZero", {{.data = {1}}}, {.attributes = NV | BS}, EFI_SUCCESS, std::nullopt},
    {"DeleteWithSizeZeroOtherAttributes",
     {{.data = {1}}},
     {.attributes = BS},
     EFI_INVALID_PARAMETER,
     Stored{NV | BS, {1}}},
    {"DeleteMissingWithAttributesZero", {}, {.attributes = 0}, EFI_NOT_FOUND, std::nullopt},
    {"DeleteMissingWithSizeZero", {}, {.attributes = NV | BS}, EFI_NOT_FOUND, std::nullopt},
    {"OtherGuidIsOtherVariable",
     {{.guid = kOther, .data = {1}}},
     {.attributes = BS, .data = {2}},
     EFI_SUCCESS,
     Stored{BS, {2}}},
    {"NullData", {}, {.size = 4, .nullData = true}, EFI_INVALID_PARAMETER, std::nullopt},
    {"NullName", {}, {.data = {1}, .nullName = true}, EFI_INVALID_PARAMETER, std::nullopt},
    {"NullGuid", {}, {.data = {1}, .nullGuid = true}, EFI_INVALID_PARAMETER, std::nullopt},
    {"EmptyName", {}, {.name = u"", .data = {1}}, EFI_INVALID_PARAMETER, std::nullopt},
    {"LargestThatFits",
     {},
     {.data = Filled(kMax - kSettingNameBytes)},
     EFI_SUCCESS,
     Stored{NV | BS, Filled(kMax - kSettingNameBytes)}},
    {"OneByteTooLarge", {}, {.data = Filled(kMax - kSettingNameBytes + 1)}, EFI_OUT_OF_RESOURCES, std::nullopt},
    {"AppendPastLimit",
     {{.data = Filled(kMax - kSettingNameBytes)}},
     {.attributes = NV | BS | AW, .data = {1}},
     EFI_OUT_OF_RESOURCES,
     Stored{NV | BS, Filled(kMax - kSettingNameBytes)}},
    // Name bytes plus data bytes wrap to 0 and to 15 in 64 bits; the data is never read.
    {"SizeWrapsToZero",
     {},
     {.data = {1}, .size = std::numeric_limits<UINTN>::max() - kSettingNameBytes + 1},
     EFI_OUT_OF_RESOURCES,
     std::nullopt},
    {"SizeAtTop", {}, {.data = {1}, .size = std::numeric_limits<UINTN>::max()}, EFI_OUT_OF_RESOURCES, std::nullopt},
    {"AppendSizeWraps",
     {{.data = {1, 2}}},
     {.attributes = NV | BS | AW, .data = {3}, .size = std::numeric_limits<UINTN>::max() - kSettingNameBytes - 1},
     EFI_OUT_OF_RESOURCES,
     Stored{NV | BS, {1, 2}}},
};

class SetVariableTest : public testing::TestWithParam<SetCase> {};

TEST_P(SetVariableTest, StatusAndResultingValue) {
  const SetCase& c = GetParam();
  VariableStore store;
  for (const SetCall& call : c.before) ASSERT_EQ(Apply(store, call), EFI_SUCCESS);
  EXPECT_EQ(Apply(store, c.call), c.status);
  EXPECT_EQ(Read(store, u"Setting", kVendor), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetVariableTest, testing::ValuesIn(kSetCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Names placed at the very end of a readable page: a read past the bound faults.
class NameBoundTest : public testing::Test {
 protected:
  CHAR16* Place(std::u16string units) { return page_.PlaceAtEnd(std::span<const CHAR16>(units)); }
  GuardedPage page_;
  VariableStore store_;
};

TEST_F(NameBoundTest, UnterminatedNameRefusedWithoutReadingPastBound) {
  const CHAR16* name = Place(std::u16string(VariableStore::kMaxNameLength + 1, u'A'));
  UINT8 byte = 1;
  UINTN size = 1;
  EXPECT_EQ(store_.SetVariable(name, &kVendor, NV | BS, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store_.GetVariable(name, &kVendor, nullptr, &size, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store_.Count(), 0u);
}

TEST_F(NameBoundTest, LongestNameAcceptedOneLongerRefused) {
  std::u16string longest(VariableStore::kMaxNameLength, u'L');
  const CHAR16* name = Place(longest + u'\0');
  ASSERT_EQ(Write(store_, longest, kVendor, BS, {1}), EFI_SUCCESS);
  EXPECT_EQ(Read(store_, longest, kVendor), (Stored{BS, {1}}));
  UINT8 byte = 0;
  UINTN size = 1;
  EXPECT_EQ(store_.GetVariable(name, &kVendor, nullptr, &size, &byte), EFI_SUCCESS);

  std::u16string tooLong(VariableStore::kMaxNameLength + 1, u'L');
  EXPECT_EQ(Write(store_, tooLong, kVendor, BS, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store_.Count(), 1u);
}

TEST_F(NameBoundTest, WalkReadsPreviousNameOnlyWithinGivenSize) {
  ASSERT_EQ(Write(store_, u"ABCD", kVendor, BS, {1}), EFI_SUCCESS);
  EFI_GUID guid = kVendor;
  // Unterminated within the size given, and nothing readable after it.
  CHAR16* name = Place(u"ABCD");
  UINTN size = 8;
  EXPECT_EQ(store_.GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  // A size far beyond the page still stops at the name bound.
  name = Place(std::u16string(VariableStore::kMaxNameLength + 1, u'A'));
  size = 1 << 20;
  EXPECT_EQ(store_.GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
}

// GetVariable against one stored variable of five bytes.
struct GetCase {
  const char* label;
  std::u16string name = u"Setting";
  EFI_GUID guid = kVendor;
  UINTN size = 0;
  bool nullName = false, nullGuid = false, nullSize = false, nullData = false, nullAttributes = false;
  EFI_STATUS status;
  UINTN sizeAfter = 0;  // checked when the size pointer is given
};

void PrintTo(const GetCase& c, std::ostream* os) { *os << c.label; }

const GetCase kGetCases[] = {
    {.label = "ProbeWithZero", .size = 0, .nullData = true, .status = EFI_BUFFER_TOO_SMALL, .sizeAfter = 5},
    {.label = "ProbeWithZeroAndBuffer", .size = 0, .status = EFI_BUFFER_TOO_SMALL, .sizeAfter = 5},
    {.label = "OneShort", .size = 4, .status = EFI_BUFFER_TOO_SMALL, .sizeAfter = 5},
    {.label = "Exact", .size = 5, .status = EFI_SUCCESS, .sizeAfter = 5},
    {.label = "Larger", .size = 12, .status = EFI_SUCCESS, .sizeAfter = 5},
    {.label = "NoAttributesWanted", .size = 5, .nullAttributes = true, .status = EFI_SUCCESS, .sizeAfter = 5},
    {.label = "MissingName", .name = u"Settings", .size = 5, .status = EFI_NOT_FOUND, .sizeAfter = 5},
    {.label = "OtherGuid", .guid = kOther, .size = 5, .status = EFI_NOT_FOUND, .sizeAfter = 5},
    {.label = "EmptyName", .name = u"", .size = 5, .status = EFI_NOT_FOUND, .sizeAfter = 5},
    {.label = "NullName", .size = 5, .nullName = true, .status = EFI_INVALID_PARAMETER, .sizeAfter = 5},
    {.label = "NullGuid", .size = 5, .nullGuid = true, .status = EFI_INVALID_PARAMETER, .sizeAfter = 5},
    {.label = "NullSize", .nullSize = true, .status = EFI_INVALID_PARAMETER},
    {.label = "NullDataWithSize", .size = 5, .nullData = true, .status = EFI_INVALID_PARAMETER, .sizeAfter = 5},
};

class GetVariableTest : public testing::TestWithParam<GetCase> {};

TEST_P(GetVariableTest, StatusSizeAttributesAndData) {
  const GetCase& c = GetParam();
  const Bytes value = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  VariableStore store;
  ASSERT_EQ(Write(store, u"Setting", kVendor, NV | BS | RT, value), EFI_SUCCESS);

  Bytes buffer(16, 0xEE);
  UINTN size = c.size;
  UINT32 attributes = 0xFFFFFFFF;
  EFI_STATUS status = store.GetVariable(c.nullName ? nullptr : c.name.c_str(), c.nullGuid ? nullptr : &c.guid,
                                        c.nullAttributes ? nullptr : &attributes, c.nullSize ? nullptr : &size,
                                        c.nullData ? nullptr : buffer.data());
  EXPECT_EQ(status, c.status);
  if (!c.nullSize) EXPECT_EQ(size, c.sizeAfter);
  bool found = status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL;
  EXPECT_EQ(attributes, found && !c.nullAttributes ? NV | BS | RT : 0xFFFFFFFF);
  // Data lands only on success, and never past the variable's size.
  Bytes expected(16, 0xEE);
  if (status == EFI_SUCCESS) std::copy(value.begin(), value.end(), expected.begin());
  EXPECT_EQ(buffer, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, GetVariableTest, testing::ValuesIn(kGetCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(GetNextVariableNameTest, WalkIsInsertionOrderAndRewritesKeepTheirPlace) {
  VariableStore store;
  EXPECT_TRUE(Walk(store).empty());
  ASSERT_EQ(Write(store, u"Alpha", kVendor, NV | BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(Write(store, u"Beta", kVendor, BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(Write(store, u"Alpha", kOther, BS | RT, {1}), EFI_SUCCESS);
  ASSERT_EQ(Write(store, u"Gamma", kVendor, NV | BS | RT, {1}), EFI_SUCCESS);
  ASSERT_EQ(Write(store, u"Beta", kVendor, 0, {}), EFI_SUCCESS);
  ASSERT_EQ(Write(store, u"Beta", kVendor, BS, {2}), EFI_SUCCESS);
  ASSERT_EQ(Write(store, u"Alpha", kVendor, NV | BS, {3, 4}), EFI_SUCCESS);
  ASSERT_EQ(Write(store, u"Gamma", kVendor, NV | BS | RT | AW, {5}), EFI_SUCCESS);
  EXPECT_THAT(Walk(store), testing::ElementsAre(IsVariable(u"Alpha", kVendor), IsVariable(u"Alpha", kOther),
                                                IsVariable(u"Gamma", kVendor), IsVariable(u"Beta", kVendor)));
}

// GetNextVariableName against "Alpha" then "Be", both in kVendor.
struct NextCase {
  const char* label;
  std::u16string previous;  // with its terminator as given to the call
  EFI_GUID guid = kVendor;
  UINTN size;
  EFI_STATUS status;
  UINTN sizeAfter;
  std::u16string returned;  // the buffer's name after a success
  bool nullSize = false, nullName = false, nullGuid = false;
};

void PrintTo(const NextCase& c, std::ostream* os) { *os << c.label; }

const NextCase kNextCases[] = {
    {.label = "FirstTooSmall", .previous = {u'\0'}, .size = 4, .status = EFI_BUFFER_TOO_SMALL, .sizeAfter = 12},
    {.label = "FirstOneUnitShort", .previous = {u'\0'}, .size = 11, .status = EFI_BUFFER_TOO_SMALL, .sizeAfter = 12},
    {.label = "FirstExact",
     .previous = {u'\0'},
     .size = 12,
     .status = EFI_SUCCESS,
     .sizeAfter = 12,
     .returned = u"Alpha"},
    {.label = "Second", .previous = u"Alpha", .size = 64, .status = EFI_SUCCESS, .sizeAfter = 6, .returned = u"Be"},
    {.label = "AfterLast", .previous = u"Be", .size = 64, .status = EFI_NOT_FOUND, .sizeAfter = 64},
    {.label = "UnknownName", .previous = u"Gamma", .size = 64, .status = EFI_INVALID_PARAMETER, .sizeAfter = 64},
    {.label = "KnownNameOtherGuid",
     .previous = u"Alpha",
     .guid = kOther,
     .size = 64,
     .status = EFI_INVALID_PARAMETER,
     .sizeAfter = 64},
    // The terminator lies one unit past the size given.
    {.label = "TerminatorBeyondSize",
     .previous = u"Alpha",
     .size = 10,
     .status = EFI_INVALID_PARAMETER,
     .sizeAfter = 10},
    {.label = "ZeroSize", .previous = {u'\0'}, .size = 0, .status = EFI_INVALID_PARAMETER, .sizeAfter = 0},
    {.label = "NullSize",
     .previous = {u'\0'},
     .size = 64,
     .status = EFI_INVALID_PARAMETER,
     .sizeAfter = 64,
     .nullSize = true},
    {.label = "NullName",
     .previous = {u'\0'},
     .size = 64,
     .status = EFI_INVALID_PARAMETER,
     .sizeAfter = 64,
     .nullName = true},
    {.label = "NullGuid",
     .previous = {u'\0'},
     .size = 64,
     .status = EFI_INVALID_PARAMETER,
     .sizeAfter = 64,
     .nullGuid = true},
};

class GetNextVariableNameCases : public testing::TestWithParam<NextCase> {};

TEST_P(GetNextVariableNameCases, StatusAndSize) {
  const NextCase& c = GetParam();
  VariableStore store;
  ASSERT_EQ(Write(store, u"Alpha", kVendor, BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(Write(store, u"Be", kVendor, BS, {1}), EFI_SUCCESS);

  std::vector<CHAR16> buffer(32, u'#');
  std::copy(c.previous.begin(), c.previous.end(), buffer.begin());
  buffer[c.previous.size()] = u'\0';
  UINTN size = c.size;
  EFI_GUID guid = c.guid;
  EFI_STATUS status = store.GetNextVariableName(c.nullSize ? nullptr : &size, c.nullName ? nullptr : buffer.data(),
                                                c.nullGuid ? nullptr : &guid);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(size, c.sizeAfter);
  if (status == EFI_SUCCESS) {
    EXPECT_EQ(std::u16string(buffer.data()), c.returned);
    EXPECT_EQ(std::memcmp(&guid, &kVendor, sizeof guid), 0);
  } else {
    EXPECT_EQ(std::u16string(buffer.data()), std::u16string(c.previous.c_str()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GetNextVariableNameCases, testing::ValuesIn(kNextCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(QueryVariableInfoTest, AttributeRules) {
  const std::pair<UINT32, EFI_STATUS> cases[] = {
      {NV | BS, EFI_SUCCESS},
      {BS, EFI_SUCCESS},
      {BS | RT, EFI_SUCCESS},
      {NV | BS | RT, EFI_SUCCESS},
      {0, EFI_INVALID_PARAMETER},
      {RT, EFI_INVALID_PARAMETER},
      {NV, EFI_INVALID_PARAMETER},
      {NV | BS | AW, EFI_INVALID_PARAMETER},
      {NV | BS | 0x100, EFI_INVALID_PARAMETER},
      {NV | BS | RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_UNSUPPORTED},
      {NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED},
  };
  VariableStore store;
  for (auto [attributes, expected] : cases) {
    UINT64 max = 0, remaining = 0, largest = 0;
    EXPECT_EQ(store.QueryVariableInfo(attributes, &max, &remaining, &largest), expected) << attributes;
  }
  UINT64 value = 0;
  EXPECT_EQ(store.QueryVariableInfo(NV | BS, nullptr, &value, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.QueryVariableInfo(NV | BS, &value, nullptr, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.QueryVariableInfo(NV | BS, &value, &value, nullptr), EFI_INVALID_PARAMETER);
}

TEST(QueryVariableInfoTest, FiguresFollowEachKindOfVariable) {
  constexpr UINT64 kSize = VariableStore::kStorageSize;
  VariableStore store;
  UINT64 max = 0, remaining = 0, largest = 0;
  ASSERT_EQ(store.QueryVariableInfo(NV | BS, &max, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(max, kSize);
  EXPECT_EQ(remaining, kSize);
  EXPECT_EQ(largest, kMax);

  ASSERT_EQ(Write(store, u"Setting", kVendor, NV | BS, Filled(100)), EFI_SUCCESS);
  EXPECT_EQ(Remaining(store, NV | BS), kSize - kSettingNameBytes - 100);
  EXPECT_EQ(Remaining(store, BS), kSize);
  ASSERT_EQ(Write(store, u"Setting", kVendor, NV | BS, Filled(10)), EFI_SUCCESS);
  EXPECT_EQ(Remaining(store, NV | BS | RT), kSize - kSettingNameBytes - 10);
  ASSERT_EQ(Write(store, u"Setting", kVendor, NV | BS | AW, Filled(5)), EFI_SUCCESS);
  EXPECT_EQ(Remaining(store, NV | BS), kSize - kSettingNameBytes - 15);
  ASSERT_EQ(Write(store, u"Setting", kOther, BS | RT, Filled(1)), EFI_SUCCESS);
  EXPECT_EQ(Remaining(store, BS), kSize - kSettingNameBytes - 1);
  ASSERT_EQ(Write(store, u"Setting", kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(Remaining(store, NV | BS), kSize);
}

TEST(QueryVariableInfoTest, StorageFullRefusesGrowthButNotReplacement) {
  // Names "V00".."V15" cost 8 bytes; sixteen variables of the largest size fill the area exactly.
  const UINT64 dataSize = kMax - 8;
  auto name = [](int i) { return std::u16string{u'V', char16_t(u'0' + i / 10), char16_t(u'0' + i % 10)}; };
  VariableStore store;
  for (int i = 0; i < 16; ++i) ASSERT_EQ(Write(store, name(i), kVendor, NV | BS, Filled(dataSize)), EFI_SUCCESS) << i;
  EXPECT_EQ(Remaining(store, NV | BS), 0u);
  EXPECT_EQ(Write(store, name(16), kVendor, NV | BS, {1}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Write(store, name(0), kVendor, NV | BS | AW, {1}), EFI_OUT_OF_RESOURCES);
  // Replacing a value with one of the same size needs no more room.
  EXPECT_EQ(Write(store, name(3), kVendor, NV | BS, Filled(dataSize, 0x11)), EFI_SUCCESS);
  // The volatile area is separate.
  EXPECT_EQ(Write(store, name(16), kVendor, BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(Write(store, name(5), kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(Write(store, name(17), kVendor, NV | BS, Filled(dataSize)), EFI_SUCCESS);
  EXPECT_EQ(store.Count(), 17u);
}

TEST(LockTest, EveryWriteOfALockedVariableIsRefused) {
  const SetCall writes[] = {
      {.name = u"Locked", .attributes = NV | BS, .data = {2}},
      {.name = u"Locked", .attributes = NV | BS | AW, .data = {2}},
      {.name = u"Locked", .attributes = 0},
      {.name = u"Locked", .attributes = NV | BS},
      {.name = u"Missing", .attributes = NV | BS, .data = {2}},
  };
  VariableStore store;
  ASSERT_EQ(Write(store, u"Locked", kVendor, NV | BS, {1}), EFI_SUCCESS);
  store.Lock(u"Locked", kVendor);
  store.Lock(u"Missing", kVendor);
  for (const SetCall& call : writes) EXPECT_EQ(Apply(store, call), EFI_WRITE_PROTECTED) << call.attributes;
  EXPECT_EQ(Read(store, u"Locked", kVendor), (Stored{NV | BS, {1}}));
  EXPECT_EQ(Read(store, u"Missing", kVendor), std::nullopt);
  // The lock names one GUID only.
  EXPECT_EQ(Write(store, u"Locked", kOther, NV | BS, {3}), EFI_SUCCESS);
  // A reboot lifts the locks; the boot sets them again.
  store.DropVolatile();
  EXPECT_EQ(Write(store, u"Locked", kVendor, NV | BS, {4}), EFI_SUCCESS);
}

TEST(FailNextSetTest, OnlyTheChosenCallFailsAndChangesNothing) {
  for (std::size_t skip : {0u, 1u, 3u}) {
    SCOPED_TRACE(skip);
    VariableStore store;
    ASSERT_EQ(Write(store, u"Existing", kVendor, NV | BS, {1}), EFI_SUCCESS);
    store.FailNextSet(EFI_DEVICE_ERROR, skip);
    for (std::size_t call = 0; call <= skip + 1; ++call) {
      std::u16string name = u"Existing";
      EFI_STATUS expected = call == skip ? EFI_DEVICE_ERROR : EFI_SUCCESS;
      EXPECT_EQ(Write(store, name, kVendor, NV | BS | AW, {UINT8(call + 2)}), expected) << call;
    }
    Bytes expected = {1};
    for (std::size_t call = 0; call <= skip + 1; ++call) {
      if (call != skip) expected.push_back(UINT8(call + 2));
    }
    EXPECT_EQ(Read(store, u"Existing", kVendor), (Stored{NV | BS, expected}));
  }
}

TEST(FailNextSetTest, CountsRefusedCallsAndInjectsAnyStatus) {
  VariableStore store;
  store.FailNextSet(EFI_OUT_OF_RESOURCES, 1);
  EXPECT_EQ(store.SetVariable(nullptr, &kVendor, NV | BS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Write(store, u"Setting", kVendor, BS, {1}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Write(store, u"Setting", kVendor, BS, {1}), EFI_SUCCESS);
}

TEST(DropVolatileTest, OnlyNonVolatileVariablesStay) {
  VariableStore store;
  ASSERT_EQ(Write(store, u"Kept", kVendor, NV | BS | RT, {1, 2}), EFI_SUCCESS);
  ASSERT_EQ(Write(store, u"Boot", kVendor, BS, {3}), EFI_SUCCESS);
  ASSERT_EQ(Write(store, u"Runtime", kVendor, BS | RT, {4}), EFI_SUCCESS);
  ASSERT_EQ(Write(store, u"Kept", kOther, NV | BS, {5}), EFI_SUCCESS);
  const UINT64 nonVolatileLeft = Remaining(store, NV | BS);
  store.DropVolatile();
  EXPECT_EQ(store.Count(), 2u);
  EXPECT_EQ(Read(store, u"Kept", kVendor), (Stored{NV | BS | RT, {1, 2}}));
  EXPECT_EQ(Read(store, u"Kept", kOther), (Stored{NV | BS, {5}}));
  EXPECT_EQ(Read(store, u"Boot", kVendor), std::nullopt);
  EXPECT_EQ(Read(store, u"Runtime", kVendor), std::nullopt);
  EXPECT_EQ(Remaining(store, BS), VariableStore::kStorageSize);
  EXPECT_EQ(Remaining(store, NV | BS), nonVolatileLeft);
  EXPECT_THAT(Walk(store), testing::ElementsAre(IsVariable(u"Kept", kVendor), IsVariable(u"Kept", kOther)));
}

}  // namespace
}  // namespace zema::test
