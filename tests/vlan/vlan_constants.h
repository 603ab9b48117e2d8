// What tests, benchmarks and fuzz targets know of the VLAN driver's form from outside: its
// formset, store and questions, stated once here and apart from the driver's own headers.
#pragma once

#include <cstddef>

#include "support/uefi/uefi.h"

namespace zema::testing {

inline constexpr EFI_GUID kVlanFormsetGuid =
    EFI_GUID_INIT(0xD79DF6B0, 0xEF44, 0x43BD, 0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8);
inline constexpr EFI_GUID kVlanDriverIdGuid =
    EFI_GUID_INIT(0xE4F61863, 0xFE2C, 0x4B56, 0xA8, 0xF4, 0x08, 0x51, 0x9B, 0xC4, 0x39, 0xDF);

// The form's store: VLAN id, priority, then one removal mark per listed VLAN.
inline constexpr char16_t kVlanStoreName[] = u"VlanNvData";
inline constexpr std::size_t kVlanStoreSize = 104;
inline constexpr std::size_t kVlanMaxListed = 100;

// The form's actions: add the typed VLAN, remove the marked ones, enter the form.
inline constexpr EFI_QUESTION_ID kVlanAddQuestion = 0x1000;
inline constexpr EFI_QUESTION_ID kVlanRemoveQuestion = 0x2000;
inline constexpr EFI_QUESTION_ID kVlanEnterQuestion = 0x3000;

}  // namespace zema::testing
