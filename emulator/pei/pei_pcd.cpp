// The emulated pre-memory PCD service over the platform's PEI database.
#include "emulator/pei/pei_pcd.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "emulator/core/fault_landing.h"
#include "pcd/pcd_database_format.h"
#include "support/uefi/pcd_service_ppi.h"

namespace zema {
namespace {

thread_local PcdServicePpi* currentPcd = nullptr;

// Every member starts here: the entry from the module's code (see EnteredFromImage).
PcdServicePpi& Current() {
  EnteredFromImage();
  // Module code calls the members; without a live instance there is nothing it could be told.
  if (currentPcd == nullptr) {
    std::fprintf(stderr, "zema: PCD_SERVICE_PPI called with no live PcdServicePpi on this thread\n");
    std::abort();
  }
  return *currentPcd;
}

template <typename T>
T EFIAPI Get(UINTN token) {
  PcdServicePpi& pcd = Current();
  pcd.calls.push_back({sizeof(T), token});
  return static_cast<T>(pcd.Get(token, sizeof(T)));
}

VOID EFIAPI SetSku(UINTN sku) {
  PcdServicePpi& pcd = Current();
  pcd.calls.push_back({0, sku});
  pcd.SetSku(sku);
}

const PCD_SERVICE_PPI kPcdPpi = {
    .SetSku = SetSku,
    .Get8 = Get<UINT8>,
    .Get16 = Get<UINT16>,
    .Get32 = Get<UINT32>,
    .Get64 = Get<UINT64>,
};

constexpr std::uint64_t kMaxZeroFill = 1 << 20;

constexpr std::uint64_t Align8(std::uint64_t value) { return (value + 7) & ~std::uint64_t{7}; }

// The little-endian number of `size` bytes at `offset` of `bytes`, when all of them lie inside.
bool ReadBytes(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, unsigned size, std::uint64_t* value) {
  if (offset > bytes.size() || bytes.size() - offset < size) {
    return false;
  }
  *value = 0;
  for (unsigned n = 0; n < size; n++) {
    *value |= static_cast<std::uint64_t>(bytes[offset + n]) << (8 * n);
  }
  return true;
}

}  // namespace

PcdServicePpi::PcdServicePpi(PeiCore& core, PeiPcdDatabase database)
    : live_(std::move(database.live)), full_(std::move(database.full)), previous_(currentPcd) {
  // The database is placed with its zero fill after the image, as the records may lie there.
  // pcdgen keeps every record below 1 MiB; a larger fill is not the build step's.
  std::uint64_t imageLength = 0, zeroFill = 0;
  if (Read(offsetof(PCD_DB_HEADER, ImageLength), 4, &imageLength) &&
      Read(offsetof(PCD_DB_HEADER, ZeroFillLength), 4, &zeroFill) && imageLength <= live_.size() &&
      zeroFill <= kMaxZeroFill) {
    live_.resize(std::max<std::uint64_t>(live_.size(), imageLength + zeroFill), 0);
  }
  currentPcd = this;
  descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &PCD_SERVICE_PPI_GUID,
                 const_cast<PCD_SERVICE_PPI*>(&kPcdPpi)};
  core.InstallPpi(&descriptor_);
}

PcdServicePpi::~PcdServicePpi() { currentPcd = previous_; }

bool PcdServicePpi::Read(std::uint64_t offset, unsigned size, std::uint64_t* value) const {
  return ReadBytes(live_, offset, size, value);
}

std::uint32_t PcdServicePpi::TokenCount() const {
  std::uint64_t count = 0;
  return Read(offsetof(PCD_DB_HEADER, TokenCount), 2, &count) ? static_cast<std::uint32_t>(count) : 0;
}

std::uint64_t PcdServicePpi::Get(std::uint64_t token, unsigned width) const {
  std::uint64_t tokenTable = 0, pool = 0, word = 0;
  if (token == 0 || token > TokenCount() || !Read(offsetof(PCD_DB_HEADER, TokenTableOffset), 4, &tokenTable) ||
      !Read(offsetof(PCD_DB_HEADER, StringPoolOffset), 4, &pool) || !Read(tokenTable + 4 * (token - 1), 4, &word)) {
    return 0;
  }
  std::uint64_t at = word & TOKEN_OFFSET_MASK;
  switch (word & TOKEN_KIND_MASK) {
    case TOKEN_KIND_INLINE:
      break;
    case TOKEN_KIND_STRING:
      if (!Read(at, 4, &at)) {
        return 0;
      }
      at += pool;
      break;
    case TOKEN_KIND_VARIABLE:
    case TOKEN_KIND_VARIABLE_STRING:
      // The default slot: DefaultOffset of the variable reference, through the pool for strings.
      if (!Read(at + offsetof(PCD_VARIABLE_REF, DefaultOffset), 4, &at) ||
          ((word & TOKEN_KIND_MASK) == TOKEN_KIND_VARIABLE_STRING && !Read(at, 4, &at))) {
        return 0;
      }
      at += (word & TOKEN_KIND_MASK) == TOKEN_KIND_VARIABLE_STRING ? pool : 0;
      break;
    default:
      return 0;  // a VPD token, or no kind at all
  }
  std::uint64_t value = 0;
  return Read(at, width, &value) ? value : 0;
}

void PcdServicePpi::SetSku(std::uint64_t sku) {
  std::uint64_t imageLength = 0;
  if (!Read(offsetof(PCD_DB_HEADER, ImageLength), 4, &imageLength)) {
    return;
  }
  // Records from the aligned image length to the end of the full image, each aligned after the last.
  for (std::uint64_t at = Align8(imageLength); at < full_.size();) {
    std::uint64_t id = 0, selector = 0, length = 0;
    if (!ReadBytes(full_, at, 8, &id) || !ReadBytes(full_, at + 8, 8, &selector) ||
        !ReadBytes(full_, at + 16, 4, &length) || length < PCD_SKU_PATCH_HEAD_SIZE || full_.size() - at < length) {
      return;
    }
    if (id == sku && selector == 0) {
      for (std::uint64_t patch = at + PCD_SKU_PATCH_HEAD_SIZE; length - (patch - at) >= 4; patch += 4) {
        std::uint64_t bytePatch = 0;
        ReadBytes(full_, patch, 4, &bytePatch);
        const std::uint64_t offset = bytePatch & PCD_BYTE_PATCH_OFFSET_MASK;
        if (offset < live_.size()) {
          live_[offset] = static_cast<std::uint8_t>(bytePatch >> PCD_BYTE_PATCH_VALUE_SHIFT);
        }
      }
      for (unsigned n = 0; n < 8 && offsetof(PCD_DB_HEADER, CurrentSku) + n < live_.size(); n++) {
        live_[offsetof(PCD_DB_HEADER, CurrentSku) + n] = static_cast<std::uint8_t>(sku >> (8 * n));
      }
      return;
    }
    at = Align8(at + length);
  }
}

}  // namespace zema
