// The bounded IFR walk and the evaluation of the conditions the modules' forms use.
#include "emulator/hii/ifr_parser.h"

#include <algorithm>
#include <cstring>

#include "emulator/base/byte_reader.h"
#include "emulator/base/guid.h"
#include "emulator/base/text_format.h"
#include "emulator/hii/hii_string.h"

namespace zema {
namespace {

std::uint64_t ReadLe(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i > 0; --i) {
    value = (value << 8) | at[i - 1];
  }
  return value;
}
std::uint16_t Le16(const std::uint8_t* at) { return static_cast<std::uint16_t>(ReadLe(at, 2)); }

bool IsSupportedExpression(std::uint8_t op) {
  switch (op) {
    case EFI_IFR_EQ_ID_VAL_OP:
    case EFI_IFR_EQ_ID_ID_OP:
    case EFI_IFR_EQ_ID_VAL_LIST_OP:
    case EFI_IFR_AND_OP:
    case EFI_IFR_OR_OP:
    case EFI_IFR_NOT_OP:
    case EFI_IFR_TRUE_OP:
    case EFI_IFR_FALSE_OP:
    case EFI_IFR_EQUAL_OP:
    case EFI_IFR_NOT_EQUAL_OP:
    case EFI_IFR_QUESTION_REF1_OP:
    case EFI_IFR_UINT8_OP:
    case EFI_IFR_UINT16_OP:
    case EFI_IFR_UINT32_OP:
    case EFI_IFR_UINT64_OP:
    case EFI_IFR_ZERO_OP:
    case EFI_IFR_ONE_OP:
      return true;
    default:
      return false;
  }
}
// The opcode numbers the standard gives to expressions.
bool IsExpressionOpcode(std::uint8_t op) {
  return (op >= EFI_IFR_EQ_ID_VAL_OP && op <= EFI_IFR_NOT_OP) || (op >= 0x2A && op <= 0x5A);
}

// The smallest stored length of the opcodes whose fields the walk reads.
std::size_t MinimumLength(std::uint8_t op) {
  switch (op) {
    case EFI_IFR_FORM_SET_OP:
      return sizeof(EFI_IFR_FORM_SET);
    case EFI_IFR_FORM_OP:
      return sizeof(EFI_IFR_FORM);
    case EFI_IFR_SUBTITLE_OP:
      return sizeof(EFI_IFR_SUBTITLE);
    case EFI_IFR_TEXT_OP:
      return sizeof(EFI_IFR_TEXT);
    case EFI_IFR_REF_OP:
      return sizeof(EFI_IFR_REF);
    case EFI_IFR_ACTION_OP:
      return sizeof(EFI_IFR_ACTION_1);
    case EFI_IFR_CHECKBOX_OP:
      return sizeof(EFI_IFR_CHECKBOX);
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_ONE_OF_OP:
      return offsetof(EFI_IFR_NUMERIC, data);
    case EFI_IFR_ONE_OF_OPTION_OP:
      return offsetof(EFI_IFR_ONE_OF_OPTION, Value);
    case EFI_IFR_STRING_OP:
      return sizeof(EFI_IFR_STRING);
    case EFI_IFR_VARSTORE_OP:
      return offsetof(EFI_IFR_VARSTORE, Name) + 1;
    case EFI_IFR_VARSTORE_EFI_OP:
      return offsetof(EFI_IFR_VARSTORE_EFI, Name) + 1;
    case EFI_IFR_GUID_OP:
      return sizeof(EFI_IFR_GUID);
    case EFI_IFR_DEFAULT_OP:
      return offsetof(EFI_IFR_DEFAULT, Value);
    case EFI_IFR_EQ_ID_VAL_OP:
    case EFI_IFR_EQ_ID_ID_OP:
    case EFI_IFR_EQ_ID_VAL_LIST_OP:
      return 6;
    case EFI_IFR_QUESTION_REF1_OP:
      return sizeof(EFI_IFR_QUESTION_REF1);
    case EFI_IFR_UINT8_OP:
      return 3;
    case EFI_IFR_UINT16_OP:
      return 4;
    case EFI_IFR_UINT32_OP:
      return 6;
    case EFI_IFR_UINT64_OP:
      return 10;
    default:
      return sizeof(EFI_IFR_OP_HEADER);
  }
}

enum class Scope { FormSet, Form, Statement, Condition, Other };
struct ScopeEntry {
  Scope kind;
  std::size_t offset;
  std::size_t index;  // the condition (Condition) or the statement in its form (Statement)
};

class Walker {
 public:
  Walker(const Bytes& package, std::vector<IfrFormSet>* out, std::string* error)
      : data_(package.data()), out_(out), error_(error) {}

