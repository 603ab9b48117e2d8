// Any text as a token file: refused with an error, or databases that the service's start-up
// check accepts and that the dump can print.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pcd/pcd_database.h"
#include "tools/pcdgen/pcdgen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zema::pcdgen::Databases databases;
  try {
    databases = zema::pcdgen::BuildFromText({reinterpret_cast<const char*>(data), size});
  } catch (const zema::pcdgen::Error&) {
    return 0;
  }
  auto live = [](const std::vector<std::uint8_t>& full) {
    std::vector<std::uint8_t> db(full);
    std::uint32_t imageLength, zeroFill;
    std::memcpy(&imageLength, db.data() + 20, 4);
    std::memcpy(&zeroFill, db.data() + 36, 4);
    db.resize(imageLength);
    db.resize(std::size_t{imageLength} + zeroFill, 0);
    return db;
  };
  const std::vector<std::uint8_t> dxe = live(databases.dxeFull);
  if (!CheckDatabase(dxe.data(), static_cast<UINT32>(dxe.size()), FALSE, databases.peiTokenCount)) {
    std::abort();
  }
  if (databases.hasPei &&
      !CheckDatabase(databases.peiLive.data(), static_cast<UINT32>(databases.peiLive.size()), TRUE, 0)) {
    std::abort();
  }
  try {
    zema::pcdgen::Dump(dxe, databases.peiTokenCount + 1);
  } catch (const zema::pcdgen::Error&) {
    std::abort();
  }
  return 0;
}
