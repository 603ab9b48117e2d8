// Any PEI and DXE database into the PCD service's start-up (host build of pcd_driver on the
// emulated platform): refused, or every token read, described and walked without leaving it.
//
// Input: 2 bytes n (little-endian), n bytes of PEI database (none when n is 0), then the DXE section.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emulator/firmware_volume.h"
#include "emulator/machine.h"
#include "pcd/pcd_database.h"
#include "support/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t peiSize = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  const std::vector<std::uint8_t> pei(data + 2, data + 2 + peiSize);
  const std::vector<std::uint8_t> dxe(data + 2 + peiSize, data + size);
  if (pei.size() > 0xFF00) {
    return 0;
  }
  // A huge zero fill is a valid database, but one allocation of it would only measure the host.
  if (dxe.size() >= sizeof(PCD_DB_HEADER)) {
    std::uint32_t imageLength, zeroFill;
    std::memcpy(&imageLength, dxe.data() + offsetof(PCD_DB_HEADER, ImageLength), 4);
    std::memcpy(&zeroFill, dxe.data() + offsetof(PCD_DB_HEADER, ZeroFillLength), 4);
    if (std::uint64_t{imageLength} + zeroFill > (16u << 20)) {
      return 0;
    }
  }

  zema::Machine machine(zema::MachineOptions{.variableFile = {}, .logCalls = false});
  zema::FirmwareVolume volume(machine);
  volume.AddRawSection(PCD_DRIVER_FILE_GUID, dxe);
  zema::HobBuilder hobs;
  if (!pei.empty()) {
    hobs.AddGuidHob(PEI_PCD_HANDOFF_GUID, pei).AddGuidHob(PEI_PCD_HANDOFF_GUID, pei);
  }
  machine.InstallHobList(hobs);
  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  loaded.SystemTable = machine.SystemTable();
  loaded.DeviceHandle = volume.Handle();
  EFI_HANDLE image = nullptr;
  machine.Protocols().Install(&image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
  HobListCache = nullptr;  // the last input's machine is gone
  if (ImageEntry(image, machine.SystemTable()) != EFI_SUCCESS) {
    return 0;
  }

  for (UINTN token = 0; token <= PcdState.TotalTokenCount + 1; token++) {
    // A VPD value lies at VpdBase in platform memory, which this input names at will.
    const bool vpd = IsTokenNumber(token) && (ReadTokenWord(IsPeiToken(token), token) & TOKEN_KIND_MASK) == TOKEN_KIND_VPD;
    if (!vpd) {
      PcdGet8(token);
      PcdGet16(token);
      PcdGet32(token);
      PcdGet64(token);
    }
    PcdGetPtr(token);
    PcdGetSize(token);
    EFI_PCD_INFO info{};
    if (PcdGetInfo(token, &info) == EFI_SUCCESS && info.PcdName != nullptr) {
      machine.BootServices()->FreePool(info.PcdName);
    }
  }
  UINTN token = 0;
  for (UINTN steps = 0; PcdGetNextToken(nullptr, &token) == EFI_SUCCESS; steps++) {
    if (steps > PcdState.TotalTokenCount) {
      std::abort();  // the plain walk must end
    }
    if (token == 0 || token > PcdState.TotalTokenCount) {
      std::abort();  // and name only the database's tokens (0 is no token)
    }
  }
  const EFI_GUID* space = nullptr;
  while (PcdGetNextTokenSpace(&space) == EFI_SUCCESS) {
    UINTN keyed = 0;
    for (UINTN steps = 0; PcdGetNextToken(space, &keyed) == EFI_SUCCESS; steps++) {
      if (steps > PcdState.TotalTokenCount) {
        break;  // a map may repeat a number, and the walk then cycles as its algorithm says
      }
    }
  }
  for (UINTN sku = 1; sku <= 3; sku++) {
    PcdSetSku(sku);
  }
  machine.Pool().CheckGuards();
  if (!machine.Pool().Faults().empty()) {
    std::abort();
  }
  return 0;
}
