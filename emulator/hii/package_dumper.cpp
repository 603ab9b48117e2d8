// The package dumper.
#include "emulator/hii/package_dumper.h"

#include "emulator/base/guid.h"
#include "emulator/base/text_format.h"
#include "emulator/base/utf.h"
#include "emulator/hii/ifr_parser.h"

namespace zema {
namespace {

const char* OpcodeName(std::uint8_t opcode) {
  switch (opcode) {
    case EFI_IFR_SUBTITLE_OP:
      return "subtitle";
    case EFI_IFR_TEXT_OP:
      return "text";
    case EFI_IFR_REF_OP:
      return "ref";
    case EFI_IFR_ACTION_OP:
      return "action";
    case EFI_IFR_CHECKBOX_OP:
      return "checkbox";
    case EFI_IFR_NUMERIC_OP:
      return "numeric";
    case EFI_IFR_ONE_OF_OP:
      return "one-of";
    case EFI_IFR_STRING_OP:
      return "string";
    case EFI_IFR_GUID_OP:
      return "label";
    default:
      return "opcode";
  }
}

// Escapes quotes, backslashes and control characters, so that one text stays on one line.
std::string Quoted(const std::u16string& text) {
  std::string out = "\"";
  for (char c : Utf8(text)) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20)
      out += Format("\\x%02x", static_cast<unsigned>(c));
    else
      out += c;
  }
  return out + "\"";
}

class Dumper {
 public:
  Dumper(const StringTables& tables, const std::string& language) : tables_(tables) {
    table_ = tables.find(language);
    if (table_ == tables.end()) table_ = tables.begin();
  }

  std::string Text(EFI_STRING_ID id) const {
    if (table_ != tables_.end()) {
      const auto it = table_->second.find(id);
      if (it != table_->second.end()) return Quoted(it->second);
    }
    return Format("<string %u missing>", static_cast<unsigned>(id));
  }

  std::string Condition(const IfrCondition& c) const {
    std::string out = c.opcode == EFI_IFR_SUPPRESS_IF_OP ? "suppress-if" : "gray-out-if";
    for (const IfrExpressionOp& e : c.expression) {
      switch (e.opcode) {
        case EFI_IFR_EQ_ID_VAL_OP:
          out += Format(" q%u==%llu", e.question, static_cast<unsigned long long>(e.value));
          break;
        case EFI_IFR_EQ_ID_ID_OP:
          out += Format(" q%u==q%u", e.question, e.otherQuestion);
          break;
        case EFI_IFR_EQ_ID_VAL_LIST_OP: {
          out += Format(" q%u in (", e.question);
          for (std::size_t i = 0; i < e.list.size(); ++i) out += Format(i == 0 ? "%u" : ",%u", e.list[i]);
          out += ")";
          break;
        }
        case EFI_IFR_QUESTION_REF1_OP:
          out += Format(" q%u", e.question);
          break;
        case EFI_IFR_AND_OP:
          out += " and";
          break;
        case EFI_IFR_OR_OP:
          out += " or";
          break;
        case EFI_IFR_NOT_OP:
          out += " not";
          break;
        case EFI_IFR_EQUAL_OP:
          out += " ==";
          break;
        case EFI_IFR_NOT_EQUAL_OP:
          out += " !=";
          break;
        case EFI_IFR_TRUE_OP:
          out += " true";
          break;
        case EFI_IFR_FALSE_OP:
          out += " false";
          break;
        case EFI_IFR_ONE_OP:
          out += " 1";
          break;
        case EFI_IFR_ZERO_OP:
          out += " 0";
          break;
        default:
          out += Format(" %llu", static_cast<unsigned long long>(e.value));
          break;
      }
    }
    return out;
  }

