// The resolution list: the store image of the form and the question built from the modes of
// the first usable graphics output.
#include "platform_settings/resolution_form.h"

#include "platform_settings/platform_config.h"
#include "platform_settings/platform_settings_packages.h"
#include "support/form_update.h"
#include "support/hii_strings.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/print.h"
#include "support/startup.h"
#include "support/uefi/graphics_output.h"

UINTN ModeCount;
MODE_ENTRY* ModeList;
EFI_HII_HANDLE PlatformSettingsHiiHandle;
EFI_EVENT GopNotifyEvent;
VOID* GopNotifyRegistration;
// The registration key offers only outputs installed after it was made. On its first run (the
// entry signals it at once) the notification therefore offers those installed before, in
// handle order; a run that could not list them (no pool) leaves that to the next run.
BOOLEAN EarlierOutputsOffered;

namespace {

constexpr CHAR8 RESOLUTION_FORMAT[] = "%Ldx%Ld";

VOID PrintResolution(CHAR16 (&Text)[16], UINT32 Horizontal, UINT32 Vertical) {
  PrintToUnicodeFromAscii(Text, sizeof(Text), RESOLUTION_FORMAT, static_cast<UINT64>(Horizontal),
                          static_cast<UINT64>(Vertical));
}

VOID DropModeList() {
  if (ModeList != nullptr) {
    PoolFree(ModeList);
  }
  ModeList = nullptr;
  ModeCount = 0;
}

// The option opcodes of every mode behind one another.
bool AppendModeOptions(OPCODE_BUFFER* Options) {
  for (UINTN I = 0; I < ModeCount; I++) {
    CHAR16 Text[16];
    PrintResolution(Text, ModeList[I].HorizontalResolution, ModeList[I].VerticalResolution);
    const EFI_STRING_ID Id = StoreHiiText(PlatformSettingsHiiHandle, 0, Text);
    if (Id == 0) {
      return false;
    }
    EFI_IFR_ONE_OF_OPTION Option = {};
    Option.Option = Id;
    Option.Flags = 0;
    Option.Type = EFI_IFR_TYPE_NUM_SIZE_32;
    Option.Value.u32 = static_cast<UINT32>(I);
    if (AppendOpcode(Options, &Option, EFI_IFR_ONE_OF_OPTION_OP, offsetof(EFI_IFR_ONE_OF_OPTION, Value) + 4) ==
        nullptr) {
      return false;
    }
  }
  return true;
}

// The one-of of question 2 with an option per mode, inserted behind the form's label.
bool BuildQuestion() {
  OPCODE_BUFFER* Start = NewOpcodeBuffer();
  OPCODE_BUFFER* Options = NewOpcodeBuffer();
  bool Built = Start != nullptr && Options != nullptr && AppendLabel(Start, PLATFORM_SETTINGS_LABEL) != nullptr &&
               AppendModeOptions(Options);
  if (Built) {
    EFI_IFR_ONE_OF OneOf = {};
    OneOf.Header.OpCode = EFI_IFR_ONE_OF_OP;
    OneOf.Header.Length = offsetof(EFI_IFR_ONE_OF, data) + sizeof(MINMAXSTEP_32);
    OneOf.Header.Scope = 1;
    OneOf.Question.Header.Prompt = SETTINGS_STR_NEXT_PROMPT;
    OneOf.Question.Header.Help = SETTINGS_STR_NEXT_HELP;
    OneOf.Question.QuestionId = QUESTION_NEXT_RESOLUTION;
    OneOf.Question.VarStoreId = MAIN_FORM_STATE_VARSTORE_ID;
    OneOf.Question.VarStoreInfo.VarOffset = offsetof(MAIN_FORM_STATE, NextResolutionIndex);
    OneOf.Question.Flags = 0;
    OneOf.Flags = EFI_IFR_NUMERIC_SIZE_4;
    // A one-of without its options or its end must never reach the form.
    Built = AppendRawOpcode(Start, &OneOf) != nullptr && AppendOpcodeBuffer(Start, Options) != nullptr &&
            AppendEndOpcode(Start) != nullptr;
  }
  if (Built) {
    Built = !EFI_ERROR(ReplaceFormSection(PlatformSettingsHiiHandle, &PLATFORM_SETTINGS_FORMSET_GUID,
                                          PLATFORM_SETTINGS_FORM_ID, Start, nullptr));
  }
  if (Start != nullptr) {
    FreeOpcodeBuffer(Start);
  }
  if (Options != nullptr) {
    FreeOpcodeBuffer(Options);
  }
  return Built;
}

// Fills the mode list from Output; false (list dropped) when it yields no mode or a query fails.
bool ReadModes(EFI_GRAPHICS_OUTPUT_PROTOCOL* Output) {
  // An output without a mode structure has no modes to offer.
  if (Output->Mode == nullptr || Output->Mode->MaxMode == 0) {
    return false;
  }
  const UINT32 Allocated = Output->Mode->MaxMode;
  ModeList = static_cast<MODE_ENTRY*>(PoolAlloc(static_cast<UINTN>(Allocated) * sizeof(MODE_ENTRY)));
  if (ModeList == nullptr) {
    return false;
  }
  // MaxMode is read again before every query, but never more entries than were allocated are
  // filled, and only the filled ones are counted.
  UINT32 Filled = 0;
  while (Filled < Allocated && Filled < Output->Mode->MaxMode) {
    UINTN Size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info = nullptr;
    // Information shorter than the two resolutions, or none, fails the query as an error would.
    const EFI_STATUS Status = Output->QueryMode(Output, Filled, &Size, &Info);
    if (EFI_ERROR(Status) || Info == nullptr ||
        Size < offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) + sizeof(UINT32)) {
      if (!EFI_ERROR(Status) && Info != nullptr) {
        PoolFree(Info);
      }
      DropModeList();
      return false;
    }
    ModeList[Filled].HorizontalResolution = Info->HorizontalResolution;
    ModeList[Filled].VerticalResolution = Info->VerticalResolution;
    PoolFree(Info);
    Filled++;
  }
  ModeCount = Filled;
  if (ModeCount == 0) {
    DropModeList();
    return false;
  }
  return true;
}

