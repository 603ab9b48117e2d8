// The "Configured VLAN List" of a controller's form, rebuilt from the controller's VLANs.
#include "support/form_update.h"
#include "support/hii_strings.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/print.h"
#include "support/strings.h"
#include "vlan/vlan_driver.h"

namespace {

constexpr UINTN ENTRY_TEXT_CHARS = 30;
constexpr UINTN ID_WIDTH = 4;  // the VLAN ID's column

// "  VLAN ID:" + the ID right-aligned in four positions + ", Priority:" + the priority.
VOID FormatEntryText(CHAR16* Text, CONST EFI_VLAN_FIND_DATA* Entry) {
  CHAR16 Digits[6];
  Utf16CopyBounded(Text, ENTRY_TEXT_CHARS, u"  VLAN ID:");
  ValueToUnicode(Digits, sizeof(Digits), 0, Entry->VlanId, 5);
  // Another driver's ID can have five digits: then there is no padding, never a negative count.
  for (UINTN Pad = Utf16Length(Digits); Pad < ID_WIDTH; Pad++) {
    Utf16AppendBounded(Text, ENTRY_TEXT_CHARS, u" ");
  }
  Utf16AppendBounded(Text, ENTRY_TEXT_CHARS, Digits);
  Utf16AppendBounded(Text, ENTRY_TEXT_CHARS, u", Priority:");
  ValueToUnicode(Digits, 5 * sizeof(CHAR16), 0, Entry->Priority, 4);
  Utf16AppendBounded(Text, ENTRY_TEXT_CHARS, Digits);
}

}  // namespace

VOID RefreshVlanList(VLAN_CONTROLLER_RECORD* Record) {
  UINT16 Count = 0;
  EFI_VLAN_FIND_DATA* Entries = nullptr;
  const EFI_STATUS Status = Record->VlanConfig->Find(Record->VlanConfig, nullptr, &Count, &Entries);
  // A failed search, or a count without entries, lists nothing.
  if (EFI_ERROR(Status) || Entries == nullptr) {
    Count = 0;
  }
  if (Count > MAX_LISTED_VLANS) {
    Count = MAX_LISTED_VLANS;
  }
  OPCODE_BUFFER* Start = NewOpcodeBuffer();
  OPCODE_BUFFER* End = NewOpcodeBuffer();
  UINT16 Ids[MAX_LISTED_VLANS];
  BOOLEAN Built = Start != nullptr && End != nullptr && AppendLabel(Start, LABEL_LIST_START) != nullptr &&
                  AppendLabel(End, LABEL_LIST_END) != nullptr;
  for (UINTN Index = 0; Built && Index < Count; Index++) {
    CHAR16 Text[ENTRY_TEXT_CHARS];
    FormatEntryText(Text, &Entries[Index]);
    EFI_IFR_CHECKBOX Checkbox;
    MemZero(&Checkbox, sizeof(Checkbox));
    Checkbox.Question.Header.Prompt = StoreHiiText(Record->HiiHandle, 0, Text);
    Checkbox.Question.Header.Help = VLAN_STR_LIST_ENTRY_HELP;
    Checkbox.Question.QuestionId = (EFI_QUESTION_ID)(QID_LIST_BASE + Index);
    Checkbox.Question.VarStoreId = VLAN_VARSTORE_ID;
    Checkbox.Question.VarStoreInfo.VarOffset = (UINT16)(offsetof(VLAN_NV_DATA, RemoveMarks) + Index);
    Built = AppendOpcode(Start, &Checkbox, EFI_IFR_CHECKBOX_OP, sizeof(Checkbox)) != nullptr;
    Ids[Index] = Entries[Index].VlanId;
  }
  // The record changes only with the form, so checkbox i and VlanIds entry i stay one VLAN.
  if (Built && !EFI_ERROR(ReplaceFormSection(Record->HiiHandle, &VLAN_FORMSET_GUID, FORM_VLAN, Start, End))) {
    Record->VlanCount = Count;
    MemCopy(Record->VlanIds, Ids, Count * sizeof(UINT16));
  }
  FreeOpcodeBuffer(Start);
  FreeOpcodeBuffer(End);
  if (Entries != nullptr) {
    PoolFree(Entries);
  }
}