  void FormSet(const IfrFormSet& set, std::string* out) const {
    *out += Format("  formset %s %s help %s\n", GuidText(set.guid).c_str(), Text(set.title).c_str(),
                   Text(set.help).c_str());
    for (const EFI_GUID& guid : set.classGuids) *out += "    class " + GuidText(guid) + "\n";
    for (const IfrVarStore& store : set.stores) {
      *out += Format("    %s %u %s %s size %u", store.opcode == EFI_IFR_VARSTORE_OP ? "varstore" : "efivarstore",
                     store.id, Quoted(store.name).c_str(), GuidText(store.guid).c_str(), store.size);
      if (store.opcode == EFI_IFR_VARSTORE_EFI_OP) *out += Format(" attributes 0x%x", store.attributes);
      *out += "\n";
    }
    for (const IfrForm& form : set.forms) {
      *out += Format("    form %u %s\n", form.id, Text(form.title).c_str());
      for (const IfrStatement& s : form.statements) Statement(set, s, out);
    }
  }

  void Statement(const IfrFormSet& set, const IfrStatement& s, std::string* out) const {
    // Each enclosing condition indents what it holds.
    std::string indent(6, ' ');
    for (std::size_t index : s.conditions) {
      *out += indent + "[" + Condition(set.conditions[index]) + "]\n";
      indent += "  ";
    }
    if (s.opcode == EFI_IFR_GUID_OP) {
      *out += indent + Format("label %u\n", s.label);
      return;
    }
    *out += indent + OpcodeName(s.opcode) + " " + Text(s.prompt);
    if (s.IsQuestion()) {
      *out += Format(" id %u", s.questionId);
      if (s.varStore != 0) *out += Format(" store %u offset %u", s.varStore, s.varOffset);
      if (s.questionFlags != 0) *out += Format(" flags 0x%02x", s.questionFlags);
    }
    switch (s.opcode) {
      case EFI_IFR_TEXT_OP:
        if (s.textTwo != 0) *out += " text " + Text(s.textTwo);
        break;
      case EFI_IFR_REF_OP:
        *out += Format(" -> form %u", s.refForm);
        break;
      case EFI_IFR_NUMERIC_OP:
        *out += Format(" width %u range %llu..%llu step %llu", s.width, static_cast<unsigned long long>(s.minimum),
                       static_cast<unsigned long long>(s.maximum), static_cast<unsigned long long>(s.step));
        break;
      case EFI_IFR_STRING_OP:
        *out += Format(" length %u..%u", s.minSize, s.maxSize);
        break;
      default:
        break;
    }
    *out += "\n";
    if (s.help != 0) *out += indent + "  help " + Text(s.help) + "\n";
    for (const IfrOption& option : s.options) {
      *out += indent + Format("  option %llu %s%s\n", static_cast<unsigned long long>(option.value),
                              Text(option.text).c_str(), (option.flags & EFI_IFR_OPTION_DEFAULT) ? " (default)" : "");
    }
  }

 private:
  const StringTables& tables_;
  StringTables::const_iterator table_;
};

}  // namespace

Result<std::string> DumpPackageList(const std::uint8_t* data, std::size_t size, const std::string& language) {
  const Result<HiiPackageList> read = ParsePackageList(data, size);
  if (!read) return read.error();
  const HiiPackageList& list = *read;
  std::string out = "package list " + GuidText(list.guid) + "\n";
  // What the string packages before an unreadable one gave is still shown.
  StringTables tables;
  const Status strings = ReadStringTablesInto(list, &tables);
  const Dumper dumper(tables, language);
  for (const Bytes& package : list.packages) {
    if (PackageType(package) != EFI_HII_PACKAGE_FORMS) continue;
    out += Format("forms package (%zu bytes)\n", package.size());
    const Result<std::vector<IfrFormSet>> sets = ParseFormsPackage(package);
    if (!sets) {
      out += "  unreadable: " + sets.Message() + "\n";
      continue;
    }
    for (const IfrFormSet& set : *sets) dumper.FormSet(set, &out);
  }
  if (!strings) out += "strings unreadable: " + strings.Message() + "\n";
  for (const auto& [lang, strings] : tables) {
    out += "strings " + lang + "\n";
    for (const auto& [id, value] : strings) out += Format("  %u %s\n", id, Quoted(value).c_str());
  }
  for (const Bytes& package : list.packages) {
    const std::uint8_t type = PackageType(package);
    if (type != EFI_HII_PACKAGE_FORMS && type != EFI_HII_PACKAGE_STRINGS) {
      out += Format("package type 0x%02x (%zu bytes)\n", type, package.size());
    }
  }
  return out;
}

}  // namespace zema
