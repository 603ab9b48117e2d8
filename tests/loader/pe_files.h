// Test-side view of PE32+ files: reading the firmware images, finding header fields to corrupt,
// and building a tiny image around a few bytes of code. Deliberately independent of the loader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zema::test {

using Bytes = std::vector<std::uint8_t>;

inline const char* const kFirmwareImages[] = {
    "pcd_driver.efi",       "vlan_config_driver.efi", "health_manager_driver.efi", "platform_settings_driver.efi",
    "s3_resume_module.efi",
};

inline std::filesystem::path FirmwarePath(const std::string& name) {
  return std::filesystem::path(ZEMA_FIRMWARE_DIR) / name;
}

inline Bytes ReadImageFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << path << " is missing: build the images first "
                  << "(cmake --preset image && cmake --build build/image)";
    return {};
  }
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes ReadFirmware(const std::string& name) { return ReadImageFile(FirmwarePath(name)); }

// The loader fixture: a driver image built from a source that does not change, so that tests
// may name its offsets.
inline constexpr const char* kFixtureImage = "loader_fixture.efi";
inline Bytes ReadFixture() { return ReadImageFile(std::filesystem::path(ZEMA_FIXTURE_DIR) / kFixtureImage); }

template <typename T>
T Get(const Bytes& b, std::size_t offset) {
  T value{};
  if (offset <= b.size() && sizeof(T) <= b.size() - offset) std::memcpy(&value, b.data() + offset, sizeof(T));
  return value;
}

template <typename T>
void Put(Bytes& b, std::size_t offset, T value) {
  if (b.size() < offset + sizeof(T)) b.resize(offset + sizeof(T));
  std::memcpy(b.data() + offset, &value, sizeof(T));
}

// File offsets of the fields the tests read or corrupt, taken from a valid file.
struct PeLayout {
  struct Section {
    std::string name;
    std::size_t header;  // file offset of the section header
    std::uint32_t virtualSize, rva, rawSize, rawOffset, characteristics;
  };
  std::size_t lfanew, coff, optional, sectionTable;
  std::uint64_t imageBase;
  std::uint32_t sizeOfImage;
  std::vector<Section> sections;

  std::size_t Directory(int index) const { return optional + 112 + 8 * index; }

  static PeLayout Of(const Bytes& b) {
    PeLayout l{};
    l.lfanew = Get<std::uint32_t>(b, 0x3C);
    l.coff = l.lfanew + 4;
    l.optional = l.coff + 20;
    l.sectionTable = l.optional + Get<std::uint16_t>(b, l.coff + 16);
    l.imageBase = Get<std::uint64_t>(b, l.optional + 24);
    l.sizeOfImage = Get<std::uint32_t>(b, l.optional + 56);
    const std::uint16_t count = Get<std::uint16_t>(b, l.coff + 2);
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::size_t h = l.sectionTable + 40u * i;
      std::string name(reinterpret_cast<const char*>(b.data() + h), 8);
      name.resize(std::strlen(name.c_str()));
      l.sections.push_back({name, h, Get<std::uint32_t>(b, h + 8), Get<std::uint32_t>(b, h + 12),
                            Get<std::uint32_t>(b, h + 16), Get<std::uint32_t>(b, h + 20),
                            Get<std::uint32_t>(b, h + 36)});
    }
    return l;
  }

  // File offset of the byte at rva, or 0 when no section's raw data holds it.
  std::size_t FileOffset(std::uint32_t rva) const {
    for (const Section& s : sections) {
      if (rva >= s.rva && rva - s.rva < s.rawSize) return s.rawOffset + (rva - s.rva);
    }
    return 0;
  }

  // RVAs of the DIR64 slots listed in the file's relocation directory.
  std::vector<std::uint32_t> Dir64Slots(const Bytes& b) const {
    std::vector<std::uint32_t> slots;
    const std::uint32_t rva = Get<std::uint32_t>(b, Directory(5));
    const std::uint32_t size = Get<std::uint32_t>(b, Directory(5) + 4);
    if (size == 0) return slots;
    const std::size_t dir = FileOffset(rva);
    for (std::size_t at = 0; at + 8 <= size;) {
      const std::uint32_t page = Get<std::uint32_t>(b, dir + at);
      const std::uint32_t blockSize = Get<std::uint32_t>(b, dir + at + 4);
      if (blockSize < 8) break;
      for (std::size_t e = 8; e + 2 <= blockSize; e += 2) {
        const std::uint16_t entry = Get<std::uint16_t>(b, dir + at + e);
        if ((entry >> 12) == 10) slots.push_back(page + (entry & 0xFFF));
      }
      at += blockSize;
    }
    return slots;
  }
};

constexpr std::uint32_t kTinyCodeRva = 0x1000;

// A minimal valid PE32+ EFI application: headers in 0x200 bytes, one executable .text section at
// RVA 0x1000 holding code, entry at its start, no relocations (the code must not need any).
inline Bytes TinyImage(const Bytes& code) {
  Bytes b(0x400, 0);
  Put<std::uint16_t>(b, 0, 0x5A4D);
  Put<std::uint32_t>(b, 0x3C, 0x40);
  Put<std::uint32_t>(b, 0x40, 0x00004550);
  const std::size_t coff = 0x44, opt = coff + 20, sec = opt + 240;
  Put<std::uint16_t>(b, coff + 0, 0x8664);
  Put<std::uint16_t>(b, coff + 2, 1);      // one section
  Put<std::uint16_t>(b, coff + 16, 240);   // SizeOfOptionalHeader
  Put<std::uint16_t>(b, coff + 18, 0x22);  // executable, large address aware
  Put<std::uint16_t>(b, opt + 0, 0x20B);
  Put<std::uint32_t>(b, opt + 16, kTinyCodeRva);
  Put<std::uint64_t>(b, opt + 24, 0x10000000);
  Put<std::uint32_t>(b, opt + 32, 0x1000);  // SectionAlignment
  Put<std::uint32_t>(b, opt + 36, 0x200);   // FileAlignment
  Put<std::uint32_t>(b, opt + 56, 0x2000);  // SizeOfImage
  Put<std::uint32_t>(b, opt + 60, 0x200);   // SizeOfHeaders
  Put<std::uint16_t>(b, opt + 68, 10);      // EFI application
  Put<std::uint32_t>(b, opt + 108, 16);
  std::memcpy(b.data() + sec, ".text", 5);
  Put<std::uint32_t>(b, sec + 8, static_cast<std::uint32_t>(code.size()));
  Put<std::uint32_t>(b, sec + 12, kTinyCodeRva);
  Put<std::uint32_t>(b, sec + 16, 0x200);
  Put<std::uint32_t>(b, sec + 20, 0x200);
  Put<std::uint32_t>(b, sec + 36, 0x60000020);  // code, execute, read
  std::memcpy(b.data() + 0x200, code.data(), code.size());
  return b;
}

}  // namespace zema::test
