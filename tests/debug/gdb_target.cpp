// The program the gdb test runs: starts pcd_driver.efi and reads a keyed token through its
// protocol, so that a breakpoint in the image's PcdGet32Keyed is reached.
#include <cstdio>

#include "support/uefi/pcd.h"
#include "tests/debug/pcd_boot.h"

int main() {
  zema::Machine machine;
  zema::FirmwareVolume volume(machine);
  std::string error;
  const EFI_STATUS status = zema::testing::StartPcdDriver(machine, volume, &error);
  if (EFI_ERROR(status)) {
    std::fprintf(stderr, "pcd_driver did not start: 0x%llx %s\n", static_cast<unsigned long long>(status),
                 error.c_str());
    return 1;
  }
  PCD_SERVICE_PROTOCOL* pcd = nullptr;
  if (machine.BootServices()->LocateProtocol(&PCD_SERVICE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&pcd)) !=
      EFI_SUCCESS) {
    std::fprintf(stderr, "no PCD_SERVICE_PROTOCOL\n");
    return 1;
  }
  // The VPD base token of the default platform's token file.
  constexpr EFI_GUID kVpdSpace = EFI_GUID_INIT(0xA1AFF049, 0xFDEB, 0x442A, 0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC);
  std::printf("keyed token = %u\n", pcd->Get32Keyed(&kVpdSpace, 0x00030006));
  return 0;
}
