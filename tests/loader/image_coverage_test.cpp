// Coverage of a shipped image's own code through one-time breakpoints at its line rows: two
// starts of pcd_driver.efi on different databases reach different sites, a site counts once per
// arming, the code is the file's again once the coverage ends (and was not while it was armed),
// and a SIGTRAP that is no site's reaches the handler installed before.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/debug/image_coverage.h"
#include "emulator/devices/firmware_volume.h"
#include "emulator/loader/image_snapshot.h"
#include "emulator/loader/line_table.h"
#include "emulator/loader/pe_loader.h"
#include "pcd/pcd_database.h"
#include "tests/loader/pe_files.h"

namespace zema {
namespace {

using Counters = std::vector<std::uint8_t>;

std::set<std::size_t> Reached(const Counters& counters) {
  std::set<std::size_t> reached;
  for (std::size_t i = 0; i < counters.size(); i++) {
    if (counters[i] != 0) reached.insert(i);
  }
  return reached;
}

test::Bytes Database(const char* name) {
  return test::ReadImageFile(std::filesystem::path(ZEMA_FIRMWARE_DIR) / "pcd" / name);
}

// pcd_driver.efi mapped and armed, started on a machine of its own with a DXE database.
class PcdCoverage {
 public:
  PcdCoverage() : counters_(1 << 14, 0) {
    auto loaded = PeImage::LoadFile(test::FirmwarePath("pcd_driver.efi"));
    if (!loaded) {
      error_ = loaded.Message();
      return;
    }
    image_ = *std::move(loaded);
    fresh_ = std::make_unique<WritableSnapshot>(*image_);
    coverage_ = ImageCoverage::Arm(*image_, counters_, &error_);
  }
  const std::string& Error() const { return error_; }
  ImageCoverage* Coverage() { return coverage_.get(); }
  PeImage& Image() { return *image_; }
  Counters& Values() { return counters_; }
  void End() { coverage_.reset(); }

  // A start as the first: the globals as mapped.
  EFI_STATUS Start(const test::Bytes& database) {
    fresh_->Restore();
    Machine machine(MachineOptions{.variableFile = {}, .logCalls = false});
    FirmwareVolume volume(machine);
    volume.AddRawSection(PCD_DRIVER_FILE_GUID, database);
    // The pre-memory databases as the platform hands them over.
    HobBuilder hobs;
    for (const char* pei : {"pei.bin", "pei_full.bin"}) hobs.AddGuidHob(PEI_PCD_HANDOFF_GUID, Database(pei));
    machine.InstallHobList(hobs);
    EFI_LOADED_IMAGE_PROTOCOL loaded{};
    loaded.SystemTable = machine.SystemTable();
    loaded.DeviceHandle = volume.Handle();
    EFI_HANDLE handle = nullptr;
    machine.Protocols().Install(&handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
    using Entry = EFI_STATUS(EFIAPI*)(EFI_HANDLE, EFI_SYSTEM_TABLE*);
    EFI_STATUS status = EFI_NOT_STARTED;
    EXPECT_EQ(machine.RunContained(
                  [&] { status = reinterpret_cast<Entry>(image_->EntryPoint())(handle, machine.SystemTable()); }),
              GuardEnd::Returned)
        << machine.LastImageFault();
    return status;
  }

 private:
  Counters counters_;
  std::string error_;
  std::unique_ptr<PeImage> image_;
  std::unique_ptr<WritableSnapshot> fresh_;
  std::unique_ptr<ImageCoverage> coverage_;
};

test::Bytes PlatformDatabase() { return Database("dxe.bin"); }

TEST(ImageCoverageTest, SitesAreLineRowsInsideTheCodeWithEveryRoutineStart) {
  PcdCoverage armed;
  ASSERT_NE(armed.Coverage(), nullptr) << armed.Error();
  const std::vector<std::uint32_t> sites = armed.Coverage()->SiteOffsets();
  EXPECT_GT(sites.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(sites.begin(), sites.end()));
  // Looked up in a copy not armed: the symbols place the code of the file.
  const auto loaded = PeImage::LoadFile(test::FirmwarePath("pcd_driver.efi"));
  ASSERT_TRUE(loaded) << loaded.Message();
  const auto& plain = *loaded;
  std::string error;
  const auto offsetOf = [&](const char* routine) {
    const auto found = plain->Routine(routine);
    EXPECT_TRUE(found) << found.Message();
    void* at = found ? *found : nullptr;
    return static_cast<std::uint32_t>(static_cast<std::uint8_t*>(at) - plain->Base());
  };
  for (const char* routine : {"ImageEntry", "PcdGet8", "PcdGetNextToken", "MemCopy"}) {
    EXPECT_TRUE(std::binary_search(sites.begin(), sites.end(), offsetOf(routine))) << routine;
  }
  // Armed: every site holds a breakpoint, so the code is not the file's.
  EXPECT_EQ(armed.Image().Base()[sites.front()], 0xCC);
  EXPECT_FALSE(armed.Image().SameCode(test::ReadFirmware("pcd_driver.efi")));
}

TEST(ImageCoverageTest, TwoDatabasesReachDifferentSitesEachCountedOnce) {
  const test::Bytes file = test::ReadFirmware("pcd_driver.efi");
  const test::Bytes good = PlatformDatabase();
  test::Bytes bad = good;
  bad.resize(sizeof(PCD_DB_HEADER) - 1);  // shorter than a header: refused at once

  PcdCoverage first;
  ASSERT_NE(first.Coverage(), nullptr) << first.Error();
  ASSERT_EQ(first.Start(good), EFI_SUCCESS);
  const Counters accepted = first.Values();
  EXPECT_EQ(Reached(accepted).size(), first.Coverage()->Seen());
  // Reached sites run again at full speed: a second start on the same arming counts nothing.
  std::fill(first.Values().begin(), first.Values().end(), 0);
  ASSERT_EQ(first.Start(good), EFI_SUCCESS);
  EXPECT_TRUE(Reached(first.Values()).empty());
  first.End();
  EXPECT_TRUE(first.Image().SameCode(file)) << "the unreached sites' bytes were not put back";

  PcdCoverage second;
  ASSERT_NE(second.Coverage(), nullptr) << second.Error();
  ASSERT_NE(second.Start(bad), EFI_SUCCESS);
  const Counters refused = second.Values();
  second.End();
  EXPECT_TRUE(second.Image().SameCode(file));

  const std::set<std::size_t> a = Reached(accepted), b = Reached(refused);
  std::vector<std::size_t> onlyAccepted, onlyRefused;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlyAccepted));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(onlyRefused));
  EXPECT_GT(onlyAccepted.size(), 100u) << "an accepted database runs much more of the service";
  EXPECT_FALSE(onlyRefused.empty()) << "the refusal has a path of its own";
  EXPECT_FALSE(b.empty());
}

