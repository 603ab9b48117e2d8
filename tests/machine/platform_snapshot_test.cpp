// The booted platform restored to a snapshot instead of booted again (the fuzz targets that drive
// it run each input so): what every view shows afterwards is what a fresh boot shows, whatever
// the commands in between changed; what cannot be brought back is refused, not half done.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/core/fault_landing.h"
#include "emulator/core/machine.h"
#include "machine/batch.h"
#include "machine/platform.h"
#include "support/uefi/graphics_output.h"

namespace {

std::unique_ptr<zema::BootedPlatform> Booted() {
  zema::InstallImageFaultReporter();
  auto platform = std::make_unique<zema::BootedPlatform>(zema::PlatformOptions{.firmware = ZEMA_FIRMWARE_DIR});
  EXPECT_TRUE(platform->Boot());
  return platform;
}

// Every view of the platform, one command at a time (a failing one says so and the rest still run).
std::string Views(zema::BootedPlatform& platform) {
  static constexpr const char* kViews[] = {
      "images",   "dh",     "drivers",    "devices",
      "dmpstore", "forms",  "health",     "mode",
      "pcd",      "memmap", "setup Home", "setup Down Down Enter Enter"};  // the first controller's VLAN list
  std::string text;
  for (const char* view : kViews) {
    std::ostringstream out, err;
    const int status = zema::RunBatch(platform, view, out, err);
    text += std::string("== ") + view + " (" + std::to_string(status) + ")\n" + out.str() + err.str();
  }
  return text;
}

// Commands that change the platform (each on a screen of its own): a variable, a VLAN added in
// its form, the settings committed from theirs, a health driver repaired, a driver stopped, a PCD
// token set, a trace.
const char* const kChanges[] = {
    "setvar ZemaSnapshotTest -nv -bs =0A0B0C",
    "setup Down Down Enter Enter Plus Plus Plus Down Down Enter",
    "setup Enter Down Plus Down Enter",
    "setup Down Enter Enter",
    "disconnect 5",
    "pcd set 1 7",
    "trace on services",
};

void Change(zema::BootedPlatform& platform) {
  for (const char* command : kChanges) {
    std::ostringstream out, err;
    zema::RunBatch(platform, command, out, err);
  }
  std::ostringstream out, err;
  zema::RunBatch(platform, "trace off", out, err);
  // And a mode set on the graphics output, as a console driver would make it.
  EFI_GRAPHICS_OUTPUT_PROTOCOL* graphics = nullptr;
  EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  ASSERT_EQ(platform.GetMachine().SystemTable()->BootServices->LocateProtocol(&guid, nullptr,
                                                                              reinterpret_cast<VOID**>(&graphics)),
            EFI_SUCCESS);
  ASSERT_EQ(graphics->SetMode(graphics, graphics->Mode->MaxMode - 1), EFI_SUCCESS);
}

TEST(PlatformSnapshot, ARestoredPlatformShowsWhatAFreshBootShows) {
  std::string fresh;
  {
    const std::unique_ptr<zema::BootedPlatform> platform = Booted();
    fresh = Views(*platform);
  }
  const std::unique_ptr<zema::BootedPlatform> platform = Booted();
  const std::shared_ptr<const zema::BootedPlatform::Saved> saved = platform->TakeSnapshot();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    Change(*platform);
    // The changes show (else this test could not see a restore that misses them).
    EXPECT_NE(Views(*platform), fresh);
    ASSERT_TRUE(platform->Restore(*saved));
    EXPECT_EQ(Views(*platform), fresh);
    ASSERT_TRUE(platform->Restore(*saved));
  }
}

TEST(PlatformSnapshot, AResetOrAnUnloadedImageRefusesTheRestore) {
  for (const char* command : {"reset", "unload 19"}) {
    SCOPED_TRACE(command);
    const std::unique_ptr<zema::BootedPlatform> platform = Booted();
    const std::shared_ptr<const zema::BootedPlatform::Saved> saved = platform->TakeSnapshot();
    std::ostringstream out, err;
    ASSERT_EQ(zema::RunBatch(*platform, command, out, err), 0) << err.str();
    EXPECT_FALSE(platform->Restore(*saved));
  }
}

}  // namespace
