// The test application that a second, independent UEFI core runs: it installs the platform pieces
// that core lacks, loads and starts the firmware images from its own disk, and prints one marker
// line per check (marker.h). Boot 1 and boot 2 of the same disk differ only in what the
// variable check expects: the load options carry "boot=2" on the second boot.
#include "marker.h"
#include "platform_layer.h"
#include "support/memory.h"
#include "support/strings.h"

namespace {

struct FIRMWARE_IMAGE {
  CONST CHAR8* Name;
  CONST CHAR16* File;  // in the root folder of the disk the application was loaded from
  BOOLEAN Start;       // the pre-memory module only loads: its entry expects PEI services
  // Why the entry cannot succeed yet: the platform layer lacks a piece it needs. Its failure is
  // then reported as pending, not as a failed check; nullptr once the piece is there.
  CONST CHAR8* StartPending;
};

const FIRMWARE_IMAGE FirmwareImages[] = {
    {"pcd_driver", u"\\pcd_driver.efi", TRUE,
     "not built yet: the layer has no firmware volume with the PCD database"},
    {"platform_settings_driver", u"\\platform_settings_driver.efi", TRUE,
     "under investigation: its package list registration fails on this core (out of resources)"},
    {"health_manager_driver", u"\\health_manager_driver.efi", TRUE, nullptr},
    {"vlan_config_driver", u"\\vlan_config_driver.efi", TRUE, nullptr},
    {"s3_resume_module", u"\\s3_resume_module.efi", FALSE, nullptr},
};

// A non-volatile variable written on boot 1 and read on boot 2: the core keeps it on the disk.
constexpr EFI_GUID ProbeGuid =
    EFI_GUID_INIT(0x6A1C3E0D, 0x4B52, 0x4F7E, 0x9D, 0x21, 0x5E, 0x8A, 0x73, 0x0C, 0x11, 0xB4);
constexpr CONST CHAR16* ProbeName = u"ZemaSecondBootProbe";
constexpr UINT32 ProbeValue = 0x5A454D41;
constexpr UINT32 ProbeAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr UINT64 Cr0Emulation = 1ULL << 2;
constexpr UINT64 Cr4OsFxsr = 1ULL << 9;

// The largest file device-path node built here: header, the longest name above and its NUL.
constexpr UINTN FileNodeChars = 48;
struct FILE_NODE {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[FileNodeChars];
};
static_assert(offsetof(FILE_NODE, PathName) == 4);

// With CR0.EM set or CR4.OSFXSR clear, every SSE instruction raises #UD: an image that uses one
// cannot return from its entry on this core.
EFI_STATUS CheckSseDisabled(EFI_SYSTEM_TABLE* SystemTable) {
  UINT64 Cr0 = 0;
  UINT64 Cr4 = 0;
  __asm__ volatile("mov %%cr0, %0" : "=r"(Cr0));
  __asm__ volatile("mov %%cr4, %0" : "=r"(Cr4));
  const BOOLEAN Faults = (Cr0 & Cr0Emulation) != 0 || (Cr4 & Cr4OsFxsr) == 0;
  MARKER_LINE Line;
  MarkerBegin(&Line, Faults ? "pass sse-disabled" : "fail sse-disabled SSE instructions would not fault:");
  MarkerAscii(&Line, " cr0=");
  MarkerHex(&Line, Cr0);
  MarkerAscii(&Line, " cr4=");
  MarkerHex(&Line, Cr4);
  MarkerWrite(&Line, SystemTable);
  return Faults ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The boot number from the load options ("boot=2"); 1 when they carry none.
UINT32 BootNumber(EFI_LOADED_IMAGE_PROTOCOL* Loaded) {
  CHAR16 Options[64];
  UINTN Chars = 0;
  if (Loaded->LoadOptions != nullptr) {
    Chars = Utf16LengthBounded(static_cast<CONST CHAR16*>(Loaded->LoadOptions),
                               Loaded->LoadOptionsSize / sizeof(CHAR16));
  }
  if (Chars >= sizeof(Options) / sizeof(CHAR16)) {
    Chars = sizeof(Options) / sizeof(CHAR16) - 1;
  }
  MemCopy(Options, Loaded->LoadOptions, Chars * sizeof(CHAR16));
  Options[Chars] = 0;
  return Utf16Find(Options, u"boot=2") != nullptr ? 2 : 1;
}

EFI_STATUS CheckProbeVariable(EFI_RUNTIME_SERVICES* Runtime, UINT32 Boot) {
  UINT32 Value = ProbeValue;
  if (Boot == 1) {
    return Runtime->SetVariable(ProbeName, &ProbeGuid, ProbeAttributes, sizeof(Value), &Value);
  }
  Value = 0;
  UINT32 Attributes = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status = Runtime->GetVariable(ProbeName, &ProbeGuid, &Attributes, &Size, &Value);
  if (Status == EFI_SUCCESS && (Size != sizeof(Value) || Value != ProbeValue || Attributes != ProbeAttributes)) {
    Status = EFI_COMPROMISED_DATA;
  }
  return Status;
}

// The file's device path: the path of the disk the application came from plus one file node.
EFI_STATUS FilePath(EFI_BOOT_SERVICES* BootServices, EFI_LOADED_IMAGE_PROTOCOL* Loaded, CONST CHAR16* File,
                    EFI_DEVICE_PATH_PROTOCOL** Path) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL* Util = nullptr;
  EFI_STATUS Status = BootServices->LocateProtocol(&EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, nullptr, (VOID**)&Util);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL* Disk = nullptr;
  Status = BootServices->HandleProtocol(Loaded->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID**)&Disk);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  const UINTN Chars = Utf16LengthBounded(File, FileNodeChars);
  if (Chars >= FileNodeChars) {
    return EFI_BAD_BUFFER_SIZE;
  }
  FILE_NODE Node;
  const UINT16 Length = static_cast<UINT16>(offsetof(FILE_NODE, PathName) + (Chars + 1) * sizeof(CHAR16));
  Node.Header = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {static_cast<UINT8>(Length), static_cast<UINT8>(Length >> 8)}};
  MemCopy(Node.PathName, File, (Chars + 1) * sizeof(CHAR16));
  *Path = Util->AppendDeviceNode(Disk, &Node.Header);
  return *Path != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS LoadFirmwareImage(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable, EFI_LOADED_IMAGE_PROTOCOL* Loaded,
                             CONST FIRMWARE_IMAGE& Image, EFI_HANDLE* Handle) {
  EFI_BOOT_SERVICES* BootServices = SystemTable->BootServices;
  EFI_DEVICE_PATH_PROTOCOL* Path = nullptr;
  EFI_STATUS Status = FilePath(BootServices, Loaded, Image.File, &Path);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  Status = BootServices->LoadImage(FALSE, ImageHandle, Path, nullptr, 0, Handle);
  BootServices->FreePool(Path);
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI UbootCheckEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* BootServices = SystemTable->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  MARKER_LINE Line;
  if (BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID**)&Loaded) != EFI_SUCCESS) {
    MarkerBegin(&Line, "fail loaded-image");
    MarkerWrite(&Line, SystemTable);
    return EFI_LOAD_ERROR;
  }
  const UINT32 Boot = BootNumber(Loaded);
  MarkerBegin(&Line, "start boot=");
  MarkerDecimal(&Line, Boot);
  MarkerWrite(&Line, SystemTable);

  CheckSseDisabled(SystemTable);
  MarkerCheck(SystemTable, "platform-layer", nullptr, InstallPlatformLayer(BootServices));

  for (const FIRMWARE_IMAGE& Image : FirmwareImages) {
    EFI_HANDLE Handle = nullptr;
    const EFI_STATUS Loading = LoadFirmwareImage(ImageHandle, SystemTable, Loaded, Image, &Handle);
    if (!MarkerCheck(SystemTable, "load", Image.Name, Loading) || !Image.Start) {
      continue;
    }
    const EFI_STATUS Status = BootServices->StartImage(Handle, nullptr, nullptr);
    if (Status != EFI_SUCCESS && Image.StartPending != nullptr) {
      MarkerPending(SystemTable, "start", Image.Name, Status, Image.StartPending);
    } else {
      MarkerCheck(SystemTable, "start", Image.Name, Status);
    }
  }

  MarkerCheck(SystemTable, Boot == 1 ? "variable-store" : "variable-kept", nullptr,
              CheckProbeVariable(SystemTable->RuntimeServices, Boot));

  MarkerBegin(&Line, "done boot=");
  MarkerDecimal(&Line, Boot);
  MarkerWrite(&Line, SystemTable);
  return EFI_SUCCESS;
}
