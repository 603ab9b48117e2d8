// The test application that a second, independent UEFI core runs: it installs the platform pieces
// that core lacks, loads and starts the firmware images from its own disk, and prints one marker
// line per check (marker.h). Boot 1 and boot 2 of the same disk differ in what the variable and
// preference checks expect: the load options carry "boot=2" on the second boot.
#include "hii_checks.h"
#include "hii_recorder.h"
#include "marker.h"
#include "network_layer.h"
#include "pcd_layer.h"
#include "platform_layer.h"
#include "platform_settings/platform_config.h"
#include "support/memory.h"
#include "support/strings.h"
#include "support/uefi/pcd.h"
#include "vlan/vlan_driver.h"

namespace {

struct FIRMWARE_IMAGE {
  CONST CHAR8* Name;
  CONST CHAR16* File;         // in the root folder of the disk the application was loaded from
  BOOLEAN Start;              // the pre-memory module only loads: its entry expects PEI services
  BOOLEAN RegistersPackages;  // its entry registers a package list (checked as "hii:<name>")
  VOID (*AfterStart)(EFI_SYSTEM_TABLE* SystemTable, CONST HII_PROBES& Probes);  // checks of what it installed, or null
};

VOID CheckPcdService(EFI_SYSTEM_TABLE* SystemTable, CONST HII_PROBES& Probes);
VOID CheckVlanDriver(EFI_SYSTEM_TABLE* SystemTable, CONST HII_PROBES& Probes);

const FIRMWARE_IMAGE FirmwareImages[] = {
    {"pcd_driver", u"\\pcd_driver.efi", TRUE, FALSE, CheckPcdService},
    {"platform_settings_driver", u"\\platform_settings_driver.efi", TRUE, TRUE, nullptr},
    {"health_manager_driver", u"\\health_manager_driver.efi", TRUE, TRUE, nullptr},
    {"vlan_config_driver", u"\\vlan_config_driver.efi", TRUE, FALSE, CheckVlanDriver},
    {"s3_resume_module", u"\\s3_resume_module.efi", FALSE, FALSE, nullptr},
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

// The load options as one NUL-terminated text, cut to its capacity.
CHAR16 Options[160];

VOID ReadOptions(EFI_LOADED_IMAGE_PROTOCOL* Loaded) {
  UINTN Chars = 0;
  if (Loaded->LoadOptions != nullptr) {
    Chars =
        Utf16LengthBounded(static_cast<CONST CHAR16*>(Loaded->LoadOptions), Loaded->LoadOptionsSize / sizeof(CHAR16));
  }
  if (Chars >= sizeof(Options) / sizeof(CHAR16)) {
    Chars = sizeof(Options) / sizeof(CHAR16) - 1;
  }
  MemCopy(Options, Loaded->LoadOptions, Chars * sizeof(CHAR16));
  Options[Chars] = 0;
}

// The decimal value behind Key ("pcd40=") in the load options; FALSE when it is missing.
BOOLEAN OptionValue(CONST CHAR16* Key, UINT64* Value) {
  CONST CHAR16* At = Utf16Find(Options, Key);
  if (At == nullptr) {
    return FALSE;
  }
  At += Utf16Length(Key);
  *Value = 0;
  UINTN Digits = 0;
  for (; *At >= u'0' && *At <= u'9' && Digits < 10; At++, Digits++) {
    *Value = *Value * 10 + static_cast<UINT64>(*At - u'0');
  }
  return Digits != 0;
}

// The values the runner read from the platform's token file (defaults of tokens 40 and 41).
constexpr UINTN HorizontalToken = 40;
constexpr UINTN VerticalToken = 41;
constexpr UINTN PreferenceAppliedToken = 49;
// The preference boot 1 stores and boot 2 must find applied.
constexpr PLATFORM_CONFIG StoredPreference = {1024, 768};

PCD_SERVICE_PROTOCOL* LocatePcd(EFI_BOOT_SERVICES* BootServices) {
  PCD_SERVICE_PROTOCOL* Pcd = nullptr;
  if (BootServices->LocateProtocol(&PCD_SERVICE_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&Pcd)) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  return Pcd;
}

// Get32 of tokens 40 and 41 equal the defaults the pcdgen database holds.
EFI_STATUS CheckPcdGet(PCD_SERVICE_PROTOCOL* Pcd) {
  UINT64 Horizontal = 0;
  UINT64 Vertical = 0;
  if (!OptionValue(u"pcd40=", &Horizontal) || !OptionValue(u"pcd41=", &Vertical)) {
    return EFI_INVALID_PARAMETER;  // the runner did not say what to expect
  }
  if (Pcd == nullptr) {
    return EFI_NOT_FOUND;
  }
  return Pcd->Get32(HorizontalToken) == Horizontal && Pcd->Get32(VerticalToken) == Vertical ? EFI_SUCCESS
                                                                                            : EFI_COMPROMISED_DATA;
}

// Set32 then Get32 of token 41 on this core's pool, and its default restored for the checks after.
EFI_STATUS CheckPcdSet(PCD_SERVICE_PROTOCOL* Pcd) {
  if (Pcd == nullptr) {
    return EFI_NOT_FOUND;
  }
  const UINT32 Before = Pcd->Get32(VerticalToken);
  EFI_STATUS Status = Pcd->Set32(VerticalToken, Before ^ 0x5A5A);
  if (Status == EFI_SUCCESS && Pcd->Get32(VerticalToken) != (Before ^ 0x5A5A)) {
    Status = EFI_COMPROMISED_DATA;
  }
  const EFI_STATUS Restored = Pcd->Set32(VerticalToken, Before);
  return Status != EFI_SUCCESS ? Status : Restored;
}

// Boot 1: no preference is stored, so none is applied (tokens 40 and 41 keep their defaults);
// then one is stored for boot 2. Boot 2: platform_settings_driver's start-up applied it to
// tokens 40, 41 and 49.
EFI_STATUS CheckPreference(PCD_SERVICE_PROTOCOL* Pcd, UINT32 Boot) {
  if (Pcd == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Boot == 1) {
    UINT64 Horizontal = 0;
    UINT64 Vertical = 0;
    if (!OptionValue(u"pcd40=", &Horizontal) || !OptionValue(u"pcd41=", &Vertical)) {
      return EFI_INVALID_PARAMETER;  // the runner did not say what to expect
    }
    return Pcd->Get8(PreferenceAppliedToken) == 0 && Pcd->Get32(HorizontalToken) == Horizontal &&
                   Pcd->Get32(VerticalToken) == Vertical
               ? EFI_SUCCESS
               : EFI_COMPROMISED_DATA;
  }
  return Pcd->Get32(HorizontalToken) == StoredPreference.HorizontalResolution &&
                 Pcd->Get32(VerticalToken) == StoredPreference.VerticalResolution &&
                 Pcd->Get8(PreferenceAppliedToken) == 1
             ? EFI_SUCCESS
             : EFI_COMPROMISED_DATA;
}

// The variable-backed token of tests/uboot/pcd_tokens.json: its value sits at ValueOffset of the
// variable (VariableGuid, VariableName).
constexpr UINTN VariableToken = 50;
constexpr EFI_GUID VariableGuid =
    EFI_GUID_INIT(0x6A1C3E0D, 0x4B52, 0x4F7E, 0x9D, 0x21, 0x5E, 0x8A, 0x73, 0x0C, 0x11, 0xB5);
constexpr CONST CHAR16* VariableName = u"ZemaPcdProbe";
constexpr UINTN ValueOffset = 4;
constexpr UINTN VariableCapacity = 64;
// What boot 1 sets and boot 2 must read back through the PCD service.
constexpr UINT32 VariableTokenValue = 0x0BADF00D;

// The token's bytes in the variable the core stores; EFI_NOT_FOUND when there is no variable.
EFI_STATUS ReadTokenVariable(EFI_RUNTIME_SERVICES* Runtime, UINT32* Value) {
  UINT8 Bytes[VariableCapacity];
  UINTN Size = sizeof(Bytes);
  UINT32 Attributes = 0;
  EFI_STATUS Status = Runtime->GetVariable(VariableName, &VariableGuid, &Attributes, &Size, Bytes);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (Size < ValueOffset + sizeof(*Value) || (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
    return EFI_COMPROMISED_DATA;  // too short for the token, or gone after a reset
  }
  MemCopy(Value, Bytes + ValueOffset, sizeof(*Value));
  return EFI_SUCCESS;
}

// Boot 1: no variable yet, so Get32 answers the token file's default; Set32 writes the variable
// (the value at its offset) and Get32 reads it back. Boot 2: Get32 answers what boot 1 set,
// from the variable the core kept on the disk.
EFI_STATUS CheckPcdSetVariable(PCD_SERVICE_PROTOCOL* Pcd, EFI_RUNTIME_SERVICES* Runtime, UINT32 Boot) {
  UINT64 Default = 0;
  if (!OptionValue(u"pcd50=", &Default)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Pcd == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT32 Stored = 0;
  EFI_STATUS Status = ReadTokenVariable(Runtime, &Stored);
  if (Boot == 2) {
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    return Stored == VariableTokenValue && Pcd->Get32(VariableToken) == VariableTokenValue ? EFI_SUCCESS
                                                                                           : EFI_COMPROMISED_DATA;
  }
  if (Status != EFI_NOT_FOUND) {
    return Status == EFI_SUCCESS ? EFI_ALREADY_STARTED : Status;  // a fresh disk holds no variable
  }
  if (Pcd->Get32(VariableToken) != Default) {
    return EFI_COMPROMISED_DATA;
  }
  Status = Pcd->Set32(VariableToken, VariableTokenValue);
  if (Status == EFI_SUCCESS) {
    Status = ReadTokenVariable(Runtime, &Stored);
  }
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  return Stored == VariableTokenValue && Pcd->Get32(VariableToken) == VariableTokenValue ? EFI_SUCCESS
                                                                                         : EFI_COMPROMISED_DATA;
}

VOID CheckPcdService(EFI_SYSTEM_TABLE* SystemTable, CONST HII_PROBES&) {
  PCD_SERVICE_PROTOCOL* Pcd = LocatePcd(SystemTable->BootServices);
  MarkerCheck(SystemTable, "pcd-get", nullptr, CheckPcdGet(Pcd));
  MarkerCheck(SystemTable, "pcd-set", nullptr, CheckPcdSet(Pcd));
}

// The handle that opened the controller's VLAN protocol with Attribute: the opening child's
// handle (Child) or the agent's; null when none did.
EFI_HANDLE VlanOpener(EFI_BOOT_SERVICES* BootServices, EFI_HANDLE Controller, UINT32 Attribute, BOOLEAN Child) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  if (BootServices->OpenProtocolInformation(Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &Entries, &Count) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  EFI_HANDLE Found = nullptr;
  for (UINTN Index = 0; Index < Count && Found == nullptr; Index++) {
    if ((Entries[Index].Attributes & Attribute) != 0) {
      Found = Child ? Entries[Index].ControllerHandle : Entries[Index].AgentHandle;
    }
  }
  BootServices->FreePool(Entries);
  return Found;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL* ChildAccess(EFI_BOOT_SERVICES* BootServices, EFI_HANDLE Child) {
  EFI_HII_CONFIG_ACCESS_PROTOCOL* Access = nullptr;
  if (Child == nullptr || BootServices->HandleProtocol(Child, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
                                                       reinterpret_cast<VOID**>(&Access)) != EFI_SUCCESS) {
    return nullptr;
  }
  return Access;
}

// The form's help names the controller by the address the driver read from its mode data, stored
// through the core's SetString.
EFI_STATUS CheckVlanMacTitle(EFI_SYSTEM_TABLE* SystemTable, CONST HII_REGISTRATION* Registration) {
  if (Registration == nullptr || Registration->Handle == nullptr) {
    return EFI_NOT_STARTED;
  }
  CHAR16 Expected[HII_TEXT_CHARS] = u"VLAN Configuration (MAC:";
  CHAR16 Mac[NETWORK_MAC_TEXT_CHARS];
  NetworkMacText(Mac);
  Utf16AppendBounded(Expected, HII_TEXT_CHARS, Mac);
  Utf16AppendBounded(Expected, HII_TEXT_CHARS, u")");
  CHAR16 Text[HII_TEXT_CHARS];
  const EFI_STATUS Status = CoreString(SystemTable, Registration, Registration->HelpId, Text);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  return SameText(Text, Expected) ? EFI_SUCCESS : EFI_COMPROMISED_DATA;
}

// The string ids searched for a listed VLAN's text: the driver's own strings and the few it adds.
constexpr EFI_STRING_ID ListedTextIds = 128;
// VLAN 12 with priority 3 as its list entry reads: "  VLAN ID:", the ID right-aligned in four
// positions, ", Priority:", the priority.
constexpr CONST CHAR16* ListedVlanText = u"  VLAN ID:  12, Priority:3";

// Entering the form lists the controller's VLANs: the driver asks the controller's protocol and
// stores each entry's text in the core's string store.
EFI_STATUS CheckVlanRefresh(EFI_SYSTEM_TABLE* SystemTable, EFI_HII_CONFIG_ACCESS_PROTOCOL* Access,
                            CONST HII_REGISTRATION* Registration) {
  if (Access == nullptr || Registration == nullptr || Registration->Handle == nullptr) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status = NetworkSetVlan(12, 3);
  const UINTN FindsBefore = NetworkFindCalls();
  EFI_IFR_TYPE_VALUE Value;
  MemZero(&Value, sizeof(Value));
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (Status == EFI_SUCCESS) {
    Status = Access->Callback(Access, EFI_BROWSER_ACTION_CHANGING, QID_ENTER, EFI_IFR_TYPE_ACTION, &Value, &Request);
  }
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (NetworkFindCalls() == FindsBefore) {
    return EFI_NOT_FOUND;  // the list was not asked for
  }
  for (EFI_STRING_ID Id = 1; Id <= ListedTextIds; Id++) {
    CHAR16 Text[HII_TEXT_CHARS];
    if (CoreString(SystemTable, Registration, Id, Text) == EFI_SUCCESS && SameText(Text, ListedVlanText)) {
      return EFI_SUCCESS;
    }
  }
  return EFI_COMPROMISED_DATA;  // asked, but the entry's text is nowhere in the list's strings
}

// ConnectController binds the VLAN driver to the application's controller: a form child with
// the configuration access that opened the controller's VLAN protocol. *Registration is the
// list the driver's Start registered.
EFI_STATUS ConnectVlan(EFI_BOOT_SERVICES* BootServices, EFI_HANDLE Controller, EFI_HII_CONFIG_ACCESS_PROTOCOL** Access,
                       CONST HII_REGISTRATION** Registration) {
  const UINTN RegistrationsBefore = HiiRecorderCount();
  const EFI_STATUS Status =
      Controller != nullptr ? BootServices->ConnectController(Controller, nullptr, nullptr, TRUE) : EFI_NOT_STARTED;
  const EFI_HANDLE Child = Status == EFI_SUCCESS
                               ? VlanOpener(BootServices, Controller, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, TRUE)
                               : nullptr;
  *Access = ChildAccess(BootServices, Child);
  *Registration = HiiRecorderAt(RegistrationsBefore);
  return Status != EFI_SUCCESS ? Status : *Access == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// DisconnectController stops the child and then the controller: afterwards nothing holds the
// controller's VLAN protocol open, the driver's marker is gone and the list its Start
// registered has been removed from the core's database.
EFI_STATUS CheckVlanDisconnect(EFI_BOOT_SERVICES* BootServices, EFI_HANDLE Controller,
                               CONST HII_REGISTRATION* Registration) {
  if (Controller == nullptr || Registration == nullptr || Registration->Handle == nullptr) {
    return EFI_NOT_STARTED;
  }
  const EFI_STATUS Status = BootServices->DisconnectController(Controller, nullptr, nullptr);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  VOID* Marker = nullptr;
  if (VlanOpener(BootServices, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER,
                 FALSE) != nullptr) {
    return EFI_ACCESS_DENIED;  // the child or the driver still has the controller open
  }
  if (BootServices->HandleProtocol(Controller, &VLAN_DRIVER_ID_GUID, &Marker) == EFI_SUCCESS) {
    return EFI_ALREADY_STARTED;  // the driver still claims the controller
  }
  return Registration->Removed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

VOID CheckVlanDriver(EFI_SYSTEM_TABLE* SystemTable, CONST HII_PROBES& Probes) {
  EFI_BOOT_SERVICES* BootServices = SystemTable->BootServices;
  EFI_HANDLE Controller = nullptr;
  if (!MarkerCheck(SystemTable, "network-layer", nullptr, InstallNetworkController(BootServices, &Controller))) {
    Controller = nullptr;
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL* Access = nullptr;
  CONST HII_REGISTRATION* Registration = nullptr;
  MarkerCheck(SystemTable, "connect", "vlan_config_driver",
              ConnectVlan(BootServices, Controller, &Access, &Registration));
  CheckPackageList(SystemTable, "vlan_config_driver", Registration, Probes);
  MarkerCheck(SystemTable, "vlan-mac-title", nullptr, CheckVlanMacTitle(SystemTable, Registration));
  // Measured on this core: RemovePackageList of a list that NewString grew does not return
  // (one NewString on lists of 3, 5, ... 21 strings; two on lists of 2 to 19; lists no NewString
  // touched are removed). Listing a VLAN adds its text with NewString, so the driver's Stop runs
  // before the listing, and the listing on a second connection that is never stopped.
  MarkerCheck(SystemTable, "disconnect", "vlan_config_driver",
              CheckVlanDisconnect(BootServices, Controller, Registration));
  MarkerCheck(SystemTable, "reconnect", "vlan_config_driver",
              ConnectVlan(BootServices, Controller, &Access, &Registration));
  MarkerCheck(SystemTable, "vlan-refresh", nullptr, CheckVlanRefresh(SystemTable, Access, Registration));
  MarkerPending(SystemTable, "disconnect-listed", "vlan_config_driver", EFI_NOT_STARTED,
                "not run: this core's RemovePackageList does not return once NewString grew the list (measured on "
                "probe lists), and listing a VLAN adds its text with NewString");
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
  ReadOptions(Loaded);
  const UINT32 Boot = Utf16Find(Options, u"boot=2") != nullptr ? 2 : 1;
  MarkerBegin(&Line, "start boot=");
  MarkerDecimal(&Line, Boot);
  MarkerWrite(&Line, SystemTable);

  CheckSseDisabled(SystemTable);
  MarkerCheck(SystemTable, "platform-layer", nullptr, InstallPlatformLayer(BootServices));
  MarkerCheck(SystemTable, "hii-recorder", nullptr, HiiRecorderInstall(SystemTable));
  const HII_PROBES Probes = HiiRecorderProbe();
  MarkerCheck(SystemTable, "pcd-layer", nullptr, InstallPcdLayer(BootServices, Loaded->DeviceHandle));

  for (const FIRMWARE_IMAGE& Image : FirmwareImages) {
    EFI_HANDLE Handle = nullptr;
    const EFI_STATUS Loading = LoadFirmwareImage(ImageHandle, SystemTable, Loaded, Image, &Handle);
    if (!MarkerCheck(SystemTable, "load", Image.Name, Loading) || !Image.Start) {
      continue;
    }
    const UINTN RegistrationsBefore = HiiRecorderCount();
    const EFI_STATUS Status = BootServices->StartImage(Handle, nullptr, nullptr);
    const HII_REGISTRATION* Registration = Image.RegistersPackages ? HiiRecorderAt(RegistrationsBefore) : nullptr;
    // Only a refusal measured on the probes excuses a driver whose list the core refused alike
    // and whose strings could not stand in for it.
    const BOOLEAN CoreRefused = Registration != nullptr && Registration->Handle == nullptr &&
                                Probes.Forms != EFI_SUCCESS && Registration->Status == Probes.Forms;
    if (Status != EFI_SUCCESS && CoreRefused) {
      MarkerPending(SystemTable, "start", Image.Name, Status,
                    "this core refused the driver's package list and its strings alone (see hii: and strings:)");
    } else {
      MarkerCheck(SystemTable, "start", Image.Name, Status);
    }
    if (Image.AfterStart != nullptr) {
      Image.AfterStart(SystemTable, Probes);
    }
    if (Image.RegistersPackages) {
      CheckPackageList(SystemTable, Image.Name, Registration, Probes);
    }
  }

  PCD_SERVICE_PROTOCOL* Pcd = LocatePcd(BootServices);
  MarkerCheck(SystemTable, Boot == 1 ? "preference-none" : "preference-applied", nullptr, CheckPreference(Pcd, Boot));
  if (Boot == 1) {
    MarkerCheck(SystemTable, "preference-store", nullptr,
                SystemTable->RuntimeServices->SetVariable(PLATFORM_CONFIG_NAME, &PLATFORM_SETTINGS_FORMSET_GUID,
                                                          PLATFORM_CONFIG_ATTRIBUTES, sizeof(StoredPreference),
                                                          const_cast<PLATFORM_CONFIG*>(&StoredPreference)));
  }
  MarkerCheck(SystemTable, "pcd-set-variable", nullptr, CheckPcdSetVariable(Pcd, SystemTable->RuntimeServices, Boot));
  MarkerCheck(SystemTable, Boot == 1 ? "variable-store" : "variable-kept", nullptr,
              CheckProbeVariable(SystemTable->RuntimeServices, Boot));

  MarkerBegin(&Line, "done boot=");
  MarkerDecimal(&Line, Boot);
  MarkerWrite(&Line, SystemTable);
  return EFI_SUCCESS;
}
