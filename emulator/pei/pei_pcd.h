// The emulated pre-memory PCD service (PCD_SERVICE_PPI) over a PEI database as pcdgen makes it:
// the live database (pei.bin) and the full image with its SKU patch records (pei_full.bin).
#pragma once

#include <cstdint>
#include <vector>

#include "emulator/pei/pei_core.h"

namespace zema {

struct PeiPcdDatabase {
  std::vector<std::uint8_t> live;  // the first handoff HOB's data; empty: a database without tokens
  std::vector<std::uint8_t> full;  // the second's; empty: no SKU records
};

class PcdServicePpi {
 public:
  // Installs the PPI; its members (which take no This) reach the innermost live instance.
  PcdServicePpi(PeiCore& core, PeiPcdDatabase database);
  ~PcdServicePpi();
  PcdServicePpi(const PcdServicePpi&) = delete;
  PcdServicePpi& operator=(const PcdServicePpi&) = delete;

  // A get by token number (1 ... TokenCount) of width 1, 2, 4 or 8 bytes: the bytes at the token's
  // record for inline tokens, at its string-pool buffer for string tokens, at its default slot for
  // variable-backed ones (the pre-memory phase has no variable store here). A number outside the
  // database, a record outside it, an invalid kind and a VPD token (no VPD area before memory)
  // read 0.
  std::uint64_t Get(std::uint64_t token, unsigned width) const;
  // The patch record of the SKU in the full image (the first with Selector 0), applied to the live
  // database, which then names the SKU; a SKU without a record changes nothing.
  void SetSku(std::uint64_t sku);
  std::uint32_t TokenCount() const;

  struct Call {
    unsigned width;  // 1, 2, 4 or 8 for the gets, 0 for SetSku
    std::uint64_t argument;
    bool operator==(const Call&) const = default;
  };
  // Every member called, in order.
  std::vector<Call> calls;

 private:
  // The little-endian number of `size` bytes at `offset` of the live database, when all lie inside.
  bool Read(std::uint64_t offset, unsigned size, std::uint64_t* value) const;

  std::vector<std::uint8_t> live_;  // the image followed by its zero fill
  std::vector<std::uint8_t> full_;
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
  PcdServicePpi* previous_;
};

}  // namespace zema
