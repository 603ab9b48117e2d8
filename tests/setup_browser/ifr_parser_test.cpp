// The IFR walk: the model of the test formset, malformed packages refused where they go wrong,
// and the conditions' expressions.
#include <gtest/gtest.h>

#include <map>

#include "tests/setup_browser/test_formset.h"

namespace zema::testing {
namespace {

// A reference reads the fields its length holds: form, then question, formset, device path.
TEST(IfrParser, ReferenceLayoutsReadWhatTheirLengthHolds) {
  // Each row pairs an opcode length with what must then be read; a field the length does not fully
  // reach is expected to stay 0 or false.
  struct Case {
    std::size_t length;
    EFI_QUESTION_ID question;
    bool namesFormSet;
    EFI_STRING_ID devicePath;
  };
  // The longest layout without its two header bytes: 11 of question header, 2 of form id, 2 of
  // question id, 16 of GUID and 2 of device path, 33 in all. Each case takes a prefix of it, so no
  // field moves between cases.
  const Bytes full = Cat({Question(13, 0, 0, 0, 0), Le(2, 2), Le(0x77, 2), GuidBytes(kFormSetGuid), Le(0x99, 2)});
  // The structures are byte-packed, so the lengths are 15, 17, 32, 33 and 35. At 32 the GUID lacks
  // its last byte and must count as absent, while the question id before it is still taken.
  for (const Case& c : {Case{sizeof(EFI_IFR_REF), 0, false, 0}, Case{offsetof(EFI_IFR_REF3, FormSetId), 0x77, false, 0},
                        Case{sizeof(EFI_IFR_REF3) - 1, 0x77, false, 0}, Case{sizeof(EFI_IFR_REF3), 0x77, true, 0},
                        Case{sizeof(EFI_IFR_REF4), 0x77, true, 0x99}}) {
    SCOPED_TRACE(c.length);
    // Op writes the length byte as body size plus 2, so c.length - 2 body bytes give an opcode of
    // exactly c.length. The reference opens no scope; the two ENDs close the form and the formset.
    const Bytes body = Cat({Op(EFI_IFR_FORM_SET_OP, Cat({GuidBytes(kFormSetGuid), Le(1, 2), Le(2, 2), Le(0, 1)}), true),
                            Op(EFI_IFR_FORM_OP, Cat({Le(1, 2), Le(3, 2)}), true),
                            Op(EFI_IFR_REF_OP, Bytes(full.begin(), full.begin() + (c.length - 2))), End(), End()});
    const Result<std::vector<IfrFormSet>> sets = ParseFormsPackage(FormsPackage(body));
    ASSERT_TRUE(sets) << sets.Message();
    const IfrStatement& ref = sets->at(0).forms.at(0).statements.at(0);
    EXPECT_EQ(ref.refForm, 2);
    EXPECT_EQ(ref.refQuestion, c.question);
    EXPECT_EQ(ref.refNamesFormSet, c.namesFormSet);
    // Comparing two booleans checks both directions: the GUID is there when the length holds it,
    // and something else is there when it does not.
    EXPECT_EQ(SameGuid(ref.refFormSet, kFormSetGuid), c.namesFormSet);
    EXPECT_EQ(ref.refDevicePath, c.devicePath);
  }
}

TEST(IfrParser, ReadsTheTestFormSet) {
  const Result<std::vector<IfrFormSet>> read = ParseFormsPackage(FormsPackage(TestFormsBody()));
  ASSERT_TRUE(read) << read.Message();
  const std::vector<IfrFormSet>& sets = *read;
  ASSERT_EQ(sets.size(), 1u);
  const IfrFormSet& set = sets[0];
  EXPECT_TRUE(SameGuid(set.guid, kFormSetGuid));
  EXPECT_EQ(set.title, 1);
  ASSERT_EQ(set.stores.size(), 1u);
  EXPECT_EQ(set.stores[0].name, u"Cfg");
  EXPECT_EQ(set.stores[0].size, 8);
  ASSERT_EQ(set.forms.size(), 2u);
  // Conditions, their expressions and one-of options are not statements. Form 1 counts subtitle,
  // checkbox, numeric, one-of, action, ref and label; form 2 counts text, checkbox, string and
  // ref.
  ASSERT_EQ(set.forms[0].statements.size(), 7u);
  ASSERT_EQ(set.forms[1].statements.size(), 4u);
  const IfrStatement* name = set.Question(kName);
  ASSERT_NE(name, nullptr);
  // The length limit is in characters but the width is in bytes: one UCS-2 unit takes 2 bytes of
  // the store.
  EXPECT_EQ(name->maxSize, 1);
  EXPECT_EQ(name->width, 2);

  const IfrStatement* count = set.Question(kCount);
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->width, 2);
  // Count sits right after the one-byte Enable, so its two bytes start at an odd offset.
  EXPECT_EQ(count->varOffset, 1);
  EXPECT_EQ(count->minimum, 1u);
  EXPECT_EQ(count->maximum, 100u);
  EXPECT_EQ(count->step, 1u);
  ASSERT_EQ(count->conditions.size(), 1u);
  // A statement holds indexes into the formset's condition list, not the conditions themselves, so
  // an index has meaning only together with the set it came from.
  EXPECT_EQ(set.conditions[count->conditions[0]].opcode, EFI_IFR_SUPPRESS_IF_OP);

