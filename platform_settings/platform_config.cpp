// Load and save of the "PlatformConfig" variable.
#include "platform_settings/platform_config.h"

#include "support/memory.h"
#include "support/pool.h"
#include "support/startup.h"

EFI_STATUS LoadPlatformConfig(PLATFORM_CONFIG* Config, UINT64* Flags) {
  UINTN Size = 0;
  UINT8* Data = nullptr;
  EFI_STATUS Status = ModuleRuntimeServices->GetVariable(PLATFORM_CONFIG_NAME, &PLATFORM_SETTINGS_FORMSET_GUID, nullptr,
                                                         &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Data = static_cast<UINT8*>(PoolAlloc(Size));
    if (Data == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Status =
        ModuleRuntimeServices->GetVariable(PLATFORM_CONFIG_NAME, &PLATFORM_SETTINGS_FORMSET_GUID, nullptr, &Size, Data);
    if (EFI_ERROR(Status)) {
      PoolFree(Data);
      return Status;
    }
  } else if (EFI_ERROR(Status)) {
    return Status;
  } else {
    // Stored data of length 0.
    Size = 0;
  }
  *Flags = 0;
  if (Size > sizeof(PLATFORM_CONFIG)) {
    MemCopy(Config, Data, sizeof(PLATFORM_CONFIG));
    *Flags = PLATFORM_CONFIG_EXTRA_DATA | PLATFORM_CONFIG_HAS_RESOLUTION;
  } else {
    if (Size != 0) {
      MemCopy(Config, Data, Size);
    }
    MemZero(reinterpret_cast<UINT8*>(Config) + Size, sizeof(PLATFORM_CONFIG) - Size);
    if (Size == sizeof(PLATFORM_CONFIG)) {
      *Flags = PLATFORM_CONFIG_HAS_RESOLUTION;
    }
  }
  if (Data != nullptr) {
    PoolFree(Data);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SavePlatformConfig(CONST PLATFORM_CONFIG* Config) {
  return ModuleRuntimeServices->SetVariable(PLATFORM_CONFIG_NAME, &PLATFORM_SETTINGS_FORMSET_GUID,
                                            PLATFORM_CONFIG_ATTRIBUTES, sizeof(PLATFORM_CONFIG), Config);
}
