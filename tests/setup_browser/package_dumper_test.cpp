// The package dumper on the test package list and on broken ones.
#include <gtest/gtest.h>

#include "emulator/hii/package_dumper.h"
#include "tests/setup_browser/test_formset.h"

namespace zema::testing {
namespace {

// Returns the dump, or the error message when the list is refused, so callers can search either
// one. It uses EXPECT because the fatal ASSERT macros work only in functions returning void.
std::string Dump(const Bytes& list, bool expected = true) {
  const Result<std::string> text = DumpPackageList(list.data(), list.size());
  EXPECT_EQ(text.ok(), expected) << text.Message();
  return text ? *text : text.Message();
}

TEST(PackageDumper, PrintsFormsAsTreesAndEveryLanguage) {
  // The quotes inside the text check that the dump escapes them. String 1 also exists in English,
  // and the form titles below are expected in English.
  const Bytes french = StringPackage("fr-FR", {u"Configuration \"test\""});
  const std::string text = Dump(PackageList(kListGuid, {FormsPackage(TestFormsBody()), TestStrings(), french}));
  // Pieces that span a line break also fix which lines are neighbours and how deep they are
  // indented; a question under a condition goes one level deeper.
  const char* const expected[] = {
      "package list 1C0FFEE0-1234-5678-9ABC-DEF011223344\n",
      "  formset 5E7B0A11-0001-4000-8000-000000000001 \"Test Setup\" help \"Help\"\n",
      "    varstore 1 \"Cfg\" 5E7B0A11-0002-4000-8000-000000000002 size 8\n",
      "    form 1 \"Main\"\n      subtitle \"Options\"\n",
      "      checkbox \"Enable\" id 1 store 1 offset 0 flags 0x04\n        help \"Help text\"\n",
      "      [suppress-if q1==0]\n        numeric \"Count\" id 2 store 1 offset 1 flags 0x04 width 2 range 1..100 step 1\n",
      "      [gray-out-if q1==0 not not]\n        one-of \"Mode\" id 3 store 1 offset 3\n",
      "          option 0 \"Off\"\n          option 2 \"Fast\" (default)\n",
      "      ref \"Details\" id 5 -> form 2\n",
      "      label 4096\n    form 2 \"Detail Form\"\n      text \"Version\" text \"1.0\"\n",
      "      string \"Name\" id 7 store 1 offset 6 length 0..1\n",
      "strings en-US\n  1 \"Test Setup\"\n",
      "  18 \"Name\"\nstrings fr-FR\n  1 \"Configuration \\\"test\\\"\"\n",
  };
  // Each piece after the one before: the dump's order is the package's order.
  std::size_t from = 0;
  for (const char* piece : expected) {
    const std::size_t at = text.find(piece, from);
    ASSERT_NE(at, std::string::npos) << piece << "\nnot found after offset " << from << " in:\n" << text;
    // The search resumes behind the matched piece, so a text that occurs twice cannot satisfy a
    // later piece with its earlier occurrence.
    from = at + std::string_view(piece).size();
  }
}

TEST(PackageDumper, ShowsAnUnreadableFormsPackageAndGoesOn) {
  // The 4-byte package header and these two bytes make the 6 bytes reported below. An opcode of
  // length 0 would never move the walk forward.
  const Bytes broken = FormsPackage(Bytes{EFI_IFR_FORM_SET_OP, 0x00});
  const std::string text = Dump(PackageList(kListGuid, {broken, TestStrings()}));
  EXPECT_NE(text.find("forms package (6 bytes)\n  unreadable: opcode 0x0e at offset 4 has length 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("strings en-US\n  1 \"Test Setup\"\n"), std::string::npos) << text;
}

TEST(PackageDumper, ShowsTheLanguagesReadBeforeAnUnreadableStringPackage) {
  Bytes broken = StringPackage("fr-FR", {u"Configuration"});
  broken.back() = 0x7F;  // its end block becomes a block of no known type
  const std::string text = Dump(PackageList(kListGuid, {TestStrings(), broken}));
  EXPECT_NE(text.find("strings unreadable: "), std::string::npos) << text;
  EXPECT_NE(text.find("strings en-US\n  1 \"Test Setup\"\n"), std::string::npos) << text;
  // The damaged package must not leave even its language heading behind, although its header and
  // its one string were intact.
  EXPECT_EQ(text.find("strings fr-FR"), std::string::npos) << text;
}

TEST(PackageDumper, RefusesAListWhosePackageRunsPastIt) {
  Bytes list = TestPackageList();
  // The list header is 16 bytes of GUID and 4 of length, so byte 20 starts the first package's
  // 24-bit little-endian length. Setting its two low bytes claims at least 65535 bytes. Unlike a
  // bad opcode inside a package, this leaves no way to find the next package, so the whole list is
  // refused.
  list[20] = 0xFF;  // the first package claims more bytes than the list holds
  list[21] = 0xFF;
  EXPECT_FALSE(Dump(list, false).empty());
}

}  // namespace
}  // namespace zema::testing
