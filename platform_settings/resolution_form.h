// The form's store image, the list of graphics modes it offers, and the notification that fills
// the list from a graphics output and adds the selection question to the form.
#pragma once

#include "support/uefi/uefi.h"

struct MAIN_FORM_STATE {
  CHAR16 CurrentResolutionText[16];
  UINT32 NextResolutionIndex;
};
static_assert(sizeof(MAIN_FORM_STATE) == 36 && offsetof(MAIN_FORM_STATE, NextResolutionIndex) == 32);

struct MODE_ENTRY {
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
};
static_assert(sizeof(MODE_ENTRY) == 8 && offsetof(MODE_ENTRY, VerticalResolution) == 4);

// Written only by GopInstalledNotify: the modes of the graphics output that built the question.
extern UINTN ModeCount;
extern MODE_ENTRY* ModeList;

extern EFI_HII_HANDLE PlatformSettingsHiiHandle;
extern EFI_EVENT GopNotifyEvent;
extern VOID* GopNotifyRegistration;
extern BOOLEAN EarlierOutputsOffered;  // cleared by the unload, as a fresh load finds it

// The store image from the stored preference: its text ("Unset" without one) and the index of
// the first matching mode (0 when none matches).
EFI_STATUS LoadMainFormState(MAIN_FORM_STATE* State);

// Notification of graphics-output installations: the first output that yields a complete mode
// list and an updated form ends the notifications.
VOID EFIAPI GopInstalledNotify(EFI_EVENT Event, VOID* Context);
