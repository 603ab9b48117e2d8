// Any bytes as another driver's device path (fuzz/common/open_path.h), through the emulated
// device-path utilities and device-path text: sizes, copies, appends, the walk over instances and
// the text of the path and of its first node. Every walk must stay within the platform's limit,
// refuse what it cannot measure, and hand back only paths it measures as it made them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/core/protocol_db.h"
#include "emulator/hii/hii_platform.h"
#include "fuzz/common/open_path.h"
#include "fuzz/common/pool_check.h"

namespace {

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

struct Platform {
  zema::Machine machine{zema::MachineOptions{.variableFile = {}, .logCalls = false}};
  zema::HiiPlatform hii{machine};
};

const std::uint8_t* Bytes(const void* path) { return static_cast<const std::uint8_t*>(path); }

// A path the utilities made measures as its maker said, and ends with the end of the whole path.
std::size_t ExpectWhole(EFI_DEVICE_PATH_UTILITIES_PROTOCOL* utilities, const EFI_DEVICE_PATH_PROTOCOL* path) {
  const std::size_t size = utilities->GetDevicePathSize(path);
  Expect(size >= sizeof(EFI_DEVICE_PATH_PROTOCOL) && size <= zema::kMaxDevicePath);
  Expect(Bytes(path)[size - 4] == END_DEVICE_PATH_TYPE && Bytes(path)[size - 3] == END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > zema::kMaxDevicePath) return 0;
  static Platform* platform = new Platform();
  EFI_BOOT_SERVICES* bs = platform->machine.BootServices();
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL* utilities = platform->hii.DevicePaths().Utilities();
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* toText = platform->hii.DevicePaths().ToText();

  const std::vector<std::uint8_t> buffer = zema::fuzzing::OpenPath(data, size);
  const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(buffer.data());

  const std::size_t measured = utilities->GetDevicePathSize(path);
  if (measured != 0) ExpectWhole(utilities, path);

  // A copy is the path, and there is one exactly when the path could be measured.
  EFI_DEVICE_PATH_PROTOCOL* copy = utilities->DuplicateDevicePath(path);
  Expect((copy != nullptr) == (measured != 0));
  if (copy != nullptr) {
    Expect(ExpectWhole(utilities, copy) == measured && std::memcmp(copy, path, measured) == 0);
    bs->FreePool(copy);
  }

  // Text exactly when the path could be measured; a node's text whenever the node is whole.
  CHAR16* text = toText->ConvertDevicePathToText(path, FALSE, TRUE);
  Expect((text != nullptr) == (measured != 0));
  if (text != nullptr) bs->FreePool(text);
  CHAR16* nodeText = toText->ConvertDeviceNodeToText(path, FALSE, TRUE);
  Expect((nodeText != nullptr) == ((buffer[2] | (buffer[3] << 8)) >= 4));
  if (nodeText != nullptr) bs->FreePool(nodeText);

  // Appends make paths their own measure takes, or none.
  using Append = EFI_DEVICE_PATH_PROTOCOL*(EFIAPI*)(CONST EFI_DEVICE_PATH_PROTOCOL*, CONST EFI_DEVICE_PATH_PROTOCOL*);
  for (Append append :
       {utilities->AppendDevicePath, utilities->AppendDeviceNode, utilities->AppendDevicePathInstance}) {
    EFI_DEVICE_PATH_PROTOCOL* joined = append(path, path);
    if (joined != nullptr) {
      Expect(measured != 0);
      ExpectWhole(utilities, joined);
      bs->FreePool(joined);
    }
  }

  // The instances, one by one, to the end of the path.
  const BOOLEAN multi = utilities->IsDevicePathMultiInstance(path);
  EFI_DEVICE_PATH_PROTOCOL* rest = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  std::size_t instances = 0;
  while (rest != nullptr) {
    UINTN instanceSize = 0;
    EFI_DEVICE_PATH_PROTOCOL* instance = utilities->GetNextDevicePathInstance(&rest, &instanceSize);
    if (instance == nullptr) break;
    instances++;
    Expect(measured != 0 && instances <= measured / 4);
    Expect(ExpectWhole(utilities, instance) == instanceSize);
    // What is left lies within the path.
    Expect(rest == nullptr || (Bytes(rest) > buffer.data() && Bytes(rest) < buffer.data() + measured));
    bs->FreePool(instance);
  }
  Expect(measured == 0 || instances >= 1);
  Expect(!multi || instances >= 2);

  zema::fuzzing::ExpectCleanPool(platform->machine);
  return 0;
}
