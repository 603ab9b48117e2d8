// What the setup browser core's files share: value widths, the kinds of question, texts by
// language and the traced call into a driver's Callback. For setup_browser*.cpp only.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "emulator/base/guid.h"
#include "emulator/base/status_names.h"
#include "emulator/base/text_format.h"
#include "emulator/core/device_path_services.h"
#include "emulator/core/machine.h"
#include "emulator/core/protocol_db.h"
#include "emulator/core/service_shim.h"
#include "emulator/hii/browser_core.h"
#include "emulator/hii/config_routing.h"

namespace zema::browser_parts {

inline std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

inline std::u16string HexBytes(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += Format("%02x", bytes[i]);
  return Widen(out);
}

inline std::optional<std::uint64_t> ValueOf(const void* context, EFI_QUESTION_ID id) {
  return static_cast<const BrowserCore*>(context)->QuestionValue(id);
}

inline std::uint8_t CallbackType(const IfrStatement& s) {
  switch (s.opcode) {
    case EFI_IFR_CHECKBOX_OP:
      return EFI_IFR_TYPE_BOOLEAN;
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_ONE_OF_OP:
      return s.flags & EFI_IFR_NUMERIC_SIZE;
    case EFI_IFR_ACTION_OP:
      return EFI_IFR_TYPE_ACTION;
    case EFI_IFR_REF_OP:
      return EFI_IFR_TYPE_REF;
    case EFI_IFR_STRING_OP:
      return EFI_IFR_TYPE_STRING;
    default:
      return EFI_IFR_TYPE_UNDEFINED;
  }
}

inline std::uint64_t WidthMask(std::size_t width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

inline std::u16string TextIn(const StringTables& tables, const std::string& language, EFI_STRING_ID id) {
  auto table = tables.find(language);
  if (table == tables.end()) table = tables.begin();
  if (table == tables.end()) return {};
  const auto it = table->second.find(id);
  return it == table->second.end() ? std::u16string{} : it->second;
}

inline bool IsValueQuestion(const IfrStatement& s) {
  return s.opcode == EFI_IFR_CHECKBOX_OP || s.opcode == EFI_IFR_NUMERIC_OP || s.opcode == EFI_IFR_ONE_OF_OP ||
         s.opcode == EFI_IFR_STRING_OP;
}

// Whether a value is one the question accepts: within its width, range and step, or one of its options.
inline bool Allowed(const IfrStatement& s, std::uint64_t value) {
  if (s.opcode == EFI_IFR_CHECKBOX_OP) return value <= 1;
  if ((value & ~WidthMask(s.width)) != 0) return false;
  if (s.opcode == EFI_IFR_NUMERIC_OP) {
    return value >= s.minimum && value <= s.maximum && (s.step == 0 || (value - s.minimum) % s.step == 0);
  }
  for (const IfrOption& option : s.options) {
    if (option.value == value) return true;
  }
  return false;
}

// What a person can act on: a question, or a reference without a question id.
inline bool Selectable(const IfrStatement& s) { return s.IsQuestion() || s.opcode == EFI_IFR_REF_OP; }

inline bool IsZeroGuid(const EFI_GUID& guid) { return SameGuid(guid, EFI_GUID{}); }

// The bytes a string question holds in its store: its maximum size in UCS-2 units.
inline std::size_t TextBytes(const IfrStatement& s) { return std::size_t{s.maxSize} * sizeof(char16_t); }

// The driver's Callback member for question s, traced as a call into its image.
inline EFI_STATUS AccessCallback(EFI_HII_CONFIG_ACCESS_PROTOCOL* access, EFI_BROWSER_ACTION action,
                                 const IfrStatement& s, EFI_IFR_TYPE_VALUE* value,
                                 EFI_BROWSER_ACTION_REQUEST* request) {
  return CallInto(
      "ConfigAccess.Callback",
      [&](TraceArgs& a) {
        a.In("Action", TraceKind::BrowserAction, action).In("QuestionId", TraceKind::Number, s.questionId);
        a.In("Type", TraceKind::Number, CallbackType(s));
        if (value != nullptr) a.In("Value", TraceKind::Hex, value->u64).Out("Value", TraceKind::Hex, &value->u64);
        a.Out("ActionRequest", TraceKind::Number, request);
      },
      access->Callback, access, action, s.questionId, CallbackType(s), value, request);
}

}  // namespace zema::browser_parts
