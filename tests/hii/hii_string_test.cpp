// The emulated HII string service: string blocks of every kind numbered as the standard says,
// new and changed strings, languages, and string packages that run past their end.
#include <gtest/gtest.h>

#include <optional>

#include "emulator/hii/hii_string.h"
#include "tests/hii/hii_fixture.h"

namespace {

using namespace zema::testing;

class HiiStringTest : public HiiTest {
 protected:
  // The text of id in language, or the status when there is none.
  std::optional<std::u16string> Get(EFI_HII_HANDLE handle, const char* language, EFI_STRING_ID id,
                                    EFI_STATUS* failure = nullptr) {
    UINTN size = 0;
    EFI_STATUS status = str()->GetString(str(), language, handle, id, nullptr, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) {
      if (failure != nullptr) *failure = status;
      return std::nullopt;
    }
    std::u16string text(size / 2, u'\0');
    EXPECT_EQ(str()->GetString(str(), language, handle, id, text.data(), &size, nullptr), EFI_SUCCESS);
    EXPECT_EQ(text.back(), u'\0');
    text.pop_back();
    return text;
  }

  std::string Languages(EFI_HII_HANDLE handle) {
    UINTN size = 0;
    CHAR8 scratch[1];
    EXPECT_EQ(str()->GetLanguages(str(), handle, scratch, &size), EFI_BUFFER_TOO_SMALL);
    std::string text(size, '\0');
    EXPECT_EQ(str()->GetLanguages(str(), handle, text.data(), &size), EFI_SUCCESS);
    text.pop_back();
    return text;
  }
};

TEST_F(HiiStringTest, ReadsEachLanguageWithSizeProbe) {
  EFI_HII_HANDLE handle = Register(
      PackageList(kListGuid, {StringPackage("en-US", {u"Yes", u"No"}), StringPackage("fr-FR", {u"Oui", u"Non"})}));
  EXPECT_EQ(Get(handle, "en-US", 2), u"No");
  EXPECT_EQ(Get(handle, "fr-FR", 1), u"Oui");
  EXPECT_EQ(Get(handle, "FR-fr", 2), u"Non");  // tags compare without case

  UINTN size = 2;
  CHAR16 small[1];
  EXPECT_EQ(str()->GetString(str(), "en-US", handle, 1, small, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);  // "Yes" and its terminator, in bytes

  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_FALSE(Get(handle, "en-US", 3, &status));
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_FALSE(Get(handle, "de-DE", 1, &status));
  EXPECT_EQ(status, EFI_INVALID_LANGUAGE);
  EXPECT_EQ(Languages(handle), "en-US;fr-FR");
}

// Every block kind numbers its strings: a fixture per kind, with the ids it must give.
struct BlockCase {
  const char* name;
  Bytes blocks;
  std::vector<std::pair<EFI_STRING_ID, std::u16string>> present;
  std::vector<EFI_STRING_ID> absent;
};

Bytes Blocks(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes Ucs2(const std::u16string& text) {
  Bytes out{EFI_HII_SIBT_STRING_UCS2};
  PutText(out, text);
  return out;
}
Bytes Text16(const std::u16string& text) {
  Bytes out;
  PutText(out, text);
  return out;
}

const std::vector<BlockCase> kBlockCases = {
    {"Scsu",
     {EFI_HII_SIBT_STRING_SCSU, 'H', 'i', 0, EFI_HII_SIBT_STRING_SCSU_FONT, 7, 'Y', 'o', 0},
     {{1, u"Hi"}, {2, u"Yo"}},
     {3}},
    {"StringsScsu",
     {EFI_HII_SIBT_STRINGS_SCSU, 2, 0, 'a', 0, 'b', 0, EFI_HII_SIBT_STRINGS_SCSU_FONT, 1, 1, 0, 'c', 0},
     {{1, u"a"}, {2, u"b"}, {3, u"c"}},
     {}},
    {"StringsUcs2",
     Blocks({{EFI_HII_SIBT_STRINGS_UCS2, 2, 0},
             Text16(u"x"),
             Text16(u"y"),
             {EFI_HII_SIBT_STRING_UCS2_FONT, 3},
             Text16(u"z")}),
     {{1, u"x"}, {2, u"y"}, {3, u"z"}},
     {}},
    {"StringsUcs2Font",
     Blocks({{EFI_HII_SIBT_STRINGS_UCS2_FONT, 1, 2, 0}, Text16(u"p"), Text16(u"q")}),
     {{1, u"p"}, {2, u"q"}},
     {3}},
    {"Skips",
     Blocks({{EFI_HII_SIBT_SKIP1, 2}, Ucs2(u"three"), {EFI_HII_SIBT_SKIP2, 0x00, 0x01}, Ucs2(u"260")}),
     {{3, u"three"}, {260, u"260"}},
     {1, 2, 4, 259}},
    {"Duplicate", Blocks({Ucs2(u"same"), {EFI_HII_SIBT_DUPLICATE, 1, 0}}), {{1, u"same"}, {2, u"same"}}, {}},
    {"ExtendedBlocksCarryNoString",
     Blocks({{EFI_HII_SIBT_EXT1, 0x77, 5, 0xAA, 0xBB},
             {EFI_HII_SIBT_EXT2, EFI_HII_SIBT_FONT, 6, 0, 1, 2},
             {EFI_HII_SIBT_EXT4, 0x78, 6, 0, 0, 0},
             Ucs2(u"first")}),
     {{1, u"first"}},
     {2}},
};

class StringBlockTest : public HiiStringTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(StringBlockTest, NumbersStringsAsTheStandardSays) {
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {StringPackageWithBlocks("en-US", GetParam().blocks)}));
  for (const auto& [id, text] : GetParam().present) {
    EXPECT_EQ(Get(handle, "en-US", id), text) << "id " << id;
  }
  for (const EFI_STRING_ID id : GetParam().absent) {
    EFI_STATUS status = EFI_SUCCESS;
    EXPECT_FALSE(Get(handle, "en-US", id, &status)) << "id " << id;
    EXPECT_EQ(status, EFI_NOT_FOUND);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StringBlockTest, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// String packages whose blocks or header run past the package: reading them fails and reads
// nothing outside (the package ends the list's data right before the end package).
struct BrokenPackage {
  const char* name;
  Bytes package;
  const char* words;  // what the refusal says, with where
};

Bytes CutEnd(Bytes package, std::size_t drop) {
  package.resize(package.size() - drop);
  const std::uint32_t word =
      static_cast<std::uint32_t>(package.size()) | (std::uint32_t{EFI_HII_PACKAGE_STRINGS} << 24);
  std::memcpy(package.data(), &word, 4);
  return package;
}

Bytes WithHeaderWord(Bytes package, std::size_t offset, std::uint32_t value) {
  std::memcpy(package.data() + offset, &value, 4);
  return package;
}

const Bytes kTwoStrings = StringPackage("en-US", {u"alpha", u"beta"});

const std::vector<BrokenPackage> kBrokenPackages = {
    {"NoEndBlock", CutEnd(kTwoStrings, 1),
     "string package 'en-US': no end block before the package ends at offset 0x4c"},
    {"TextWithoutTerminator", CutEnd(kTwoStrings, 3),
     "string package 'en-US': block at offset 0x41: string at offset 0x4a: 2 bytes do not fit in 0x4a"},
    {"SkipCountCut", CutEnd(StringPackageWithBlocks("en-US", {EFI_HII_SIBT_SKIP2, 1}), 1),
     "string package 'en-US': block at offset 0x34: skip count at offset 0x35: 2 bytes do not fit in 0x36"},
    {"CountOfStringsCut", CutEnd(StringPackageWithBlocks("en-US", {EFI_HII_SIBT_STRINGS_UCS2}), 1),
     "string package 'en-US': block at offset 0x34: string count at offset 0x35: 2 bytes do not fit in 0x35"},
    {"ExtendedLengthBelowHeader", StringPackageWithBlocks("en-US", {EFI_HII_SIBT_EXT1, 0, 2}),
     "string package 'en-US': extended block shorter than its header at offset 0x34"},
    {"ExtendedLengthPastEnd", StringPackageWithBlocks("en-US", {EFI_HII_SIBT_EXT2, 0, 0xFF, 0x7F}),
     "string package 'en-US': block at offset 0x34: extended block at offset 0x38: 32763 bytes do not fit in 0x39"},
    {"UnknownBlock", StringPackageWithBlocks("en-US", {0x5A}),
     "string package 'en-US': unknown block type 0x5A at offset 0x34"},
    {"HeaderSizePastPackage", WithHeaderWord(kTwoStrings, 4, 0x4000),
     "string package header size 16384 or block offset 52 is outside the package of 77 bytes"},
    {"BlocksBeforeHeaderEnd", WithHeaderWord(kTwoStrings, 8, 10),
     "string package header size 52 or block offset 10 is outside the package of 77 bytes"},
    {"LanguageWithoutTerminator", WithHeaderWord(WithHeaderWord(kTwoStrings, 4, 47), 8, 47),
     "string package language has no terminator within the header"},
};

class BrokenStringPackageTest : public HiiStringTest, public ::testing::WithParamInterface<BrokenPackage> {};

TEST_P(BrokenStringPackageTest, FailsWithoutReadingPastIt) {
  const auto parsed = zema::ParseStringPackage(GetParam().package);
  EXPECT_FALSE(parsed);
  EXPECT_EQ(parsed.Message(), GetParam().words);

  // Through the protocol: the list registers (the database checks package lengths only), and
  // every string call on it fails cleanly.
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {GetParam().package}));
  EXPECT_FALSE(Get(handle, "en-US", 1));
  UINTN size = 0;
  EXPECT_EQ(str()->GetLanguages(str(), handle, nullptr, &size), EFI_NOT_FOUND);
  EFI_STRING_ID id = 0;
  EXPECT_TRUE(EFI_ERROR(str()->NewString(str(), handle, &id, "en-US", nullptr, u"x", nullptr)));
}

INSTANTIATE_TEST_SUITE_P(Bounds, BrokenStringPackageTest, ::testing::ValuesIn(kBrokenPackages),
                         [](const ::testing::TestParamInfo<BrokenPackage>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(HiiStringTest, NewStringTakesTheNextIdInEveryLanguage) {
  // French numbers four ids (the last skipped), English two: the new id follows the highest.
  Bytes french =
      StringPackageWithBlocks("fr-FR", Blocks({Ucs2(u"un"), Ucs2(u"deux"), Ucs2(u"trois"), {EFI_HII_SIBT_SKIP1, 1}}));
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {StringPackage("en-US", {u"one", u"two"}), french}));
  EFI_STRING_ID id = 0;
  ASSERT_EQ(str()->NewString(str(), handle, &id, "en-US", nullptr, u"five", nullptr), EFI_SUCCESS);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(Get(handle, "en-US", 5), u"five");
  EXPECT_EQ(Get(handle, "fr-FR", 5), u"five");
  EXPECT_EQ(Get(handle, "en-US", 2), u"two");  // the rewrite keeps the others
  EXPECT_EQ(Get(handle, "fr-FR", 3), u"trois");
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_FALSE(Get(handle, "en-US", 4, &status));
  EXPECT_EQ(status, EFI_NOT_FOUND);

  // Each language then gets its own text.
  ASSERT_EQ(str()->SetString(str(), handle, id, "fr-FR", u"cinq", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get(handle, "fr-FR", 5), u"cinq");
  EXPECT_EQ(Get(handle, "en-US", 5), u"five");

  // The exported packages read back as string packages.
  const Bytes exported = Export(handle);
  const auto parsed = zema::ParsePackageList(exported.data(), exported.size());
  ASSERT_TRUE(parsed) << parsed.Message();
  ASSERT_EQ(parsed->packages.size(), 2u);
  auto read = zema::ParseStringPackage(parsed->packages[1]);
  ASSERT_TRUE(read) << read.Message();
  EXPECT_EQ(read->lastId, 5);
  EXPECT_EQ(read->strings.at(5), u"cinq");
}

TEST_F(HiiStringTest, NewStringInAnAbsentLanguageAddsItsPackage) {
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {StringPackage("en-US", {u"one"})}));
  EFI_STRING_ID id = 0;
  ASSERT_EQ(str()->NewString(str(), handle, &id, "de-DE", nullptr, u"zwei", nullptr), EFI_SUCCESS);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(Languages(handle), "en-US;de-DE");
  EXPECT_EQ(Get(handle, "de-DE", 2), u"zwei");
  EXPECT_EQ(Get(handle, "en-US", 2), u"zwei");
}

