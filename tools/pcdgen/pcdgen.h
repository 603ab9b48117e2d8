// pcdgen: the build step that turns a readable token file (JSON) into the PEI and DXE PCD
// databases in their stored layout, and prints a stored database as a table.
//
// Token file:
//   "token_spaces": {"Name": "GUID", ...}     token spaces (keyed tokens name one)
//   "skus": [id, ...]                        the DXE database's SKU list; each full image carries
//                                            a patch record for every one (empty when nothing changes)
//   "pei_sku": id                            SKU the pre-memory phase chose (applied to pei.bin), listed
//   "pei": [token, ...], "dxe": [token, ...]  no "pei": the machine hands over no PEI database
// Token:
//   "name", "space" (optional for plain tokens), "keyed": true with "number" in its space;
//   plain tokens may give their "number" across both databases (gaps get 1-byte reserved tokens);
//   "kind": "inline" | "string" | "vpd" | "variable"; "width": 1 | 2 | 4 | 8 | "bool" | "buffer";
//   "default": integer, Boolean, text (stored with its 0) or byte array; "max_size" for buffers;
//   "vpd_offset" for VPD tokens; "variable": {"name", "guid", "offset", "attributes", "lock"};
//   "sku": {"id": value, ...} for inline and string tokens: ids in decimal or with 0x, listed in "skus".
//   The VPD base token (keyed 0x00030006 in the VPD base space) is 64-bit and not of the VPD kind.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/base/error.h"

namespace zema::pcdgen {

// Bad input: the message names the token (or the field) and what is wrong.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Databases {
  bool hasPei = false;                // the file has a "pei" section: the machine hands it over
  std::vector<std::uint8_t> peiLive;  // data of the first handoff HOB (its SKU already applied)
  std::vector<std::uint8_t> peiFull;  // data of the second: default image and SKU patch records
  std::vector<std::uint8_t> dxeFull;  // the raw section: image and SKU patch records
  std::uint32_t peiTokenCount = 0;    // P: the first DXE token is P + 1
};

// Largest HOB payload: HobLength is 16 bits and a multiple of 8 (the data is padded up to it),
// and the GUID HOB head takes 24 bytes.
inline constexpr std::size_t kMaxHobData = 0xFFF8 - 24;

Databases Build(const nlohmann::json& tokenFile);
// Parses the text first; a JSON syntax error is reported as Error too.
Databases BuildFromText(std::string_view text);

// A stored database as a table; firstToken is the number of its first token (1, or P + 1).
// A damaged database is refused with the words of the first field that lies outside the data.
zema::Result<std::string> Dump(std::span<const std::uint8_t> database, std::uint32_t firstToken);

}  // namespace zema::pcdgen
