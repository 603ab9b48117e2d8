// Configuration strings into ConfigHeaderMatches (as a driver's ExtractConfig and RouteConfig
// call it) and into the emulated ConfigToBlock, both as given and behind a well-formed header
// so that the elements are parsed too. Input: one byte of block size, then the text, each byte
// one character; the pair "\xFF" + two bytes stands for one 16-bit unit (low byte first).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "emulator/core/machine.h"
#include "emulator/hii/config_routing.h"
#include "support/config_string.h"
#include "support/pool.h"
#include "support/startup.h"

namespace {

constexpr EFI_GUID kStoreGuid =
    EFI_GUID_INIT(0x9E1C2A40, 0x77B1, 0x4C0D, 0x8A, 0x62, 0x1F, 0x3B, 0x9D, 0x07, 0xE5, 0x21);
constexpr CHAR16 kStoreName[] = u"StoreData";
constexpr std::size_t kBlockRoom = 64;
constexpr std::size_t kGuard = 16;
constexpr std::uint8_t kGuardByte = 0xA5;

struct Platform {
  zema::Machine machine{zema::MachineOptions{.logCalls = false}};
  zema::ConfigRouting routing{machine};
  Platform() {
    ModuleSystemTable = machine.SystemTable();
    ModuleBootServices = machine.BootServices();
    ModuleRuntimeServices = machine.RuntimeServices();
  }
};

Platform& ThePlatform() {
  static Platform* platform = new Platform;
  return *platform;
}

// The GUID and NAME sections, found as the routine finds them (first "GUID=", then the first
// "&NAME=" and "&PATH=" behind it), are present in both texts and equal.
bool SectionsAgree(const std::u16string& text, const std::u16string& reference, const std::u16string& start,
                   const std::u16string& stop) {
  const std::size_t a = text.find(start), b = reference.find(start);
  if (a == std::u16string::npos || b == std::u16string::npos) return false;
  const std::size_t aEnd = text.find(stop, a), bEnd = reference.find(stop, b);
  if (aEnd == std::u16string::npos || bEnd == std::u16string::npos) return false;
  return text.compare(a, aEnd - a, reference, b, bEnd - b) == 0;
}

// ConfigToBlock keeps to its block and its string and reports sizes as it promises.
void CheckConfigToBlock(const std::u16string& text, std::size_t blockSize) {
  std::uint8_t block[kBlockRoom + kGuard];
  std::fill(std::begin(block), std::end(block), kGuardByte);
  UINTN size = blockSize;
  EFI_STRING progress = nullptr;
  const EFI_STATUS status = ThePlatform().routing.ConfigToBlock(text.c_str(), block, &size, &progress);
  for (std::size_t i = blockSize; i < sizeof block; i++) {
    if (block[i] != kGuardByte) __builtin_trap();  // written past the block size
  }
  if (progress < text.c_str() || progress > text.c_str() + text.size()) __builtin_trap();
  if (status == EFI_SUCCESS && size > blockSize) __builtin_trap();
  if (status == EFI_BUFFER_TOO_SMALL && size <= blockSize) __builtin_trap();
}

}  // namespace

// This program stands for a driver whose start-up is never run: the globals are filled above.
const MODULE_STARTUP ModuleStartup = {.Services = MODULE_USES_CONFIG_ROUTING, .Entry = nullptr};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  Platform& platform = ThePlatform();
  const std::size_t blockSize = data[0] % (kBlockRoom + 1);
  std::u16string text;
  for (std::size_t i = 1; i < size; i++) {
    if (data[i] == 0xFF && size - i > 2) {
      text.push_back(static_cast<char16_t>(data[i + 1] | data[i + 2] << 8));
      i += 2;
    } else {
      text.push_back(data[i]);
    }
  }
  text = text.substr(0, text.find(u'\0'));

  CHAR16* header = BuildConfigHeader(&kStoreGuid, kStoreName, nullptr);
  if (header == nullptr) __builtin_trap();
  const std::u16string reference = header;
  PoolFree(header);
  const bool expected =
      SectionsAgree(text, reference, u"GUID=", u"&NAME=") && SectionsAgree(text, reference, u"&NAME=", u"&PATH=");
  if ((ConfigHeaderMatches(text.c_str(), &kStoreGuid, kStoreName) != FALSE) != expected) __builtin_trap();
  // The store's own header matches whatever follows it.
  const std::u16string behindHeader = reference + text;
  if (!ConfigHeaderMatches(behindHeader.c_str(), &kStoreGuid, kStoreName)) __builtin_trap();

  CheckConfigToBlock(text, blockSize);
  CheckConfigToBlock(reference + u"00" + text, blockSize);
  // Every allocation of a call is freed by it.
  if (!platform.machine.Pool().LeakReport().empty()) __builtin_trap();
  return 0;
}
