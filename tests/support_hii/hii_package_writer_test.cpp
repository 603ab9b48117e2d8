// The compile-time package writer: what it writes, read back by the emulated platform's IFR and
// string-package readers, and the layout faults that stop a build.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emulator/hii/hii_string.h"
#include "emulator/hii/ifr_parser.h"
#include "support/hii_package_writer.h"

namespace {

constexpr EFI_GUID kFormSet = EFI_GUID_INIT(0x1B2C3D4E, 0x5F60, 0x7182, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9, 0x0A);
constexpr EFI_GUID kClass = EFI_GUID_INIT(0x0A1B2C3D, 0x4E5F, 0x6071, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9);
// Header, formset, default store, store, form 5 with its five statements, form 6 with its label.
constexpr std::size_t kFormsSize =
    4 + 39 + 6 + 28 + 6 + (7 + 2) + 15 + (38 + 2) + (16 + 2) + (2 + 2 + 15 + 2 + 2) + 2 + 6 + 21 + 2 + 2;

// Every opcode the writer has, the wider numeric layouts among them.
constexpr HII_PACKAGE_IMAGE<kFormsSize> BuildForms() {
  HII_PACKAGE_WRITER<kFormsSize> W;
  W.BeginPackage(EFI_HII_PACKAGE_FORMS);
  W.FormSet(kFormSet, 2, 3, kClass);
  W.DefaultStore(EFI_HII_DEFAULT_CLASS_MANUFACTURING);
  W.VarStore(kFormSet, 7, 40, u"Store");
  W.Form(5, 4);
  W.Subtitle(6);
  W.End();
  W.Ref(CallbackQuestion(8, 9, 0x100), 6);
  W.Numeric(StoredQuestion(10, 11, 0x101, 7, 4), EFI_IFR_NUMERIC_SIZE_8 | EFI_IFR_DISPLAY_UINT_HEX, 1,
            0xFFFFFFFFFFFFFFFFULL, 2);
  W.End();
  W.String(StoredQuestion(12, 13, 0x102, 7, 12), 2, 9);
  W.End();
  W.SuppressIf();
  W.True();
  W.Action(CallbackQuestion(14, 15, 0x103));
  W.End();
  W.End();
  W.End();  // form 5
  W.Form(6, 4);
  W.Label(0x4321);
  W.End();
  W.End();  // the formset
  W.EndPackage();
  return W.Finish();
}
constexpr HII_PACKAGE_IMAGE<kFormsSize> kForms = BuildForms();

TEST(HiiPackageWriterTest, FormsPackageReadsBackOpcodeByOpcode) {
  const zema::Bytes package(kForms.Bytes, kForms.Bytes + kFormsSize);
  EXPECT_EQ(package[0] | package[1] << 8 | package[2] << 16, static_cast<int>(kFormsSize));
  EXPECT_EQ(package[3], EFI_HII_PACKAGE_FORMS);
  const zema::Result<std::vector<zema::IfrFormSet>> read = zema::ParseFormsPackage(package);
  ASSERT_TRUE(read) << read.Message();
  const std::vector<zema::IfrFormSet>& formSets = *read;
  ASSERT_EQ(formSets.size(), 1u);
  const zema::IfrFormSet& set = formSets[0];
  EXPECT_EQ(std::memcmp(&set.guid, &kFormSet, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(set.title, 2);
  EXPECT_EQ(set.help, 3);
  ASSERT_EQ(set.classGuids.size(), 1u);
  EXPECT_EQ(std::memcmp(&set.classGuids[0], &kClass, sizeof(EFI_GUID)), 0);
  ASSERT_EQ(set.stores.size(), 1u);
  EXPECT_EQ(set.stores[0].id, 7);
  EXPECT_EQ(set.stores[0].size, 40);
  EXPECT_EQ(set.stores[0].name, u"Store");
  ASSERT_EQ(set.forms.size(), 2u);
  EXPECT_EQ(set.forms[0].id, 5);
  EXPECT_EQ(set.forms[0].title, 4);

  const std::vector<zema::IfrStatement>& s = set.forms[0].statements;
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].opcode, EFI_IFR_SUBTITLE_OP);
  EXPECT_EQ(s[0].prompt, 6);
  EXPECT_EQ(s[1].opcode, EFI_IFR_REF_OP);
  EXPECT_EQ(s[1].questionId, 0x100);
  EXPECT_EQ(s[1].refForm, 6);
  EXPECT_EQ(s[1].varOffset, 0xFFFF);
  EXPECT_EQ(s[1].questionFlags, EFI_IFR_FLAG_CALLBACK);
  EXPECT_EQ(s[2].opcode, EFI_IFR_NUMERIC_OP);
  EXPECT_EQ(s[2].varStore, 7);
  EXPECT_EQ(s[2].varOffset, 4);
  EXPECT_EQ(s[2].width, 8);
  EXPECT_EQ(s[2].minimum, 1u);
  EXPECT_EQ(s[2].maximum, 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(s[2].step, 2u);
  EXPECT_EQ(s[3].opcode, EFI_IFR_STRING_OP);
  EXPECT_EQ(s[3].minSize, 2);
  EXPECT_EQ(s[3].maxSize, 9);
  EXPECT_EQ(s[4].opcode, EFI_IFR_ACTION_OP);
  EXPECT_EQ(s[4].questionId, 0x103);
  ASSERT_EQ(s[4].conditions.size(), 1u);
  EXPECT_EQ(set.conditions[s[4].conditions[0]].opcode, EFI_IFR_SUPPRESS_IF_OP);
  ASSERT_EQ(set.forms[1].statements.size(), 1u);
  EXPECT_EQ(set.forms[1].statements[0].label, 0x4321);
}

// Ids 2 and 3 have no text in this language: one skip block stands for both.
constexpr const CHAR16* kTexts[] = {u"One", nullptr, nullptr, u"Four", u""};
constexpr std::size_t kStringsSize = 4 + 52 + 9 + 2 + 11 + 3 + 1;
constexpr HII_PACKAGE_IMAGE<kStringsSize> kStrings = StringsImage<kStringsSize>("de-DE", 5, kTexts);

TEST(HiiPackageWriterTest, StringsPackageSkipsTheIdsALanguageLeavesOut) {
  const zema::Bytes image(kStrings.Bytes, kStrings.Bytes + kStringsSize);
  EXPECT_EQ(image[0] | image[1] << 8, static_cast<int>(kStringsSize));
  // The skip block behind "One", and the end block.
  EXPECT_EQ(zema::Bytes(image.begin() + 4 + 52 + 9, image.begin() + 4 + 52 + 11), (zema::Bytes{EFI_HII_SIBT_SKIP1, 2}));
  EXPECT_EQ(image.back(), EFI_HII_SIBT_END);
  const auto parsed = zema::ParseStringPackage(zema::Bytes(image.begin() + 4, image.end()));
  ASSERT_TRUE(parsed) << parsed.Message();
  EXPECT_EQ(parsed->language, "de-DE");
  EXPECT_EQ(parsed->languageName, 5);
  EXPECT_EQ(parsed->lastId, 5);
  EXPECT_EQ(parsed->strings, (std::map<EFI_STRING_ID, std::u16string>{{1, u"One"}, {4, u"Four"}, {5, u""}}));
}

// Whether a build runs to its end at compile time: a layout fault makes it no constant.
template <int N>
struct CONSTANT {};
template <typename BUILD>
constexpr bool Builds(BUILD) {
  return requires { typename CONSTANT<(BUILD{}(), 0)>; };
}

// A forms package of one formset and one form with one fault in it. The image size follows the
// bytes each fault writes, so that only the check named for the fault can stop the build.
enum class FAULT {
  None,
  ShortOpcode,
  LongOpcode,
  OpenScope,
  EndWithoutScope,
  WrongOffset,
  WrongSize,
  TooWide,
  NotAscii,
};
template <FAULT F>
constexpr int Build() {
  constexpr UINTN SIZE = 4 + 4 + 39 + 6 + 2 + 2 - (F == FAULT::ShortOpcode || F == FAULT::OpenScope ? 2 : 0) +
                         (F == FAULT::LongOpcode || F == FAULT::WrongSize ? 1 : 0) +
                         (F == FAULT::EndWithoutScope ? 2 + 2 : 0) + (F == FAULT::TooWide ? 17 + 2 : 0) +
                         (F == FAULT::NotAscii ? 22 + 6 : 0);
  HII_PACKAGE_WRITER<SIZE> W;
  W.LengthPrefix();
  W.BeginPackage(EFI_HII_PACKAGE_FORMS);
  W.FormSet(kFormSet, 1, 2, kClass);
  W.At(F == FAULT::WrongOffset ? 44 : 43);
  W.Op(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), TRUE);
  W.U16(1);
  if (F != FAULT::ShortOpcode) {
    W.U16(1);
  }
  if (F == FAULT::LongOpcode) {
    W.U8(0);
  }
  if (F == FAULT::TooWide) {
    W.Numeric(StoredQuestion(1, 2, 3, 1, 0), EFI_IFR_NUMERIC_SIZE_1, 0, 0x100, 0);
    W.End();
  }
  if (F == FAULT::NotAscii) {
    W.VarStore(kFormSet, 1, 4, u"Stor\u00E9");
  }
  W.End();
  if (F != FAULT::OpenScope) {
    W.End();
  }
  if (F == FAULT::EndWithoutScope) {
    W.End();         // closes nothing
    W.SuppressIf();  // and a scope left open evens the count
  }
  W.EndPackage();
  return W.Finish().Bytes[0];
}

TEST(HiiPackageWriterTest, LayoutFaultsStopTheBuild) {
  EXPECT_TRUE(Builds([] { return Build<FAULT::None>(); }));
  EXPECT_FALSE(Builds([] { return Build<FAULT::ShortOpcode>(); })) << "an opcode shorter than its length";
  EXPECT_FALSE(Builds([] { return Build<FAULT::LongOpcode>(); })) << "an opcode longer than its length";
  EXPECT_FALSE(Builds([] { return Build<FAULT::OpenScope>(); })) << "a scope left open";
  EXPECT_FALSE(Builds([] { return Build<FAULT::EndWithoutScope>(); })) << "an end without a scope";
  EXPECT_FALSE(Builds([] { return Build<FAULT::WrongOffset>(); })) << "an opcode away from its offset";
  EXPECT_FALSE(Builds([] { return Build<FAULT::WrongSize>(); })) << "an image larger than its packages";
  EXPECT_FALSE(Builds([] { return Build<FAULT::TooWide>(); })) << "a numeric bound wider than its size";
  EXPECT_FALSE(Builds([] { return Build<FAULT::NotAscii>(); })) << "a store name that is not ASCII";
}

}  // namespace