  bool Run(std::size_t end) {
    ByteCursor cursor(std::span<const std::uint8_t>(data_, end), sizeof(EFI_HII_PACKAGE_HEADER));
    while (!cursor.AtEnd()) {
      const std::size_t offset = cursor.Offset();
      const Result<EFI_IFR_OP_HEADER> header = cursor.Peek<EFI_IFR_OP_HEADER>("opcode header");
      if (!header) return Fail(header.error().message);
      const std::size_t length = header->Length & 0x7F;
      if (length < sizeof(EFI_IFR_OP_HEADER)) {
        return Fail(Format("opcode 0x%02x at offset %zu has length %zu", header->OpCode, offset, length));
      }
      const auto bytes = cursor.Bytes(length, "opcode");
      if (!bytes)
        return Fail(cursor.Reader().OutOfRange(Format("opcode 0x%02x", header->OpCode), offset, length).message);
      const std::uint8_t* op = bytes->data();
      if (length < MinimumLength(op[0])) {
        return Fail(Format("opcode 0x%02x at offset %zu is %zu bytes, shorter than its layout (%zu)", op[0], offset,
                           length, MinimumLength(op[0])));
      }
      if (!Opcode(op, length, offset)) {
        return false;
      }
    }
    if (!scopes_.empty()) {
      return Fail(Format("scope opened at offset %zu is not closed by the end of the package", scopes_.back().offset));
    }
    return true;
  }

 private:
  bool Fail(std::string text) {
    *error_ = std::move(text);
    return false;
  }