  const IfrStatement* mode = set.Question(kMode);
  ASSERT_NE(mode, nullptr);
  ASSERT_EQ(mode->options.size(), 2u);
  // The second option has value 2, not 1: option values come from the opcode and need not match
  // the position in the list.
  EXPECT_EQ(mode->options[1].value, 2u);
  EXPECT_EQ(mode->options[1].text, 10);
  ASSERT_EQ(mode->conditions.size(), 1u);
  EXPECT_EQ(set.conditions[mode->conditions[0]].expression.size(), 3u);  // eq, not, not
  // The action outside both conditions carries none.
  EXPECT_TRUE(set.Question(kApply)->conditions.empty());
  // 12 is the string id from the action's own field after the question header; the browser tests
  // see the same number as the value passed to the callback.
  EXPECT_EQ(set.Question(kApply)->questionConfig, 12);
  EXPECT_EQ(set.Question(kDetails)->refForm, 2);
  EXPECT_EQ(set.forms[0].statements.back().label, 0x1000);
}

TEST(IfrParser, RefusesMalformedOpcodesWhereTheyGoWrong) {
  const Bytes formSet = Op(EFI_IFR_FORM_SET_OP, Cat({GuidBytes(kFormSetGuid), Le(1, 2), Le(2, 2), Le(0, 1)}), true);
  const Bytes form = Op(EFI_IFR_FORM_OP, Cat({Le(1, 2), Le(3, 2)}), true);
  // The two ENDs close the form and the formset, so a body that is balanced itself leaves no other
  // fault for the parser to stumble on.
  auto inForm = [&](const Bytes& body) { return Cat({formSet, form, body, End(), End()}); };
  struct Case {
    const char* name;
    Bytes body;
    // A fragment of the message, in most rows with the offset, so that a refusal for another
    // reason or at another place fails the test.
    const char* error;
  };
  // Offsets count from the package start, so its 4-byte header puts the first opcode at 4. The
  // 23-byte formset ends at 27 (0x1b), the 6-byte form at 33, and a 2-byte condition there puts
  // its expression at 35. In the option case the one-of takes 2 + 11 + 1 + 3 = 17 bytes, which is
  // why its option is reported at 50.
  const Case cases[] = {
      {"length 0", Bytes{EFI_IFR_FORM_SET_OP, 0x80}, "at offset 4 has length 0"},
      {"length 1", inForm(Bytes{EFI_IFR_SUBTITLE_OP, 0x01}), "at offset 33 has length 1"},
      {"past the end", Cat({formSet, Bytes{EFI_IFR_FORM_OP, 0x06, 1, 0}}),
       "opcode 0x01 at offset 0x1b: 6 bytes do not fit in 0x1f"},
      {"lone header byte", Cat({formSet, End(), Bytes{EFI_IFR_END_OP}}),
       "opcode header at offset 0x1d: 2 bytes do not fit in 0x1e"},
      {"shorter than its layout", inForm(Op(EFI_IFR_CHECKBOX_OP, Le(0, 4))), "shorter than its layout"},
      {"range past the opcode",
       inForm(Op(EFI_IFR_NUMERIC_OP, Cat({Question(7, 2, 1, 0, 0), Le(EFI_IFR_NUMERIC_SIZE_8, 1), Le(0, 6)}))),
       "range of opcode 0x07 at offset 33"},
      {"option value past the opcode",
       inForm(Cat({Op(EFI_IFR_ONE_OF_OP, Cat({Question(8, 3, 1, 0, 0), Le(0, 1), Le(0, 3)}), true),
                   Op(EFI_IFR_ONE_OF_OPTION_OP, Cat({Le(9, 2), Le(0, 1), Le(EFI_IFR_TYPE_NUM_SIZE_32, 1), Le(0, 2)})),
                   End()})),
       "option value at offset 50"},
      {"unterminated store name",
       Cat({formSet, Op(EFI_IFR_VARSTORE_OP, Cat({GuidBytes(kStoreGuid), Le(1, 2), Le(8, 2), Bytes{'C', 'f'}})),
            End()}),
       "store name at offset 27 is not terminated"},
      {"value list past the opcode",
       inForm(Cat({Op(EFI_IFR_SUPPRESS_IF_OP, {}, true),
                   Op(EFI_IFR_EQ_ID_VAL_LIST_OP, Cat({Le(1, 2), Le(3, 2), Le(7, 2)})), End()})),
       "value list of 3 entries at offset 35"},
      {"END with no scope", End(), "END at offset 4 closes no scope"},
      {"unclosed scope", Cat({formSet, form, End()}), "scope opened at offset 4 is not closed"},
      {"unsupported expression", inForm(Cat({Op(EFI_IFR_SUPPRESS_IF_OP, {}, true), Op(0x50), End()})),
       "expression opcode 0x50 at offset 35"},
      {"expression with a scope",
       inForm(Cat({Op(EFI_IFR_SUPPRESS_IF_OP, {}, true), Op(EFI_IFR_TRUE_OP, {}, true), End(), End()})),
       "expression opcode 0x46 at offset 35 opens a scope"},
      {"condition without expression",
       inForm(Cat({Op(EFI_IFR_GRAY_OUT_IF_OP, {}, true), Op(EFI_IFR_SUBTITLE_OP, Le(0, 5)), End()})),
       "condition at offset 33 has no expression"},
      {"nested formset", inForm(formSet), "formset at offset 33 is inside another formset"},
      {"nested form", inForm(form), "form at offset 33 is inside another form"},
      {"statement outside a form", Cat({formSet, Op(EFI_IFR_SUBTITLE_OP, Le(0, 5)), End()}), "outside a form"},
      {"option outside a one-of", inForm(Option(9, 0)), "outside a one-of"},
      {"default outside a question",
       inForm(Op(EFI_IFR_DEFAULT_OP, Cat({Le(0, 2), Le(EFI_IFR_TYPE_NUM_SIZE_8, 1), Le(1, 1)}))),
       "default at offset 33 is outside a question"},
      {"default value past the opcode",
       inForm(Cat({Op(EFI_IFR_CHECKBOX_OP, Cat({Question(5, 1, 1, 0, 0), Le(0, 1)}), true),
                   Op(EFI_IFR_DEFAULT_OP, Cat({Le(0, 2), Le(EFI_IFR_TYPE_NUM_SIZE_32, 1), Le(1, 2)})), End()})),
       "type 2 or a value past its opcode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<IfrFormSet>> sets = ParseFormsPackage(FormsPackage(c.body));
    EXPECT_FALSE(sets);
    EXPECT_NE(sets.Message().find(c.error), std::string::npos) << sets.Message();
  }
}

// Every cut of a valid package is refused (an empty one holds no formset), never read past
// (the sanitizers watch).
TEST(IfrParser, EveryTruncationEndsTheWalk) {
  const Bytes body = TestFormsBody();
  // The last opcode is the END of the formset, so any cut between 0 and the full size either
  // splits an opcode or leaves a scope open.
  for (std::size_t n = 0; n <= body.size(); ++n) {
    // The package header is built anew for each cut and agrees with the shortened body. The
    // refusal must therefore come from the opcode walk, not from the package length check.
    const Bytes package = FormsPackage(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n)));
    const Result<std::vector<IfrFormSet>> sets = ParseFormsPackage(package);
    EXPECT_EQ(sets.ok(), n == 0 || n == body.size()) << n << ": " << sets.Message();
  }
  // A package header claiming more than there is.
  Bytes package = FormsPackage(body);
  package.resize(package.size() - 1);
  // Here the header still states the old length while one byte is gone, the reverse of the loop
  // above, so the length check itself has to refuse it.
  const Result<std::vector<IfrFormSet>> sets = ParseFormsPackage(package);
  EXPECT_FALSE(sets);
  EXPECT_NE(sets.Message().find("does not fit"), std::string::npos) << sets.Message();
}

