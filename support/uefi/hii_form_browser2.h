// EFI_FORM_BROWSER2_PROTOCOL.
#pragma once

#include "hii_config_access.h"

struct EFI_SCREEN_DESCRIPTOR {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
};
static_assert(sizeof(EFI_SCREEN_DESCRIPTOR) == 32);

struct EFI_FORM_BROWSER2_PROTOCOL {
  EFI_STATUS(EFIAPI* SendForm)
  (CONST EFI_FORM_BROWSER2_PROTOCOL* This, EFI_HII_HANDLE* Handle, UINTN HandleCount, EFI_GUID* FormSetGuid,
   EFI_FORM_ID FormId, CONST EFI_SCREEN_DESCRIPTOR* ScreenDimensions, EFI_BROWSER_ACTION_REQUEST* ActionRequest);
  // Reads (RetrieveData TRUE) or writes the uncommitted values of a store of the open formset;
  // ResultsDataSize is in bytes.
  EFI_STATUS(EFIAPI* BrowserCallback)
  (CONST EFI_FORM_BROWSER2_PROTOCOL* This, UINTN* ResultsDataSize, EFI_STRING ResultsData, BOOLEAN RetrieveData,
   CONST EFI_GUID* VariableGuid, CONST CHAR16* VariableName);
};
static_assert(offsetof(EFI_FORM_BROWSER2_PROTOCOL, BrowserCallback) == 8);
static_assert(sizeof(EFI_FORM_BROWSER2_PROTOCOL) == 16);
