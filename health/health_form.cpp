// The health form: one line per health record between the list labels of either formset.
#include "health/health.h"
#include "health/health_packages.h"

#include "support/byte_view.h"
#include "support/config_table.h"
#include "support/form_update.h"
#include "support/hii_strings.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/print.h"
#include "support/startup.h"
#include "support/strings.h"

namespace {

// Size of the shared text buffer in characters, terminator included; the print calls take bytes,
// hence the factor sizeof(CHAR16).
constexpr UINTN TEXT_CHARS = 512;
// Located on the first call of DevicePathText and kept for later ones.
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* DevicePathToTextApi = nullptr;

// Any status without a case of its own, healthy included, reads as healthy.
EFI_STRING_ID StatusTextId(EFI_DRIVER_HEALTH_STATUS Status) {
  switch (Status) {
    case EfiDriverHealthStatusRepairRequired:
      return STR_REPAIR_REQUIRED;
    case EfiDriverHealthStatusConfigurationRequired:
      return STR_CONFIGURATION_REQUIRED;
    case EfiDriverHealthStatusFailed:
      return STR_FAILED;
    case EfiDriverHealthStatusReconnectRequired:
      return STR_RECONNECT_REQUIRED;
    case EfiDriverHealthStatusRebootRequired:
      return STR_REBOOT_REQUIRED;
    default:
      return STR_HEALTHY;
  }
}

// The extra character is the terminator: a text of 3 characters copies 4, or 8 bytes.
CHAR16* CopyText(CONST CHAR16* Text) {
  return static_cast<CHAR16*>(PoolAllocCopy((Utf16Length(Text) + 1) * sizeof(CHAR16), Text));
}

// The name through either component-name protocol (copied), else the device-path text.
CHAR16* RecordName(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle) {
  // The newer protocol is asked first; the older one counts only when the newer gives no name.
  CONST EFI_GUID* CONST Protocols[] = {&EFI_COMPONENT_NAME2_PROTOCOL_GUID, &EFI_COMPONENT_NAME_PROTOCOL_GUID};
  for (CONST EFI_GUID* Protocol : Protocols) {
    CHAR16* Name = nullptr;
    EFI_STATUS Status = ControllerHandle == nullptr
                            ? QueryDriverName(Protocol, DriverHandle, &Name)
                            : QueryControllerName(Protocol, DriverHandle, ControllerHandle, ChildHandle, &Name);
    if (!EFI_ERROR(Status) && Name != nullptr) {
      // The name belongs to the driver that gave it. The copy lets AppendRecordLine free every
      // result the same way, whether it is a name or a device-path text.
      return CopyText(Name);
    }
  }
  if (ControllerHandle == nullptr) {
    return DevicePathText(DriverHandle);
  }
  // The most specific handle names the line: the child when the record has one, else its
  // controller.
  return DevicePathText(ChildHandle != nullptr ? ChildHandle : ControllerHandle);
}

// The GUID of the first formset of the driver-health class in the list; unchanged when none.
// A record without forms has no list: an export of no handle would be every list of the system.
VOID FindHealthFormSet(EFI_HII_HANDLE FormHiiHandle, EFI_GUID* FormSetId) {
  UINT8* List = nullptr;
  UINTN Size = 0;
  if (FormHiiHandle != nullptr && !EFI_ERROR(ExportPackageList(FormHiiHandle, &List, &Size))) {
    // The result can be ignored: without a match *FormSetId keeps the zero GUID that the caller
    // put there.
    FindHealthClassFormSet(List, Size, FormSetId);
    PoolFree(List);
  }
}

// Builds one line in two passes over the caller's Text buffer, first the prompt, then the help,
// and appends the opcode that suits the status. Index is the record's place in the table, not the
// line's place in the form, because Callback looks the record up by it.
VOID AppendRecordLine(OPCODE_BUFFER* Opcodes, CONST HEALTH_RECORD& Record, UINTN Index, CHAR16* Text) {
  CHAR16* DriverName = RecordName(Record.DriverHandle, nullptr, nullptr);
  if (Record.ControllerHandle == nullptr) {
    PrintToUnicode(Text, TEXT_CHARS * sizeof(CHAR16), u"%s", DriverName);
  } else {
    CHAR16* ControllerName = RecordName(Record.DriverHandle, Record.ControllerHandle, Record.ChildHandle);
    PrintToUnicode(Text, TEXT_CHARS * sizeof(CHAR16), u"%s    %s", DriverName, ControllerName);
    if (ControllerName != nullptr) {
      PoolFree(ControllerName);
    }
  }
  if (DriverName != nullptr) {
    PoolFree(DriverName);
  }
  // The prompt must be stored before the help text below overwrites the buffer.
  const EFI_STRING_ID Prompt = StoreHiiText(ManagerHiiHandle, 0, Text);

  CHAR16* StatusText = FetchHiiText(ManagerHiiHandle, StatusTextId(Record.HealthStatus));
  // The newline here and the one before each message leave an empty line between the status and
  // the first message.
  UINTN Used = PrintToUnicode(Text, TEXT_CHARS * sizeof(CHAR16), u"%s\n", StatusText);
  if (StatusText != nullptr) {
    PoolFree(StatusText);
  }
  // The list has no count: an entry with a null HiiHandle ends it, and a record without messages
  // has a null list.
  for (CONST EFI_DRIVER_HEALTH_HII_MESSAGE* Message = Record.MessageList;
       Message != nullptr && Message->HiiHandle != nullptr; Message++) {
    CHAR16* MessageText = FetchHiiText(Message->HiiHandle, Message->StringId);
    // Each message continues where the last one ended, within what is left: with 100 characters
    // used, 412 remain, or 824 bytes.
    Used += PrintToUnicode(Text + Used, (TEXT_CHARS - Used) * sizeof(CHAR16), u"\n%s", MessageText);
    if (MessageText != nullptr) {
      PoolFree(MessageText);
    }
  }
  const EFI_STRING_ID Help = StoreHiiText(ManagerHiiHandle, 0, Text);

  switch (Record.HealthStatus) {
    case EfiDriverHealthStatusConfigurationRequired: {
      EFI_HANDLE FormDriver = nullptr;
      EFI_STRING_ID PathId = 0;
      // The device path of the handle that owns the driver's forms tells the browser whose formset
      // to open. Any failure on the way leaves PathId 0.
      if (!EFI_ERROR(HiiDatabaseApi->GetPackageListHandle(HiiDatabaseApi, Record.FormHiiHandle, &FormDriver))) {
        CHAR16* PathText = DevicePathText(FormDriver);
        if (PathText != nullptr) {
          PathId = StoreHiiText(ManagerHiiHandle, 0, PathText);
          PoolFree(PathText);
        }
      }
      // Without a formset of the driver-health class the reference names no formset.
      EFI_GUID FormSetId = {};
      FindHealthFormSet(Record.FormHiiHandle, &FormSetId);
      EFI_IFR_REF4 Ref = {};
      Ref.Question.Header.Prompt = Prompt;
      Ref.Question.Header.Help = Help;
      Ref.FormSetId = FormSetId;
      Ref.DevicePath = PathId;
      // REF3 is REF4 without the device path at its end, so the shorter length simply cuts that
      // field off when there is no path.
      AppendOpcode(Opcodes, &Ref, EFI_IFR_REF_OP, PathId != 0 ? sizeof(EFI_IFR_REF4) : sizeof(EFI_IFR_REF3));
      break;
    }
    case EfiDriverHealthStatusRepairRequired:
    case EfiDriverHealthStatusReconnectRequired:
    case EfiDriverHealthStatusRebootRequired: {
      EFI_IFR_ACTION Action = {};
      Action.Question.Header.Prompt = Prompt;
      Action.Question.Header.Help = Help;
      // Callback subtracts the same base to find the record, so the table must not change while
      // this line is on show unless the form is rebuilt too.
      Action.Question.QuestionId = static_cast<EFI_QUESTION_ID>(Index + ACTION_QUESTION_BASE);
      Action.Question.Flags = EFI_IFR_FLAG_CALLBACK;
      AppendOpcode(Opcodes, &Action, EFI_IFR_ACTION_OP, sizeof(EFI_IFR_ACTION));
      break;
    }
    default: {
      EFI_IFR_TEXT Line = {};
      Line.Statement.Prompt = Prompt;
      Line.Statement.Help = Help;
      // Healthy and failed records offer nothing to do, so their line is text without a question
      // id and never reaches Callback.
      AppendOpcode(Opcodes, &Line, EFI_IFR_TEXT_OP, sizeof(EFI_IFR_TEXT));
      break;
    }
  }
}

// A formset opcode whose class GUIDs (as many as the flags announce, but no more than the opcode
// holds) include the driver-health class: its GUID in *FormSetId.
BOOLEAN HealthClassFormSet(const BYTE_VIEW& Opcode, EFI_GUID* FormSetId) {
  // The read fails on an opcode shorter than the fixed part, which keeps the subtraction for Room
  // from wrapping below zero.
  EFI_IFR_FORM_SET FormSet;
  if (!Opcode.Read(0, &FormSet)) {
    return FALSE;
  }
  const UINTN Room = (Opcode.Size - sizeof(EFI_IFR_FORM_SET)) / sizeof(EFI_GUID);
  // The low two bits of Flags announce up to 3 class GUIDs. If they say 3 but only 40 bytes follow
  // the fixed part, Room is 40 / 16 = 2 and two are compared.
  const UINTN Classes = (FormSet.Flags & 3U) < Room ? (FormSet.Flags & 3U) : Room;
  for (UINTN Class = 0; Class < Classes; Class++) {
    if (Opcode.Holds(sizeof(EFI_IFR_FORM_SET) + Class * sizeof(EFI_GUID), &EFI_HII_DRIVER_HEALTH_FORMSET_GUID,
                     sizeof(EFI_GUID))) {
      *FormSetId = FormSet.Guid;
      return TRUE;
    }
  }
  return FALSE;
}

// The first formset of the driver-health class in a forms package; a broken opcode ends the package.
BOOLEAN FormsHealthClass(const BYTE_VIEW& Package, EFI_GUID* FormSetId) {
  BOOLEAN Found = FALSE;
  Package.WalkRecords(sizeof(EFI_HII_PACKAGE_HEADER), sizeof(EFI_IFR_OP_HEADER), OpcodeRecordLength,
                      [&](UINT64 At, UINT64 Length) {
                        const BYTE_VIEW Opcode{Package.Base + At, Length};
                        Found = Opcode.Base[0] == EFI_IFR_FORM_SET_OP && HealthClassFormSet(Opcode, FormSetId);
                        // Returning TRUE stops the walk at the first match; going on would let the
                        // next opcode overwrite Found.
                        return Found;
                      });
  return Found;
}

}  // namespace

