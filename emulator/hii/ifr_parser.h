// The IFR of a forms package read into a model of formsets, forms, statements, stores and the
// conditions around them. Every opcode is checked against what is left of its package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emulator/hii/hii_database.h"

namespace zema {

// One opcode of a condition's expression (postfix order, as stored).
struct IfrExpressionOp {
  std::uint8_t opcode = 0;
  EFI_QUESTION_ID question = 0;       // EQ_ID_*, QUESTION_REF1
  EFI_QUESTION_ID otherQuestion = 0;  // EQ_ID_ID
  std::uint64_t value = 0;            // EQ_ID_VAL, UINTn
  std::vector<std::uint16_t> list;    // EQ_ID_VAL_LIST
};

// A suppress-if or gray-out-if scope.
struct IfrCondition {
  std::uint8_t opcode = 0;
  std::vector<IfrExpressionOp> expression;
};

// A question's EFI_IFR_DEFAULT: a constant for one default store (a string id for strings).
struct IfrDefault {
  std::uint16_t defaultId = 0;
  std::uint64_t value = 0;
};

struct IfrOption {
  EFI_STRING_ID text = 0;
  std::uint8_t flags = 0;
  std::uint64_t value = 0;
};

// A statement or question of a form; the fields an opcode does not carry stay zero.
struct IfrStatement {
  std::uint8_t opcode = 0;
  std::size_t offset = 0;  // in its package
  EFI_STRING_ID prompt = 0;
  EFI_STRING_ID help = 0;
  EFI_STRING_ID textTwo = 0;         // text
  EFI_STRING_ID questionConfig = 0;  // action
  EFI_QUESTION_ID questionId = 0;
  EFI_VARSTORE_ID varStore = 0;
  std::uint16_t varOffset = 0;
  std::uint8_t questionFlags = 0;
  std::uint8_t flags = 0;  // the opcode's own flags
  std::uint8_t width = 0;  // bytes of the value in its store
  std::uint64_t minimum = 0, maximum = 0, step = 0;
  std::uint8_t minSize = 0, maxSize = 0;  // string, in characters
  EFI_FORM_ID refForm = 0;
  EFI_QUESTION_ID refQuestion = 0;  // ref: the question to select in the form it leads to
  EFI_GUID refFormSet{};            // ref: the formset it leads to (zero: this one)
  bool refNamesFormSet = false;     // ref: the opcode carries a formset (its longer layouts)
  EFI_STRING_ID refDevicePath = 0;  // ref: the device-path text of the formset's driver handle
  std::uint16_t label = 0;
  std::vector<IfrOption> options;
  std::vector<IfrDefault> defaults;     // EFI_IFR_DEFAULT opcodes with a constant value
  std::vector<std::size_t> conditions;  // indices into IfrFormSet::conditions, outermost first

  bool IsQuestion() const { return questionId != 0; }
};

struct IfrForm {
  EFI_FORM_ID id = 0;
  EFI_STRING_ID title = 0;
  std::vector<IfrStatement> statements;
};

// A buffer (varstore) or EFI variable (efivarstore) store.
struct IfrVarStore {
  std::uint8_t opcode = 0;
  EFI_VARSTORE_ID id = 0;
  EFI_GUID guid{};
  std::u16string name;
  std::uint16_t size = 0;
  std::uint32_t attributes = 0;
};

struct IfrFormSet {
  EFI_GUID guid{};
  EFI_STRING_ID title = 0;
  EFI_STRING_ID help = 0;
  std::vector<EFI_GUID> classGuids;
  std::vector<IfrVarStore> stores;
  std::vector<IfrForm> forms;
  std::vector<IfrCondition> conditions;

  const IfrVarStore* Store(EFI_VARSTORE_ID id) const;
  const IfrStatement* Question(EFI_QUESTION_ID id) const;
};

// Reads a whole forms package (its package header included). Fails, with an Error naming the
// opcode and its offset, on an opcode shorter than its header or its layout, one running past
// the package, an unbalanced END, or an expression opcode the model does not evaluate.
Result<std::vector<IfrFormSet>> ParseFormsPackage(const Bytes& package);

// The texts of every string package of a list, by language.
using StringTables = std::map<std::string, std::map<EFI_STRING_ID, std::u16string>>;
Result<StringTables> ReadStringTables(const HiiPackageList& list);
// The same read, keeping in `tables` what the packages before an unreadable one gave.
Status ReadStringTablesInto(const HiiPackageList& list, StringTables* tables);

// Whether the expression of a condition holds, with question values from `value` (nullopt
// for an unknown question, which makes its comparison false).
using QuestionValueFn = std::optional<std::uint64_t> (*)(const void* context, EFI_QUESTION_ID id);
bool EvaluateCondition(const IfrCondition& condition, QuestionValueFn value, const void* context);

// The default of a value question for a default store: its EFI_IFR_DEFAULT first, else what
// the opcode's flags declare (a checkbox's default flags, a one-of's default option); nullopt
// when the question has none. For strings the value is a string id.
std::optional<std::uint64_t> IfrDefaultValue(const IfrStatement& s, std::uint16_t defaultId);

// The width in bytes of a value of an IFR numeric type (EFI_IFR_TYPE_NUM_SIZE_* / BOOLEAN), 0 for others.
std::uint8_t IfrTypeWidth(std::uint8_t type);

}  // namespace zema