  IfrFormSet* CurrentFormSet() {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->kind == Scope::FormSet) return &out_->back();
    }
    return nullptr;
  }
  IfrForm* CurrentForm() {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->kind == Scope::Form) return &out_->back().forms.back();
    }
    return nullptr;
  }
  IfrStatement* CurrentStatement() {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->kind == Scope::Statement) return &out_->back().forms.back().statements[it->index];
      if (it->kind == Scope::Form) return nullptr;
    }
    return nullptr;
  }

  // A condition whose expression is still being read: the innermost scope, before its body.
  IfrCondition* CollectingCondition() {
    if (scopes_.empty() || scopes_.back().kind != Scope::Condition || conditionBodyStarted_) return nullptr;
    return &out_->back().conditions[scopes_.back().index];
  }

  bool Expression(const std::uint8_t* op, std::size_t length, std::size_t offset, IfrCondition* condition) {
    if (!IsSupportedExpression(op[0])) {
      return Fail(Format("expression opcode 0x%02x at offset %zu is not evaluated by this browser", op[0], offset));
    }
    // None of the evaluated ones opens a scope; one that did would hide the rest of the expression.
    if (op[1] & 0x80) return Fail(Format("expression opcode 0x%02x at offset %zu opens a scope", op[0], offset));
    IfrExpressionOp e;
    e.opcode = op[0];
    switch (op[0]) {
      case EFI_IFR_EQ_ID_VAL_OP:
        e.question = Le16(op + 2);
        e.value = Le16(op + 4);
        break;
      case EFI_IFR_EQ_ID_ID_OP:
        e.question = Le16(op + 2);
        e.otherQuestion = Le16(op + 4);
        break;
      case EFI_IFR_EQ_ID_VAL_LIST_OP: {
        e.question = Le16(op + 2);
        const std::size_t count = Le16(op + 4);
        if (count > (length - 6) / 2) {
          return Fail(Format("value list of %zu entries at offset %zu runs past its opcode (%zu bytes)", count, offset,
                             length));
        }
        for (std::size_t i = 0; i < count; ++i) e.list.push_back(Le16(op + 6 + 2 * i));
        break;
      }
      case EFI_IFR_QUESTION_REF1_OP:
        e.question = Le16(op + 2);
        break;
      case EFI_IFR_UINT8_OP:
        e.value = op[2];
        break;
      case EFI_IFR_UINT16_OP:
        e.value = ReadLe(op + 2, 2);
        break;
      case EFI_IFR_UINT32_OP:
        e.value = ReadLe(op + 2, 4);
        break;
      case EFI_IFR_UINT64_OP:
        e.value = ReadLe(op + 2, 8);
        break;
      default:
        break;
    }
    condition->expression.push_back(std::move(e));
    return true;
  }

  bool Opcode(const std::uint8_t* op, std::size_t length, std::size_t offset) {
    const bool scope = (op[1] & 0x80) != 0;
    if (IfrCondition* condition = CollectingCondition()) {
      if (IsExpressionOpcode(op[0])) return Expression(op, length, offset, condition);
      if (condition->expression.empty()) {
        return Fail(Format("condition at offset %zu has no expression", scopes_.back().offset));
      }
      conditionBodyStarted_ = true;
    }
    if (op[0] == EFI_IFR_END_OP) {
      if (scopes_.empty()) return Fail(Format("END at offset %zu closes no scope", offset));
      if (scopes_.back().kind == Scope::Condition && !conditionBodyStarted_ &&
          out_->back().conditions[scopes_.back().index].expression.empty()) {
        return Fail(Format("condition at offset %zu has no expression", scopes_.back().offset));
      }
      scopes_.pop_back();
      conditionBodyStarted_ = true;  // an enclosing condition's body goes on
      return true;
    }
    Scope opened = Scope::Other;
    std::size_t index = 0;
    switch (op[0]) {
      case EFI_IFR_FORM_SET_OP: {
        // Formsets and forms do not nest: the model's current formset and form are the last ones.
        if (CurrentFormSet() != nullptr) return Fail(Format("formset at offset %zu is inside another formset", offset));
        IfrFormSet set;
        std::memcpy(&set.guid, op + 2, sizeof(EFI_GUID));
        set.title = Le16(op + 18);
        set.help = Le16(op + 20);
        const std::size_t classes = op[22] & 3;
        if (classes > (length - sizeof(EFI_IFR_FORM_SET)) / sizeof(EFI_GUID)) {
          return Fail(
              Format("formset at offset %zu names %zu class GUIDs past its length %zu", offset, classes, length));
        }
        for (std::size_t i = 0; i < classes; ++i) {
          EFI_GUID guid;
          std::memcpy(&guid, op + sizeof(EFI_IFR_FORM_SET) + i * sizeof(EFI_GUID), sizeof guid);
          set.classGuids.push_back(guid);
        }
        out_->push_back(std::move(set));
        opened = Scope::FormSet;
        break;
      }
      case EFI_IFR_FORM_OP: {
        IfrFormSet* set = CurrentFormSet();
        if (set == nullptr) return Fail(Format("form at offset %zu is outside a formset", offset));
        if (CurrentForm() != nullptr) return Fail(Format("form at offset %zu is inside another form", offset));
        set->forms.push_back(IfrForm{Le16(op + 2), Le16(op + 4), {}});
        opened = Scope::Form;
        break;
      }
      case EFI_IFR_VARSTORE_OP:
      case EFI_IFR_VARSTORE_EFI_OP: {
        IfrFormSet* set = CurrentFormSet();
        if (set == nullptr) return Fail(Format("store at offset %zu is outside a formset", offset));
        IfrVarStore store;
        store.opcode = op[0];
        std::size_t nameAt;
        if (op[0] == EFI_IFR_VARSTORE_OP) {
          std::memcpy(&store.guid, op + 2, sizeof(EFI_GUID));
          store.id = Le16(op + 18);
          store.size = Le16(op + 20);
          nameAt = offsetof(EFI_IFR_VARSTORE, Name);
        } else {
          store.id = Le16(op + 2);
          std::memcpy(&store.guid, op + 4, sizeof(EFI_GUID));
          store.attributes = static_cast<std::uint32_t>(ReadLe(op + 20, 4));
          store.size = Le16(op + 24);
          nameAt = offsetof(EFI_IFR_VARSTORE_EFI, Name);
        }
        const void* nul = std::memchr(op + nameAt, 0, length - nameAt);
        if (nul == nullptr) return Fail(Format("store name at offset %zu is not terminated within its opcode", offset));
        for (const std::uint8_t* c = op + nameAt; c != nul; ++c) store.name.push_back(*c);
        set->stores.push_back(std::move(store));
        break;
      }
      case EFI_IFR_SUPPRESS_IF_OP:
      case EFI_IFR_GRAY_OUT_IF_OP: {
        IfrFormSet* set = CurrentFormSet();
        if (set == nullptr || !scope) {
          return Fail(Format("condition at offset %zu is outside a formset or has no scope", offset));
        }
        index = set->conditions.size();
        set->conditions.push_back(IfrCondition{op[0], {}});
        scopes_.push_back({Scope::Condition, offset, index});
        conditionBodyStarted_ = false;
        return true;
      }
      case EFI_IFR_ONE_OF_OPTION_OP: {
        IfrStatement* owner = CurrentStatement();
        if (owner == nullptr || owner->opcode != EFI_IFR_ONE_OF_OP) {
          return Fail(Format("option at offset %zu is outside a one-of", offset));
        }
        const std::uint8_t width = IfrTypeWidth(op[5]);
        if (width > length - offsetof(EFI_IFR_ONE_OF_OPTION, Value)) {
          return Fail(Format("option value at offset %zu runs past its opcode", offset));
        }
        owner->options.push_back(IfrOption{Le16(op + 2), op[4], ReadLe(op + 6, width)});
        break;
      }
      case EFI_IFR_DEFAULT_OP: {
        IfrStatement* owner = CurrentStatement();
        if (owner == nullptr || !owner->IsQuestion()) {
          return Fail(Format("default at offset %zu is outside a question", offset));
        }
        // A default with a scope takes its value from an expression, which is not evaluated:
        // the question then has no constant default.
        if (scope) break;
        const std::uint8_t type = op[4];
        const std::size_t width = type == EFI_IFR_TYPE_STRING ? sizeof(EFI_STRING_ID) : IfrTypeWidth(type);
        if (width == 0 || width > length - offsetof(EFI_IFR_DEFAULT, Value)) {
          return Fail(Format("default at offset %zu has type %u or a value past its opcode", offset, type));
        }
        owner->defaults.push_back(IfrDefault{Le16(op + 2), ReadLe(op + offsetof(EFI_IFR_DEFAULT, Value), width)});
        break;
      }
      case EFI_IFR_SUBTITLE_OP:
      case EFI_IFR_TEXT_OP:
      case EFI_IFR_REF_OP:
      case EFI_IFR_ACTION_OP:
      case EFI_IFR_CHECKBOX_OP:
      case EFI_IFR_NUMERIC_OP:
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_STRING_OP:
        if (!Statement(op, length, offset)) return false;
        opened = Scope::Statement;
        index = CurrentForm()->statements.size() - 1;
        break;
      case EFI_IFR_GUID_OP: {
        EFI_GUID guid;
        std::memcpy(&guid, op + 2, sizeof guid);
        if (SameGuid(guid, FORM_LABEL_GUID) && length >= sizeof(EFI_IFR_GUID_LABEL) &&
            op[18] == EFI_IFR_EXTEND_OP_LABEL) {
          IfrForm* form = CurrentForm();
          if (form == nullptr) return Fail(Format("label at offset %zu is outside a form", offset));
          IfrStatement label;
          label.opcode = EFI_IFR_GUID_OP;
          label.offset = offset;
          label.label = Le16(op + 19);
          label.conditions = ActiveConditions();
          form->statements.push_back(std::move(label));
          opened = Scope::Statement;
          index = form->statements.size() - 1;
        }
        break;
      }
      default:
        break;  // opcodes the model keeps nothing of; their scopes are still followed
    }
    if (scope) scopes_.push_back({opened, offset, index});
    return true;
  }

  std::vector<std::size_t> ActiveConditions() const {
    std::vector<std::size_t> out;
    for (const ScopeEntry& entry : scopes_) {
      if (entry.kind == Scope::Condition) out.push_back(entry.index);
    }
    return out;
  }

  bool Statement(const std::uint8_t* op, std::size_t length, std::size_t offset) {
    IfrForm* form = CurrentForm();
    if (form == nullptr) return Fail(Format("statement 0x%02x at offset %zu is outside a form", op[0], offset));
    IfrStatement s;
    s.opcode = op[0];
    s.offset = offset;
    s.prompt = Le16(op + 2);
    s.help = Le16(op + 4);
    s.conditions = ActiveConditions();
    const bool question = op[0] != EFI_IFR_SUBTITLE_OP && op[0] != EFI_IFR_TEXT_OP;
    if (question) {
      s.questionId = Le16(op + 6);
      s.varStore = Le16(op + 8);
      s.varOffset = Le16(op + 10);
      s.questionFlags = op[12];
    }
    switch (op[0]) {
      case EFI_IFR_SUBTITLE_OP:
        s.flags = op[6];
        break;
      case EFI_IFR_TEXT_OP:
        s.textTwo = Le16(op + 6);
        break;
      case EFI_IFR_REF_OP:
        // The longer layouts add a question, a formset and a device path: each read only when
        // the opcode's length holds it.
        s.refForm = Le16(op + 13);
        if (length >= offsetof(EFI_IFR_REF3, FormSetId)) s.refQuestion = Le16(op + offsetof(EFI_IFR_REF3, QuestionId));
        if (length >= sizeof(EFI_IFR_REF3)) {
          std::memcpy(&s.refFormSet, op + offsetof(EFI_IFR_REF3, FormSetId), sizeof s.refFormSet);
          s.refNamesFormSet = true;
        }
        if (length >= sizeof(EFI_IFR_REF4)) s.refDevicePath = Le16(op + offsetof(EFI_IFR_REF4, DevicePath));
        break;
      case EFI_IFR_ACTION_OP:
        if (length >= sizeof(EFI_IFR_ACTION)) s.questionConfig = Le16(op + 13);
        break;
      case EFI_IFR_CHECKBOX_OP:
        s.flags = op[13];
        s.width = 1;
        break;
      case EFI_IFR_NUMERIC_OP:
      case EFI_IFR_ONE_OF_OP: {
        s.flags = op[13];
        s.width = static_cast<std::uint8_t>(1u << (s.flags & EFI_IFR_NUMERIC_SIZE));
        const std::size_t at = offsetof(EFI_IFR_NUMERIC, data);
        if (std::size_t{3} * s.width > length - at) {
          return Fail(Format("range of opcode 0x%02x at offset %zu runs past its length %zu", op[0], offset, length));
        }
        s.minimum = ReadLe(op + at, s.width);
        s.maximum = ReadLe(op + at + s.width, s.width);
        s.step = ReadLe(op + at + 2 * s.width, s.width);
        break;
      }
      case EFI_IFR_STRING_OP:
        s.minSize = op[13];
        s.maxSize = op[14];
        s.flags = op[15];
        s.width = static_cast<std::uint8_t>(std::min<std::size_t>(255, std::size_t{s.maxSize} * 2));
        break;
      default:
        break;
    }
    form->statements.push_back(std::move(s));
    return true;
  }

  const std::uint8_t* data_;
  std::vector<IfrFormSet>* out_;
  std::string* error_;
  std::vector<ScopeEntry> scopes_;
  bool conditionBodyStarted_ = true;
};

}  // namespace

