// Forms packages and package lists as another driver may export them, for the walk that finds
// a driver's configuration formset.
#pragma once

#include <cstring>
#include <vector>

#include "tests/hii/package_builder.h"

namespace zema::testing {

inline constexpr EFI_GUID kFormSetA = EFI_GUID_INIT(0xA0A0A0A0, 0x0001, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 0x0A);
inline constexpr EFI_GUID kFormSetB = EFI_GUID_INIT(0xB0B0B0B0, 0x0002, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 0x0B);
inline constexpr EFI_GUID kOtherClass = EFI_GUID_INIT(0xC0C0C0C0, 0x0003, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 0x0C);

// A form-set opcode: `classes` GUIDs stored, `flags` as given (its low two bits announce the count).
inline Bytes FormSetOp(const EFI_GUID& guid, std::uint8_t flags, std::vector<EFI_GUID> classes, bool scope = false) {
  Bytes body;
  PutBytes(body, &guid, sizeof guid);
  Put16(body, 1);
  Put16(body, 1);
  body.push_back(flags);
  for (const EFI_GUID& c : classes) PutBytes(body, &c, sizeof c);
  Bytes op{EFI_IFR_FORM_SET_OP, static_cast<std::uint8_t>((body.size() + 2) | (scope ? 0x80 : 0))};
  op.insert(op.end(), body.begin(), body.end());
  return op;
}
// An opcode whose first 16 bytes are the driver-health class GUID: header 0C C2 is an action
// opcode of 66 bytes with scope, so a walk that reads class GUIDs past the form set finds it.
inline Bytes ClassGuidShapedOp() {
  Bytes op(66, 0x11);
  std::memcpy(op.data(), &EFI_HII_DRIVER_HEALTH_FORMSET_GUID, sizeof(EFI_GUID));
  return op;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
inline Bytes Forms(const Bytes& ifr) { return Package(EFI_HII_PACKAGE_FORMS, ifr); }
inline Bytes List(std::vector<Bytes> packages) { return PackageList(kListGuid, packages); }
// A list cut right behind its forms package: no end package, nothing after the last opcode.
inline Bytes ListEndingAt(const Bytes& forms) {
  Bytes list = List({forms});
  list.resize(list.size() - 4);
  return list;
}

}  // namespace zema::testing
