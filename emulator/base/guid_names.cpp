// The one table of known GUID names.
#include "emulator/base/guid_names.h"

#include "emulator/base/guid.h"
#include "emulator/base/platform_guids.h"
#include "health/health_packages.h"
#include "pcd/pcd_database_format.h"
#include "platform_settings/platform_config.h"
#include "platform_settings/platform_settings_packages.h"
#include "support/uefi/firmware_volume.h"
#include "support/uefi/graphics_output.h"
#include "support/uefi/mm_access.h"
#include "support/uefi/mm_communication.h"
#include "support/uefi/pcd.h"
#include "support/uefi/pcd_service_ppi.h"
#include "support/uefi/pei.h"
#include "support/uefi/s3_resume2.h"
#include "support/uefi/uefi.h"
#include "support/uefi/variable_lock.h"
#include "vlan/vlan_form.h"
#include "vlan/vlan_public.h"

namespace zema {
namespace {

// A braced entry in a macro is not a block.
// clang-format off
#define ZEMA_GUID_NAME(guid) GuidName{&guid, #guid}
// clang-format on

const GuidName kKnownGuids[] = {
    ZEMA_GUID_NAME(EFI_LOADED_IMAGE_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_DEVICE_PATH_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_DRIVER_BINDING_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_COMPONENT_NAME_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_COMPONENT_NAME2_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_DRIVER_HEALTH_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_SIMPLE_NETWORK_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_MANAGED_NETWORK_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_VLAN_CONFIG_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_HII_DATABASE_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_HII_STRING_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_FORM_BROWSER2_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
    ZEMA_GUID_NAME(EFI_HII_DRIVER_HEALTH_FORMSET_GUID),
    ZEMA_GUID_NAME(FORM_LABEL_GUID),
    ZEMA_GUID_NAME(PCD_SERVICE_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_PCD_PROTOCOL_GUID),
    ZEMA_GUID_NAME(PCD_SERVICE_INFO_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_GET_PCD_INFO_PROTOCOL_GUID),
    ZEMA_GUID_NAME(PCD_SERVICE_PPI_GUID),
    ZEMA_GUID_NAME(PEI_PCD_HANDOFF_GUID),
    ZEMA_GUID_NAME(PCD_DRIVER_FILE_GUID),
    ZEMA_GUID_NAME(PCD_VPD_BASE_SPACE_GUID),
    ZEMA_GUID_NAME(VARIABLE_WRITE_LOCK_PROTOCOL_GUID),
    ZEMA_GUID_NAME(EFI_HOB_LIST_GUID),
    ZEMA_GUID_NAME(EFI_GLOBAL_VARIABLE),
    ZEMA_GUID_NAME(EFI_PEI_END_OF_PEI_PHASE_PPI_GUID),
    ZEMA_GUID_NAME(EFI_PEI_MM_ACCESS_PPI_GUID),
    ZEMA_GUID_NAME(EFI_PEI_MM_COMMUNICATION_PPI_GUID),
    ZEMA_GUID_NAME(EFI_PEI_S3_RESUME2_PPI_GUID),
    ZEMA_GUID_NAME(VLAN_DRIVER_ID_GUID),
    ZEMA_GUID_NAME(VLAN_FORMSET_GUID),
    ZEMA_GUID_NAME(HEALTH_PACKAGE_LIST_GUID),
    ZEMA_GUID_NAME(HEALTH_LIST_FORMSET_GUID),
    ZEMA_GUID_NAME(HEALTH_CONFIG_FORMSET_GUID),
    ZEMA_GUID_NAME(PLATFORM_SETTINGS_FORMSET_GUID),
    ZEMA_GUID_NAME(PLATFORM_SETTINGS_DEVICE_GUID),
    ZEMA_GUID_NAME(VLAN_STORE_VARIABLE_GUID),
};

#undef ZEMA_GUID_NAME

}  // namespace

// The span views the constant table itself, not a copy, so it stays valid for the whole run and
// keeps the order in which the entries are written above.
std::span<const GuidName> KnownGuids() { return kKnownGuids; }

// Gives the constant's identifier as spelled in the table, a string literal the caller must not
// free, or nullptr for a GUID the table does not list. Callers have to test for null before making
// a string of it.
const char* FindGuidName(const EFI_GUID& guid) {
  // A plain scan from the top: if two constants held the same value, the name listed first would
  // be the one reported.
  for (const GuidName& entry : kKnownGuids) {
    // The entry holds the address of the GUID constant, so this compares all sixteen bytes of the
    // values, not the pointers.
    if (SameGuid(*entry.guid, guid)) {
      return entry.name;
    }
  }
  return nullptr;
}

// Text for any GUID: the full constant name with its ending kept, such as EFI_PCD_PROTOCOL_GUID,
// or the registry form when the lookup finds none.
std::string GuidDisplay(const EFI_GUID& guid) {
  const char* name = FindGuidName(guid);
  return name != nullptr ? std::string(name) : GuidText(guid);
}

// Like GuidDisplay, but a known name loses its closing "_GUID"; the lookup and the fallback are
// the same.
std::string ProtocolText(const EFI_GUID& guid) {
  const char* name = FindGuidName(guid);
  // This return must come before the view below is built, since a string_view cannot be made from
  // a null pointer.
  if (name == nullptr) return GuidText(guid);
  std::string_view text = name;
  // Only an ending is cut, and the test also ensures that five characters are there to remove.
  // EFI_PCD_PROTOCOL_GUID (21 characters) becomes EFI_PCD_PROTOCOL (16), while EFI_GLOBAL_VARIABLE
  // stays whole.
  if (text.ends_with("_GUID")) text.remove_suffix(5);
  return std::string(text);
}

}  // namespace zema