// Edits change only the blocks they must: a table of edit sequences on one package, with the
// blocks the exported package must then hold.
struct EditStep {
  EFI_STRING_ID id;  // 0: NewString
  std::u16string text;
  EFI_STRING_ID expectedId;
};
struct EditCase {
  const char* name;
  Bytes blocks;
  std::vector<EditStep> steps;
  Bytes expectedBlocks;
};

const Bytes kFontBlock = {EFI_HII_SIBT_EXT2, EFI_HII_SIBT_FONT, 6, 0, 1, 2};

const std::vector<EditCase> kEditCases = {
    {"NewKeepsOtherBlocks",
     Blocks({kFontBlock, {EFI_HII_SIBT_STRING_UCS2_FONT, 0}, Text16(u"f")}),
     {{0, u"n", 2}},
     Blocks({kFontBlock, {EFI_HII_SIBT_STRING_UCS2_FONT, 0}, Text16(u"f"), Ucs2(u"n")})},
    {"SetRewritesItsOwnBlock",
     Blocks({Ucs2(u"a"), Ucs2(u"b"), Ucs2(u"c")}),
     {{2, u"longer", 2}, {1, u"", 1}, {0, u"d", 4}, {3, u"C", 3}},
     Blocks({Ucs2(u""), Ucs2(u"longer"), Ucs2(u"C"), Ucs2(u"d")})},
    {"NewBehindTrailingSkip",
     Blocks({Ucs2(u"a"), {EFI_HII_SIBT_SKIP1, 2}}),
     {{0, u"x", 4}, {4, u"y", 4}},
     Blocks({Ucs2(u"a"), {EFI_HII_SIBT_SKIP1, 2}, Ucs2(u"y")})},
    {"SetInARunWritesThePackageAnew",
     Blocks({{EFI_HII_SIBT_STRINGS_UCS2, 2, 0}, Text16(u"x"), Text16(u"y")}),
     {{2, u"z", 2}},
     Blocks({Ucs2(u"x"), Ucs2(u"z")})},
    {"SetOfADuplicatedStringKeepsTheCopy",
     Blocks({Ucs2(u"same"), {EFI_HII_SIBT_DUPLICATE, 1, 0}}),
     {{1, u"new", 1}},
     Blocks({Ucs2(u"new"), Ucs2(u"same")})},
};

