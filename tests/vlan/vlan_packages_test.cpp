// The strings package the driver carries, byte for byte, and as the HII string service reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/hii/hii_string.h"
#include "vlan/vlan_form.h"

namespace zema::testing {
namespace {

// Position sets the string id: entry 0 is id 1 and the nineteenth is id 19. Inserting or moving a
// text renumbers those after it, such as the checkbox help, which the form test expects at id 14.
const char16_t* const kTexts[] = {
    u"English",
    u"VLAN Configuration",
    u"VLAN configuration for this network device",
    u"VLAN Configuration",
    u"VLAN Configuration Help",
    u"Create new VLAN",
    u"  VLAN ID",
    u"VLAN ID of new VLAN or existing VLAN, valid value is 0~4094",
    u"  Priority",
    u"802.1Q Priority, valid value is 0~7",
    u"Add VLAN",
    u"Create a new VLAN or update existing VLAN",
    u"Configured VLAN List",
    u"Select for remove",
    u"Remove VLAN",
    u"Remove selected VLANs",
    u"",
    u"Enter Configuration Menu",
    u"Press ENTER to enter configuration menu for VLAN configuration.",
};

TEST(VlanPackagesTest, StringsPackageIsByteExact) {
  // The first four bytes give the whole array's length, 0x3E4 = 996, counting themselves; the
  // package header then gives 0x3E0 = 992. The two 52s cover 12 bytes up to here, the 32-byte
  // window, the 2-byte language name id and 6 bytes of "en-US" with its null.
  Bytes expected = {0xE4, 0x03, 0x00, 0x00, 0xE0, 0x03, 0x00, EFI_HII_PACKAGE_STRINGS, 52, 0, 0, 0, 52, 0, 0, 0};
  expected.resize(expected.size() + 32, 0);  // LanguageWindow
  expected.insert(expected.end(), {1, 0, 'e', 'n', '-', 'U', 'S', 0});
  for (const char16_t* text : kTexts) {
    expected.push_back(EFI_HII_SIBT_STRING_UCS2);
    // The end test sits after the pushes so that the terminating null is written too.
    for (const char16_t* unit = text;; ++unit) {
      // Low byte first: 'V' becomes 56 00.
      expected.push_back(static_cast<std::uint8_t>(*unit));
      expected.push_back(static_cast<std::uint8_t>(*unit >> 8));
      if (*unit == 0) {
        break;
      }
    }
  }
  expected.push_back(EFI_HII_SIBT_END);
  ASSERT_EQ(expected.size(), 996u);
  EXPECT_EQ(Bytes(VlanStringsPackage.Bytes, VlanStringsPackage.Bytes + sizeof(VlanStringsPackage.Bytes)), expected);

  // Skips the array's length field, since the parser takes a package from its own header.
  const auto parsed = ParseStringPackage(Bytes(VlanStringsPackage.Bytes + 4, std::end(VlanStringsPackage.Bytes)));
  ASSERT_TRUE(parsed) << parsed.Message();
  // The service numbers the texts from 1 in the order written.
  EXPECT_EQ(parsed->language, "en-US");
  EXPECT_EQ(parsed->lastId, std::size(kTexts));
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    const auto text = parsed->strings.find(static_cast<EFI_STRING_ID>(i + 1));
    // Stops here on a missing id, before the end iterator would be dereferenced.
    ASSERT_NE(text, parsed->strings.end()) << "string " << i + 1;
    EXPECT_EQ(text->second, kTexts[i]) << "string " << i + 1;
  }
}

}  // namespace
}  // namespace zema::testing
