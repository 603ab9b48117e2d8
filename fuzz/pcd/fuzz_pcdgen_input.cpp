// Any text as a token file: refused with an error, or databases that the service's start-up
// check accepts, that the dump can print, and on which the service starts (unless they carry no
// VPD base token), serves every token and selects every listed SKU.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "fuzz/pcd/pcd_service_run.h"
#include "tools/pcdgen/pcdgen.h"

namespace {

using zema::fuzzing::Bytes;
using zema::fuzzing::Expect;

PCD_DB_HEADER HeaderOf(const Bytes& database) {
  PCD_DB_HEADER header;
  std::memcpy(&header, database.data(), sizeof header);
  return header;
}

// The live database a full image becomes in memory: the image and its zero fill.
Bytes Live(const Bytes& full) {
  const PCD_DB_HEADER header = HeaderOf(full);
  Bytes database(full.begin(), full.begin() + header.ImageLength);
  database.resize(std::size_t{header.ImageLength} + header.ZeroFillLength, 0);
  return database;
}

// Whether the database's keyed map holds the VPD base token (its tables passed the check).
bool HasVpdBaseToken(const Bytes& database) {
  const PCD_DB_HEADER header = HeaderOf(database);
  for (std::size_t i = 0; i < header.KeyedCount; i++) {
    PCD_KEYED_ENTRY entry;
    std::memcpy(&entry, database.data() + header.KeyedMapOffset + 8 * i, sizeof entry);
    if (entry.KeyedToken == PCD_VPD_BASE_KEYED_TOKEN &&
        std::memcmp(database.data() + header.GuidListOffset + 16 * std::size_t{entry.GuidIndex},
                    &PCD_VPD_BASE_SPACE_GUID, sizeof(EFI_GUID)) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zema::pcdgen::Databases databases;
  try {
    databases = zema::pcdgen::BuildFromText({reinterpret_cast<const char*>(data), size});
  } catch (const zema::pcdgen::Error&) {
    return 0;
  }
  const Bytes dxe = Live(databases.dxeFull);
  Expect(CheckDatabase(dxe.data(), static_cast<UINT32>(dxe.size()), FALSE, databases.peiTokenCount));
  Expect(!databases.hasPei ||
         CheckDatabase(databases.peiLive.data(), static_cast<UINT32>(databases.peiLive.size()), TRUE, 0));
  // A database pcdgen made reads whole.
  Expect(zema::pcdgen::Dump(dxe, databases.peiTokenCount + 1).ok());

  zema::fuzzing::PcdServiceInputs inputs{.dxe = databases.dxeFull};
  if (databases.hasPei) {
    inputs.peiLive = databases.peiLive;
    inputs.peiFull = databases.peiFull;
  }
  zema::fuzzing::PcdServiceRun service(inputs);
  if (service.Status() != EFI_SUCCESS) {
    // The only database pcdgen makes that the service refuses is one without the VPD base token.
    Expect(service.Status() == EFI_NOT_FOUND);
    Expect(!HasVpdBaseToken(dxe) && !(databases.hasPei && HasVpdBaseToken(databases.peiLive)));
    return 0;
  }
  // The pre-memory phase's SKU is in force from the start.
  const UINTN startSku = databases.hasPei ? HeaderOf(databases.peiLive).CurrentSku : 0;
  Expect(PcdGetSku() == startSku);
  service.ReadEveryToken();
  if (startSku != 0) {
    return 0;  // the SKU changes only away from the default SKU
  }

  // SetSku changes the SKU once: each listed SKU is selected on the databases as the start-up
  // left them (the PEI one lives in the HOB and is patched in place).
  const Bytes peiAtStart(PcdState.PeiDatabase, PcdState.PeiDatabase + PcdState.PeiDatabaseSize);
  const Bytes dxeAtStart(PcdState.DxeDatabase, PcdState.DxeDatabase + PcdState.DxeDatabaseSize);
  const PCD_DB_HEADER dxeHeader = HeaderOf(dxe);
  std::set<UINT64> listed;
  UINT64 count;
  std::memcpy(&count, dxe.data() + dxeHeader.SkuListOffset, 8);
  for (UINT64 i = 0; i < count; i++) {
    UINT64 sku;
    std::memcpy(&sku, dxe.data() + dxeHeader.SkuListOffset + 8 + 8 * i, 8);
    if (!listed.insert(sku).second) {
      continue;
    }
    std::memcpy(PcdState.PeiDatabase, peiAtStart.data(), peiAtStart.size());
    std::memcpy(PcdState.DxeDatabase, dxeAtStart.data(), dxeAtStart.size());
    PcdSetSku(sku);
    Expect(PcdGetSku() == sku);
    service.ReadEveryToken();
  }
  return 0;
}