TEST(IfrParser, EvaluatesConditions) {
  // Questions 2 and 3 share the value 5 for the id-equals-id case, and question 9 is left out to
  // stand for an unknown one.
  const std::map<EFI_QUESTION_ID, std::uint64_t> values{{1, 1}, {2, 5}, {3, 5}};
  // The lambda captures nothing and gets the map through the context pointer, so the last argument
  // of EvaluateCondition must point to a map of exactly this type. An unknown id gives no value,
  // which is different from 0.
  auto value = [](const void* context, EFI_QUESTION_ID id) -> std::optional<std::uint64_t> {
    const auto& map = *static_cast<const std::map<EFI_QUESTION_ID, std::uint64_t>*>(context);
    const auto it = map.find(id);
    return it == map.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  };
  // The fields are opcode, question, second question, constant and value list; an operation leaves
  // the ones it does not use at 0 or empty.
  auto eq = [](EFI_QUESTION_ID q, std::uint64_t v) { return IfrExpressionOp{EFI_IFR_EQ_ID_VAL_OP, q, 0, v, {}}; };
  auto op = [](std::uint8_t code, std::uint64_t v = 0) { return IfrExpressionOp{code, 0, 0, v, {}}; };
  struct Case {
    const char* name;
    std::vector<IfrExpressionOp> expression;
    bool holds;
  };
  // Expressions are postfix: operands come first and an operator combines the results before it.
  // For "or", eq(1, 1) gives 1, eq(2, 4) gives 0 because question 2 is 5, and OR leaves 1. An
  // expression that lacks operands or leaves two values does not hold, and neither does comparing
  // an unknown question with 0.
  const std::vector<Case> cases = {
      {"equal", {eq(1, 1)}, true},
      {"not equal", {eq(1, 0)}, false},
      {"unknown question", {eq(9, 0)}, false},
      {"and", {eq(1, 1), eq(2, 4), op(EFI_IFR_AND_OP)}, false},
      {"or", {eq(1, 1), eq(2, 4), op(EFI_IFR_OR_OP)}, true},
      {"not", {eq(2, 4), op(EFI_IFR_NOT_OP)}, true},
      {"id equals id", {IfrExpressionOp{EFI_IFR_EQ_ID_ID_OP, 2, 3, 0, {}}}, true},
      {"in list", {IfrExpressionOp{EFI_IFR_EQ_ID_VAL_LIST_OP, 2, 0, 0, {3, 5, 7}}}, true},
      {"not in list", {IfrExpressionOp{EFI_IFR_EQ_ID_VAL_LIST_OP, 2, 0, 0, {3, 7}}}, false},
      {"question ref equal",
       {IfrExpressionOp{EFI_IFR_QUESTION_REF1_OP, 2, 0, 0, {}}, op(EFI_IFR_UINT8_OP, 5), op(EFI_IFR_EQUAL_OP)},
       true},
      {"question ref not equal",
       {IfrExpressionOp{EFI_IFR_QUESTION_REF1_OP, 2, 0, 0, {}}, op(EFI_IFR_UINT16_OP, 5), op(EFI_IFR_NOT_EQUAL_OP)},
       false},
      {"constants", {op(EFI_IFR_TRUE_OP), op(EFI_IFR_ZERO_OP), op(EFI_IFR_OR_OP)}, true},
      {"operator without operands", {op(EFI_IFR_AND_OP)}, false},
      {"two values left", {op(EFI_IFR_TRUE_OP), op(EFI_IFR_TRUE_OP)}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvaluateCondition(IfrCondition{EFI_IFR_SUPPRESS_IF_OP, c.expression}, value, &values), c.holds) << c.name;
  }
}

}  // namespace
}  // namespace zema::testing
