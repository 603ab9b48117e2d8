// The emulated chipset: port I/O with PCI configuration mechanism 1 (ports 0xCF8 and 0xCFC to
// 0xCFF) over the host bridge and its power-management function, for both supported bridges.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zema {

struct PortAccess {
  bool write;
  std::uint16_t port;
  std::uint8_t size;  // bytes
  std::uint32_t value;
  bool operator==(const PortAccess&) const = default;
};

struct ConfigWrite {
  std::uint32_t address;  // mechanism-1 address of the register, low bits included
  std::uint8_t size;
  std::uint32_t value;
  bool operator==(const ConfigWrite&) const = default;
};

enum class HostBridge : std::uint16_t { I440fx = 0x1237, Q35 = 0x29C0, None = 0x0000 };

class Chipset {
 public:
  // Fills bus 0 device 0 with the bridge's IDs and places its power-management function
  // (0:1.3 for 0x1237, 0:31.0 for 0x29C0) with cleared registers.
  explicit Chipset(HostBridge bridge);

  std::uint32_t In(std::uint16_t port, std::uint8_t size);
  void Out(std::uint16_t port, std::uint8_t size, std::uint32_t value);

  // Configuration space of one function (bus, device, function), created on first use.
  std::array<std::uint8_t, 256>& Function(std::uint32_t bus, std::uint32_t device, std::uint32_t function);
  std::uint32_t ConfigRead(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                           std::uint8_t size);
  void ConfigWriteRaw(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                      std::uint8_t size, std::uint32_t value);

  std::uint32_t addressLatch = 0;  // port 0xCF8
  std::vector<PortAccess> ports;
  std::vector<ConfigWrite> configWrites;

 private:
  std::map<std::uint32_t, std::array<std::uint8_t, 256>> functions_;
};

}  // namespace zema