int foreignTraps = 0;
void CountTrap(int, siginfo_t*, void*) { foreignTraps++; }

TEST(ImageCoverageTest, OtherTrapsReachTheHandlerBefore) {
  InstallImageFaultReporter();  // as the coverage would: it then sits below the test's handler
  struct sigaction mine = {}, before = {};
  mine.sa_sigaction = CountTrap;
  mine.sa_flags = SA_SIGINFO;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGTRAP, &mine, &before), 0);
  {
    PcdCoverage armed;
    ASSERT_NE(armed.Coverage(), nullptr) << armed.Error();
    foreignTraps = 0;
    raise(SIGTRAP);
    EXPECT_EQ(foreignTraps, 1);
    ASSERT_EQ(armed.Start(PlatformDatabase()), EFI_SUCCESS);
    EXPECT_EQ(foreignTraps, 1) << "the sites' traps went on to the earlier handler";
    EXPECT_GT(armed.Coverage()->Seen(), 0u);
  }
  // The coverage's end puts the earlier handler back.
  raise(SIGTRAP);
  EXPECT_EQ(foreignTraps, 2);
  sigaction(SIGTRAP, &before, nullptr);
}

TEST(LineTableTest, DamagedTablesAreRefusedWithTheReason) {
  std::string error;
  const test::Bytes file = test::ReadFirmware("debug/pcd_driver.efi");
  const std::span<const std::uint8_t> lines = PeFileSection(file, ".debug_line");
  ASSERT_FALSE(lines.empty());
  const auto rows = LineRowAddresses(lines);
  ASSERT_TRUE(rows) << rows.Message();
  EXPECT_FALSE(rows->empty());
  test::Bytes cut(lines.begin(), lines.begin() + lines.size() / 2);
  cut.resize(cut.size() + 2, 0xFF);  // a unit whose length runs past the end
  const auto refused = LineRowAddresses(cut);
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.Message().find("runs past"), std::string::npos) << refused.Message();
  EXPECT_TRUE(PeFileSection(file, ".debug_none").empty());
}

}  // namespace
}  // namespace zema