// The list and the question from one output; false (nothing kept) when it yields neither.
bool TryOutput(EFI_GRAPHICS_OUTPUT_PROTOCOL* Output) {
  ModeCount = 0;
  ModeList = nullptr;
  if (!ReadModes(Output)) {
    return false;
  }
  if (!BuildQuestion()) {
    DropModeList();
    return false;
  }
  return true;
}

bool TryEarlierOutputs() {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  const EFI_STATUS Status =
      ModuleBootServices->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &Count, &Handles);
  EarlierOutputsOffered = !EFI_ERROR(Status) || Status == EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) {
    return false;
  }
  bool Done = false;
  for (UINTN I = 0; I < Count && !Done; I++) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL* Output = nullptr;
    if (!EFI_ERROR(ModuleBootServices->HandleProtocol(Handles[I], &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                      reinterpret_cast<VOID**>(&Output)))) {
      Done = TryOutput(Output);
    }
  }
  PoolFree(Handles);
  return Done;
}

}  // namespace

EFI_STATUS LoadMainFormState(MAIN_FORM_STATE* State) {
  MemZero(State, sizeof(*State));
  PLATFORM_CONFIG Config = {};
  UINT64 Flags = 0;
  const EFI_STATUS Status = LoadPlatformConfig(&Config, &Flags);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    return Status;
  }
  if (!EFI_ERROR(Status) && (Flags & PLATFORM_CONFIG_HAS_RESOLUTION) != 0) {
    PrintResolution(State->CurrentResolutionText, Config.HorizontalResolution, Config.VerticalResolution);
    for (UINTN I = 0; I < ModeCount; I++) {
      if (ModeList[I].HorizontalResolution == Config.HorizontalResolution &&
          ModeList[I].VerticalResolution == Config.VerticalResolution) {
        State->NextResolutionIndex = static_cast<UINT32>(I);
        break;
      }
    }
  } else {
    PrintToUnicodeFromAscii(State->CurrentResolutionText, sizeof(State->CurrentResolutionText), "Unset");
  }
  return EFI_SUCCESS;
}

VOID EFIAPI GopInstalledNotify(EFI_EVENT, VOID*) {
  bool Done = false;
  if (!EarlierOutputsOffered) {
    Done = TryEarlierOutputs();
  }
  while (!Done) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL* Output = nullptr;
    if (EFI_ERROR(ModuleBootServices->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, GopNotifyRegistration,
                                                     reinterpret_cast<VOID**>(&Output)))) {
      return;
    }
    Done = TryOutput(Output);
  }
  ModuleBootServices->CloseEvent(GopNotifyEvent);
  GopNotifyEvent = nullptr;
  GopNotifyRegistration = nullptr;
}