class StringEditTest : public HiiStringTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(StringEditTest, ExportsTheEditedBlocks) {
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {StringPackageWithBlocks("en-US", GetParam().blocks)}));
  for (const EditStep& step : GetParam().steps) {
    EFI_STRING_ID id = step.id;
    if (step.id == 0) {
      ASSERT_EQ(str()->NewString(str(), handle, &id, "en-US", nullptr, step.text.c_str(), nullptr), EFI_SUCCESS);
    } else {
      ASSERT_EQ(str()->SetString(str(), handle, id, "en-US", step.text.c_str(), nullptr), EFI_SUCCESS);
    }
    EXPECT_EQ(id, step.expectedId);
    EXPECT_EQ(Get(handle, "en-US", id), step.text);
  }
  const Bytes exported = Export(handle);
  const auto parsed = zema::ParsePackageList(exported.data(), exported.size());
  ASSERT_TRUE(parsed) << parsed.Message();
  ASSERT_EQ(parsed->packages.size(), 1u);
  EXPECT_EQ(parsed->packages[0], StringPackageWithBlocks("en-US", GetParam().expectedBlocks));
}

INSTANTIATE_TEST_SUITE_P(Steps, StringEditTest, ::testing::ValuesIn(kEditCases),
                         [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

// What the service keeps of a package is not trusted once the database holds other bytes.
TEST_F(HiiStringTest, ReadsAPackageAgainOnceItChanged) {
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {StringPackage("en-US", {u"old", u"two"})}));
  EXPECT_EQ(Get(handle, "en-US", 1), u"old");
  const Bytes update = PackageList(kListGuid, {StringPackage("en-US", {u"new"})});
  ASSERT_EQ(db()->UpdatePackageList(db(), handle, AsList(update)), EFI_SUCCESS);
  EXPECT_EQ(Get(handle, "en-US", 1), u"new");
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_FALSE(Get(handle, "en-US", 2, &status));
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EFI_STRING_ID id = 0;
  ASSERT_EQ(str()->NewString(str(), handle, &id, "en-US", nullptr, u"next", nullptr), EFI_SUCCESS);
  EXPECT_EQ(id, 2);

  // Bytes changed in place, with the same length, are read again once the change is marked.
  zema::HiiPackageList& list = *hii.Database().Find(handle);
  Bytes& package = list.packages.at(0);
  const std::size_t textAt = package.size() - 1 - 2 * 5;  // "next", its terminator, the end block
  package[textAt] = 'N';
  hii.Database().Touch(list);
  EXPECT_EQ(Get(handle, "en-US", 2), u"Next");
  // A package broken in place fails to read, and no kept copy answers for it.
  package.back() = 0x5A;
  hii.Database().Touch(list);
  EXPECT_FALSE(Get(handle, "en-US", 1));
  // Marked unchanged again only by a read that succeeds: the kept copy is not trusted meanwhile.
  EXPECT_FALSE(Get(handle, "en-US", 2));
}

TEST_F(HiiStringTest, SetStringRefusals) {
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {StringPackage("en-US", {u"one"})}));
  EXPECT_EQ(str()->SetString(str(), handle, 2, "en-US", u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(str()->SetString(str(), handle, 0, "en-US", u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(str()->SetString(str(), handle, 1, "fr-FR", u"x", nullptr), EFI_INVALID_LANGUAGE);
  EXPECT_EQ(str()->SetString(str(), reinterpret_cast<EFI_HII_HANDLE>(0x99), 1, "en-US", u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Get(handle, "en-US", 1), u"one");
}

}  // namespace
