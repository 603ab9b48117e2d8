// PCI configuration mechanism 1 over a map of function configuration spaces.
#include "emulator/cpu/chipset.h"

#include <cstring>

namespace zema {
namespace {

// A dword written to port 0xCF8 is latched, and a later access at 0xCFC to 0xCFF uses that latch,
// if its bit 31 is set, to pick bytes in one function's 256-byte array. Only functions created
// through Function exist; writes to others are dropped. In and Out log each access in ports, while
// direct calls to ConfigRead and ConfigWriteRaw leave no record.
constexpr std::uint16_t kAddressPort = 0xCF8;
constexpr std::uint16_t kDataPort = 0xCFC;

std::uint32_t FunctionKey(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
  // Same layout as bits 23 to 8 of the latch: 0:31.0 gives 0xF8. Larger numbers wrap, so device 32
  // aliases device 0.
  return (bus & 0xFF) << 8 | (device & 0x1F) << 3 | (function & 7);
}

}  // namespace

Chipset::Chipset(HostBridge bridge) {
  auto& host = Function(0, 0, 0);
  const auto id = static_cast<std::uint16_t>(bridge);
  if (bridge != HostBridge::None) {
    host[0] = 0x86;
    host[1] = 0x80;
  }
  std::memcpy(&host[2], &id, 2);
  if (bridge == HostBridge::I440fx) {
    // Called for its side effect: the map inserts a zeroed array, so reads of this function give 0
    // instead of all ones.
    Function(0, 1, 3);
  } else if (bridge == HostBridge::Q35) {
    Function(0, 31, 0);
  }
}

std::array<std::uint8_t, 256>& Chipset::Function(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
  return functions_[FunctionKey(bus, device, function)];
}

std::uint32_t Chipset::ConfigRead(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                                  std::uint8_t size) {
  const auto found = functions_.find(FunctionKey(bus, device, function));
  // An absent function reads as all ones, as on a real bus.
  if (found == functions_.end() || offset + size > 256) {
    // Size 4 is handled apart because shifting a 32-bit value by 32 is undefined.
    return size == 4 ? 0xFFFFFFFFU : (1U << (size * 8)) - 1;
  }
  std::uint32_t value = 0;
  std::memcpy(&value, &found->second[offset], size);
  return value;
}

void Chipset::ConfigWriteRaw(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                             std::uint8_t size, std::uint32_t value) {
  const auto found = functions_.find(FunctionKey(bus, device, function));
  if (found != functions_.end() && offset + size <= 256) {
    std::memcpy(&found->second[offset], &value, size);
  }
}

std::uint32_t Chipset::In(std::uint16_t port, std::uint8_t size) {
  std::uint32_t value = size == 4 ? 0xFFFFFFFFU : (1U << (size * 8)) - 1;
  if (port == kAddressPort && size == 4) {
    value = addressLatch;
  } else if (port >= kDataPort && port + size <= kDataPort + 4 && (addressLatch & 0x80000000U) != 0) {
    // Latch 0x8000F840 selects 0:31.0, register 0x40; a byte read at port 0xCFE then takes offset
    // 0x42.
    value = ConfigRead((addressLatch >> 16) & 0xFF, (addressLatch >> 11) & 0x1F, (addressLatch >> 8) & 7,
                       (addressLatch & 0xFC) + (port - kDataPort), size);
  }
  ports.push_back({false, port, size, value});
  return value;
}

void Chipset::Out(std::uint16_t port, std::uint8_t size, std::uint32_t value) {
  ports.push_back({true, port, size, value});
  if (port == kAddressPort && size == 4) {
    addressLatch = value;
  } else if (port >= kDataPort && port + size <= kDataPort + 4 && (addressLatch & 0x80000000U) != 0) {
    const std::uint32_t offset = (addressLatch & 0xFC) + (port - kDataPort);
    // Logged even when the function is absent and ConfigWriteRaw drops the write.
    configWrites.push_back({(addressLatch & ~0xFFU) | offset, size, value});
    ConfigWriteRaw((addressLatch >> 16) & 0xFF, (addressLatch >> 11) & 0x1F, (addressLatch >> 8) & 7, offset, size,
                   value);
  }
}

}  // namespace zema
