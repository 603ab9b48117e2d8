// Any PEI and DXE database into the PCD service's start-up (host build of pcd_driver on the
// emulated platform): refused, or every token read, described and walked without leaving it.
//
// Input: 2 bytes n (little-endian), n bytes of PEI database (none when n is 0), then the DXE section.
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/pcd/pcd_service_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<zema::fuzzing::PcdServiceInputs> inputs = zema::fuzzing::DatabaseInputs(data, size);
  if (!inputs) {
    return 0;
  }
  zema::fuzzing::PcdServiceRun service(*inputs);
  if (service.Status() != EFI_SUCCESS) {
    return 0;
  }
  service.ReadEveryToken();
  for (UINTN sku = 1; sku <= 3; sku++) {
    PcdSetSku(sku);
  }
  return 0;
}
