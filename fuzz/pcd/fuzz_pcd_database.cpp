// Any PEI and DXE database into the PCD service's start-up (host build of pcd_driver on the
// emulated platform): refused, or every token read, described and walked without leaving it.
//
// Input: 2 bytes n (little-endian), n bytes of PEI database (none when n is 0), then the DXE section.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/pcd/pcd_service_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t peiSize = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  zema::fuzzing::PcdServiceInputs inputs;
  inputs.dxe.assign(data + 2 + peiSize, data + size);
  if (peiSize > 0xFF00) {
    return 0;
  }
  if (peiSize != 0) {
    inputs.peiLive.emplace(data + 2, data + 2 + peiSize);
    inputs.peiFull = inputs.peiLive;
  }
  // A huge zero fill is a valid database, but one allocation of it would only measure the host.
  if (inputs.dxe.size() >= sizeof(PCD_DB_HEADER)) {
    std::uint32_t imageLength, zeroFill;
    std::memcpy(&imageLength, inputs.dxe.data() + offsetof(PCD_DB_HEADER, ImageLength), 4);
    std::memcpy(&zeroFill, inputs.dxe.data() + offsetof(PCD_DB_HEADER, ZeroFillLength), 4);
    if (std::uint64_t{imageLength} + zeroFill > (16u << 20)) {
      return 0;
    }
  }

  zema::fuzzing::PcdServiceRun service(inputs);
  if (service.Status() != EFI_SUCCESS) {
    return 0;
  }
  service.ReadEveryToken();
  for (UINTN sku = 1; sku <= 3; sku++) {
    PcdSetSku(sku);
  }
  return 0;
}