// The caller frees the text with PoolFree. A failed lookup of the text protocol leaves the pointer
// null, so the next call tries again.
CHAR16* DevicePathText(EFI_HANDLE Handle) {
  if (DevicePathToTextApi == nullptr &&
      EFI_ERROR(ModuleBootServices->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr,
                                                   reinterpret_cast<VOID**>(&DevicePathToTextApi)))) {
    DevicePathToTextApi = nullptr;
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL* Path = HandleDevicePath(Handle);
  if (Path == nullptr) {
    return nullptr;
  }
  // FALSE asks for the full text rather than the display-only form, since a reference line carries
  // it as the path to a formset.
  return DevicePathToTextApi->ConvertDevicePathToText(Path, FALSE, TRUE);
}

BOOLEAN FindHealthClassFormSet(CONST UINT8* List, UINTN Size, EFI_GUID* FormSetId) {
  const BYTE_VIEW Export{List, Size};
  BOOLEAN Found = FALSE;
  // Every package must fit in what is left of the export; the end package or a broken one ends the walk.
  Export.WalkRecords(sizeof(EFI_HII_PACKAGE_LIST_HEADER), sizeof(EFI_HII_PACKAGE_HEADER), PackageRecordLength,
                     [&](UINT64 At, UINT64 Length) {
                       // The package header is one 32-bit value with the length in the low 24 bits
                       // and the type in the top 8: 0x02000123 is type 2, length 0x123.
                       const UINT32 Type = LoadU32(List + At) >> 24;
                       const BYTE_VIEW Package{List + At, Length};
                       Found = Type == EFI_HII_PACKAGE_FORMS && FormsHealthClass(Package, FormSetId);
                       return Found || Type == EFI_HII_PACKAGE_END;
                     });
  return Found;
}

