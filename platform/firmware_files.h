// The firmware files of the five modules: the one list of their file GUIDs, file types, names,
// versions and dependency expressions. The image build writes build/firmware/ffs/<module>.ffs and
// build/firmware/zema.fv from it (tools/fvtool); tests check the volume against it.
//
// A dependency names what a module's start-up locates before its entry can do its work: the
// protocols of its row of the start-up table (support/startup.cpp) and what its own entry looks
// up; a PEIM's names the PPIs its entry locates (none: the resume module looks up its PPIs only
// when it resumes).
#pragma once

#include <span>
#include <string_view>

#include "pcd/pcd_database.h"
#include "support/uefi/firmware_file.h"
#include "support/uefi/pcd.h"
#include "support/uefi/uefi.h"

namespace zema {

struct ModuleFile {
  std::string_view module;                 // NAME of build/firmware/NAME.efi, and the USER_INTERFACE text
  EFI_GUID file;                           // the file's name in the volume
  EFI_FV_FILETYPE type;                    // DRIVER or PEIM
  std::span<const EFI_GUID* const> needs;  // ANDed in the DXE_DEPEX or PEI_DEPEX; none: TRUE
  bool pcdDatabase = false;                // carries build/firmware/pcd/dxe.bin as its RAW section
};

// The VERSION section of every file.
inline constexpr std::u16string_view kModuleVersion = u"1.0";
inline constexpr UINT16 kModuleBuildNumber = 1;

inline constexpr const EFI_GUID* kFormDriverNeeds[] = {
    &EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID,
    &EFI_HII_STRING_PROTOCOL_GUID,
    &EFI_HII_DATABASE_PROTOCOL_GUID,
    &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID,
};
// The stored resolution goes to the PCD service at its start.
inline constexpr const EFI_GUID* kPlatformSettingsNeeds[] = {
    &EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, &EFI_HII_STRING_PROTOCOL_GUID, &EFI_HII_DATABASE_PROTOCOL_GUID,
    &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID,    &PCD_SERVICE_PROTOCOL_GUID,
};
inline constexpr const EFI_GUID* kHealthNeeds[] = {
    &EFI_HII_STRING_PROTOCOL_GUID,
    &EFI_HII_DATABASE_PROTOCOL_GUID,
};

// In the order the volume holds them. The PCD service reads only its own image's handles (its
// loaded image and the volume it came from, both there before any file is started): TRUE.
inline constexpr ModuleFile kModuleFiles[] = {
    {.module = "s3_resume_module",
     .file = EFI_GUID_INIT(0x19A82D99, 0x4DB2, 0x4CCE, 0xA6, 0xDE, 0x7F, 0xC4, 0xF7, 0xDC, 0xF9, 0xB9),
     .type = EFI_FV_FILETYPE_PEIM,
     .needs = {}},
    {.module = "pcd_driver",
     .file = PCD_DRIVER_FILE_GUID,
     .type = EFI_FV_FILETYPE_DRIVER,
     .needs = {},
     .pcdDatabase = true},
    {.module = "platform_settings_driver",
     .file = EFI_GUID_INIT(0xC0DC10AB, 0x28E3, 0x46CF, 0xBB, 0xF3, 0xF2, 0xE5, 0x8E, 0x71, 0xF3, 0x1D),
     .type = EFI_FV_FILETYPE_DRIVER,
     .needs = kPlatformSettingsNeeds},
    {.module = "vlan_config_driver",
     .file = EFI_GUID_INIT(0xD9B4572A, 0x998F, 0x4B68, 0x82, 0xC6, 0x2A, 0xB3, 0x30, 0xAC, 0x64, 0x4D),
     .type = EFI_FV_FILETYPE_DRIVER,
     .needs = kFormDriverNeeds},
    {.module = "health_manager_driver",
     .file = EFI_GUID_INIT(0xB117916B, 0x221A, 0x4BD8, 0x99, 0x54, 0x81, 0x17, 0xEF, 0x69, 0xEA, 0x5C),
     .type = EFI_FV_FILETYPE_DRIVER,
     .needs = kHealthNeeds},
};

}  // namespace zema