std::uint8_t IfrTypeWidth(std::uint8_t type) {
  switch (type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN:
      return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16:
      return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32:
      return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64:
      return 8;
    default:
      return 0;
  }
}

std::optional<std::uint64_t> IfrDefaultValue(const IfrStatement& s, std::uint16_t defaultId) {
  for (const IfrDefault& d : s.defaults) {
    if (d.defaultId == defaultId) return d.value;
  }
  // The flags declare the standard and manufacturing defaults only.
  const bool standard = defaultId == EFI_HII_DEFAULT_CLASS_STANDARD;
  if (!standard && defaultId != EFI_HII_DEFAULT_CLASS_MANUFACTURING) return std::nullopt;
  switch (s.opcode) {
    case EFI_IFR_CHECKBOX_OP:
      return (s.flags & (standard ? EFI_IFR_CHECKBOX_DEFAULT : EFI_IFR_CHECKBOX_DEFAULT_MFG)) != 0 ? 1 : 0;
    case EFI_IFR_ONE_OF_OP:
      for (const IfrOption& option : s.options) {
        if ((option.flags & (standard ? EFI_IFR_OPTION_DEFAULT : EFI_IFR_OPTION_DEFAULT_MFG)) != 0) return option.value;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

const IfrVarStore* IfrFormSet::Store(EFI_VARSTORE_ID id) const {
  for (const IfrVarStore& store : stores) {
    if (store.id == id) return &store;
  }
  return nullptr;
}

const IfrStatement* IfrFormSet::Question(EFI_QUESTION_ID id) const {
  for (const IfrForm& form : forms) {
    for (const IfrStatement& s : form.statements) {
      if (s.IsQuestion() && s.questionId == id) return &s;
    }
  }
  return nullptr;
}

Result<std::vector<IfrFormSet>> ParseFormsPackage(const Bytes& package) {
  if (package.size() < sizeof(EFI_HII_PACKAGE_HEADER)) {
    return Error{Format("forms package of %zu bytes is shorter than its header", package.size())};
  }
  const std::size_t length = package[0] | (package[1] << 8) | (std::size_t{package[2]} << 16);
  if (length < sizeof(EFI_HII_PACKAGE_HEADER) || length > package.size()) {
    return Error{Format("forms package length %zu does not fit its %zu bytes", length, package.size())};
  }
  std::vector<IfrFormSet> formSets;
  std::string error;
  Walker walker(package, &formSets, &error);
  if (!walker.Run(length)) return Error{std::move(error)};
  return formSets;
}

Status ReadStringTablesInto(const HiiPackageList& list, StringTables* tables) {
  for (const Bytes& package : list.packages) {
    if (PackageType(package) != EFI_HII_PACKAGE_STRINGS) continue;
    Result<HiiStringPackage> parsed = ParseStringPackage(package);
    if (!parsed) return parsed.error();
    auto& table = (*tables)[parsed->language];
    for (auto& [id, text] : parsed->strings) table[id] = std::move(text);
  }
  return {};
}

Result<StringTables> ReadStringTables(const HiiPackageList& list) {
  StringTables tables;
  if (Status read = ReadStringTablesInto(list, &tables); !read) return read.error();
  return tables;
}

bool EvaluateCondition(const IfrCondition& condition, QuestionValueFn value, const void* context) {
  std::vector<std::uint64_t> stack;
  auto pop = [&stack](std::uint64_t* out) {
    if (stack.empty()) return false;
    *out = stack.back();
    stack.pop_back();
    return true;
  };
  for (const IfrExpressionOp& e : condition.expression) {
    const std::optional<std::uint64_t> q = e.question != 0 ? value(context, e.question) : std::nullopt;
    std::uint64_t a = 0, b = 0;
    switch (e.opcode) {
      case EFI_IFR_EQ_ID_VAL_OP:
        stack.push_back(q && *q == e.value);
        break;
      case EFI_IFR_EQ_ID_ID_OP: {
        const std::optional<std::uint64_t> other = value(context, e.otherQuestion);
        stack.push_back(q && other && *q == *other);
        break;
      }
      case EFI_IFR_EQ_ID_VAL_LIST_OP: {
        bool found = false;
        for (std::uint16_t v : e.list) found = found || (q && *q == v);
        stack.push_back(found);
        break;
      }
      case EFI_IFR_QUESTION_REF1_OP:
        stack.push_back(q.value_or(0));
        break;
      case EFI_IFR_TRUE_OP:
      case EFI_IFR_ONE_OP:
        stack.push_back(1);
        break;
      case EFI_IFR_FALSE_OP:
      case EFI_IFR_ZERO_OP:
        stack.push_back(0);
        break;
      case EFI_IFR_UINT8_OP:
      case EFI_IFR_UINT16_OP:
      case EFI_IFR_UINT32_OP:
      case EFI_IFR_UINT64_OP:
        stack.push_back(e.value);
        break;
      case EFI_IFR_NOT_OP:
        if (!pop(&a)) return false;
        stack.push_back(a == 0);
        break;
      default:  // the binary operators
        if (!pop(&b) || !pop(&a)) return false;
        if (e.opcode == EFI_IFR_AND_OP)
          stack.push_back(a != 0 && b != 0);
        else if (e.opcode == EFI_IFR_OR_OP)
          stack.push_back(a != 0 || b != 0);
        else if (e.opcode == EFI_IFR_EQUAL_OP)
          stack.push_back(a == b);
        else
          stack.push_back(a != b);
        break;
    }
  }
  return stack.size() == 1 && stack.back() != 0;
}

}  // namespace zema
