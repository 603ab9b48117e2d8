// Device paths for the emulator's tests, built from nodes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "support/uefi/device_path.h"

namespace zema::testing {

using Bytes = std::vector<std::uint8_t>;

// Makes one node, which Path joins to others and AsPath casts. The length counts the 4-byte header
// and is stored low byte first: a 2-byte payload gives 6, 0.
inline Bytes Node(std::uint8_t type, std::uint8_t subType, Bytes payload) {
  const std::size_t length = 4 + payload.size();
  Bytes node{type, subType, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
  node.insert(node.end(), payload.begin(), payload.end());
  return node;
}

// The node stores the function before the device, the reverse of the parameters.
inline Bytes Pci(std::uint8_t device, std::uint8_t function) {
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device});
}
// Sets the sixth address byte and leaves the other 32 payload bytes zero, so addresses differ in
// last.
inline Bytes Mac(std::uint8_t last) {
  Bytes payload(33, 0);
  payload[5] = last;
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, payload);
}
// Low byte first: 4094 is stored as FE 0F.
inline Bytes Vlan(std::uint16_t id) {
  return Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)});
}

// The nodes in order, closed with the end node.
inline Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes path;
  for (const Bytes& node : nodes) {
    path.insert(path.end(), node.begin(), node.end());
  }
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0});
  return path;
}

// A view, not a copy: bytes must outlive the pointer and not be resized meanwhile.
inline EFI_DEVICE_PATH_PROTOCOL* AsPath(Bytes& bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

}  // namespace zema::testing