// Collects first, so that lines and question ids come from the same table, then puts the new lines
// between the two labels of the chosen formset.
VOID BuildHealthForm(BOOLEAN ConfigurationOnly) {
  CollectHealthRecords();
  OPCODE_BUFFER* Start = NewOpcodeBuffer();
  OPCODE_BUFFER* End = NewOpcodeBuffer();
  CHAR16* Text = static_cast<CHAR16*>(PoolAlloc(TEXT_CHARS * sizeof(CHAR16)));
  // Stays an error if a buffer or label could not be made, so that case ends in the same discard
  // as a failed replacement.
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Start != nullptr && End != nullptr && Text != nullptr && AppendLabel(Start, HEALTH_LIST_START_LABEL) != nullptr &&
      AppendLabel(End, HEALTH_LIST_END_LABEL) != nullptr) {
    for (UINTN Index = 0; Index < HealthRecordCount; Index++) {
      // Skipped records still advance Index, which keeps it equal to the place in the table.
      if (!ConfigurationOnly || HealthRecords[Index].HealthStatus == EfiDriverHealthStatusConfigurationRequired) {
        AppendRecordLine(Start, HealthRecords[Index], Index, Text);
      }
    }
    Status = ReplaceFormSection(ManagerHiiHandle,
                                ConfigurationOnly ? &HEALTH_CONFIG_FORMSET_GUID : &HEALTH_LIST_FORMSET_GUID,
                                HEALTH_FORM_ID, Start, End);
  }
  // The form keeps the lines of the previous table, whose question ids would name other
  // records of this one: with no table they act on nothing until the next opening.
  if (EFI_ERROR(Status)) {
    DiscardHealthRecords();
  }
  if (Text != nullptr) {
    PoolFree(Text);
  }
  FreeOpcodeBuffer(Start);
  FreeOpcodeBuffer(End);
}
