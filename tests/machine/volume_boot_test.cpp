// The machine booted from the firmware volume the image build wrote, and from volumes made here
// of the same firmware files: dispatch order and why, files that never run, damaged files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "emulator/base/guid.h"
#include "emulator/devices/volume_walk.h"
#include "platform/firmware_files.h"
#include "support/uefi/s3_resume2.h"
#include "tests/common/scratch_folder.h"
#include "tests/machine/run_machine.h"
#include "tools/fvtool/ffs_writer.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zema::Bytes;
using zema::testing::RunMachine;
using zema::testing::RunResult;

// Packs module files into firmware volumes in a scratch folder, starts the machine on them
// in-process and checks the exit status, the error stream and the `images` listing. Volume() sets
// the file order, swaps files or damages bytes, Boot() runs a batch script on the result, and
// ImageLines() reduces the output to one line per image. A module left unstarted makes the exit
// status 1 while the modules that do not need it still run.
const fs::path kFirmware = ZEMA_FIRMWARE_DIR;

Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes a module's row from the build's own table, so the tests need not repeat its file GUID. An
// unknown name throws, which fails the test, as there is no row to refer to.
const zema::ModuleFile& Module(std::string_view name) {
  for (const zema::ModuleFile& module : zema::kModuleFiles) {
    if (module.module == name) return module;
  }
  throw std::logic_error("no module " + std::string(name));
}

class VolumeBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kFirmware / "zema.fv")) << "build the image preset first";
    // A firmware folder of the volume and the PEI hand-off only: no loose images, no dxe.bin.
    fs::create_directories(folder_ / "pcd");
    for (const char* handoff : {"pei.bin", "pei_full.bin"}) {
      // A relative link target is resolved from the link's own folder, so kFirmware has to be an
      // absolute path for these to open.
      fs::create_symlink(kFirmware / "pcd" / handoff, folder_ / "pcd" / handoff);
    }
  }

  // The module files of the build in this order, `replace` standing in for the named ones; then
  // `damage` changes the volume's bytes.
  fs::path Volume(const std::vector<std::string>& order, const std::map<std::string, Bytes>& replace = {},
                  const std::function<void(Bytes&)>& damage = {}) {
    std::vector<Bytes> files;
    for (const std::string& name : order) {
      const auto found = replace.find(name);
      files.push_back(found != replace.end() ? found->second : ReadAll(kFirmware / "ffs" / (name + ".ffs")));
    }
    std::string error;
    std::optional<Bytes> volume = zema::BuildVolume(files, &error);
    EXPECT_TRUE(volume) << error;
    // Damage comes after BuildVolume, so checksums already in the files are not worked out again
    // and no longer match the bytes.
    if (damage) damage(*volume);
    const fs::path path = folder_ / "zema.fv";
    // The stream is a temporary, closed at the end of this statement, so the volume is written out
    // before the path reaches Boot(). A second call in one test overwrites the first volume.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(volume->data()), static_cast<std::streamsize>(volume->size()));
    return path;
  }
  // The variable file is in the test's scratch folder, so no run starts from variables another
  // test left.
  RunResult Boot(const fs::path& volume, const std::string& script = "images") {
    return RunMachine({"--volume", volume.string(), "--nv", (folder_ / "nv.json").string(), "--batch", script});
  }

  zema::testing::ScratchFolder folder_{"zema-volume"};
};

// Each image's line in `images`, in order.
std::vector<std::string> ImageLines(const std::string& out) {
  std::vector<std::string> lines;
  // The 9 skips the echo line itself: `> images` is 8 characters and its newline one more.
  std::istringstream text(out.substr(out.find("> images\n") + 9));
  // Indented lines are details of the image above, such as its `dispatched:` reason. The next
  // command's echo ends the listing.
  for (std::string line; std::getline(text, line) && !line.starts_with(">");) {
    if (!line.starts_with("  ")) lines.push_back(line);
  }
  return lines;
}

TEST_F(VolumeBootTest, ShippedVolumeStartsEveryModuleInDependencyOrder) {
  // The volume itself, beside a folder without the side copy of the DXE database.
  fs::copy_file(kFirmware / "zema.fv", folder_ / "zema.fv");
  const RunResult run = Boot(folder_ / "zema.fv", "images; pcd");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ImageLines(run.out), (std::vector<std::string>{
                                     "s3_resume_module              PEIM entry -> EFI_SUCCESS",
                                     "pcd_driver                    ImageEntry -> EFI_SUCCESS",
                                     "platform_settings_driver      ImageEntry -> EFI_SUCCESS",
                                     "vlan_config_driver            ImageEntry -> EFI_SUCCESS",
                                     "health_manager_driver         ImageEntry -> EFI_SUCCESS",
                                 }))
      << run.out;
  EXPECT_THAT(run.out, HasSubstr("s3_resume_module              PEIM entry -> EFI_SUCCESS\n"
                                 "  dispatched: PEI_DEPEX TRUE END holds\n"));
  // Five PUSHes and four ANDs leave one value for END. The text ends in a bare `holds` because
  // pcd_driver had already started; a driver that had to wait shows `holds once ...` instead.
  EXPECT_THAT(run.out, HasSubstr("  dispatched: DXE_DEPEX PUSH EFI_DEVICE_PATH_UTILITIES_PROTOCOL PUSH "
                                 "EFI_HII_STRING_PROTOCOL AND PUSH EFI_HII_DATABASE_PROTOCOL AND PUSH "
                                 "EFI_HII_CONFIG_ROUTING_PROTOCOL AND PUSH PCD_SERVICE_PROTOCOL AND END holds\n"));
  // The PCD service found its database in its own file: the VPD base token and the rest are there.
  EXPECT_THAT(run.out, HasSubstr("ZemaPlatform.PteMemoryEncryptionMask  UINT64"));
}

TEST_F(VolumeBootTest, DriverBeforeWhatItNeedsWaitsForItsStart) {
  // platform_settings_driver is second in the volume but needs the protocol that pcd_driver, the
  // last file, provides, so it starts fifth.
  const fs::path volume = Volume(
      {"s3_resume_module", "platform_settings_driver", "vlan_config_driver", "health_manager_driver", "pcd_driver"});
  const RunResult run = Boot(volume);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = ImageLines(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_THAT(lines[1], ::testing::StartsWith("vlan_config_driver "));
  EXPECT_THAT(lines[2], ::testing::StartsWith("health_manager_driver "));
  EXPECT_THAT(lines[3], ::testing::StartsWith("pcd_driver "));
  EXPECT_THAT(lines[4], ::testing::StartsWith("platform_settings_driver      ImageEntry -> EFI_SUCCESS"));
  EXPECT_THAT(run.out, HasSubstr("PUSH PCD_SERVICE_PROTOCOL AND END holds once pcd_driver had started\n"));
}

TEST_F(VolumeBootTest, DamagedFileIsRefusedAndWhatNeedsItWaits) {
  const fs::path volume = Volume(
      {"s3_resume_module", "pcd_driver", "platform_settings_driver", "vlan_config_driver", "health_manager_driver"}, {},
      [](Bytes& bytes) {
        // The file is found by GUID because its offset depends on the files before it. Flipping
        // the lowest bit moves the 8-bit sum by one: a set bit cleared takes it from 0 to 0xFF, a
        // clear bit set would give 0x01. The 0xFF expected below therefore follows from that byte
        // of the built image being odd.
        for (const zema::FfsFile& file : zema::WalkVolume(bytes).files) {
          // A byte of its image, under the data checksum.
          if (zema::SameGuid(file.name, PCD_DRIVER_FILE_GUID)) bytes[file.offset + 100] ^= 1;
        }
      });
  const RunResult run = Boot(volume);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr(": file " + zema::GuidText(PCD_DRIVER_FILE_GUID) + " at 0x"));
  EXPECT_THAT(run.err, HasSubstr("IntegrityCheck.Checksum.File: the data and its checksum sum to 0xFF, not 0; the "
                                 "file is left out"));
  EXPECT_THAT(run.err,
              HasSubstr("file platform_settings_driver (" + zema::GuidText(Module("platform_settings_driver").file) +
                        ") not started: waits for PCD_SERVICE_PROTOCOL (DXE_DEPEX "));
  // The refused pcd_driver has no line at all, and the driver waiting for it is listed after those
  // that started, although it is third in the volume.
  EXPECT_EQ(ImageLines(run.out), (std::vector<std::string>{
                                     "s3_resume_module              PEIM entry -> EFI_SUCCESS",
                                     "vlan_config_driver            ImageEntry -> EFI_SUCCESS",
                                     "health_manager_driver         ImageEntry -> EFI_SUCCESS",
                                     "platform_settings_driver      not started: waits for "
                                     "PCD_SERVICE_PROTOCOL (DXE_DEPEX PUSH EFI_DEVICE_PATH_UTILITIES_PROTOCOL PUSH "
                                     "EFI_HII_STRING_PROTOCOL AND PUSH EFI_HII_DATABASE_PROTOCOL AND PUSH "
                                     "EFI_HII_CONFIG_ROUTING_PROTOCOL AND PUSH PCD_SERVICE_PROTOCOL AND END)",
                                 }))
      << run.out;
}

TEST_F(VolumeBootTest, PeimWaitsForAPpiNothingInstalls) {
  // The resume module's file again, asking for a PPI that no pre-memory file of this volume installs.
  static constexpr const EFI_GUID* kNeeds[] = {&EFI_PEI_END_OF_PEI_PHASE_PPI_GUID};
  // A copy, so the new need applies to this test's file alone, while its GUID and the other fields
  // stay as in the table.
  zema::ModuleFile peim = Module("s3_resume_module");
  peim.needs = kNeeds;
  std::string error;
  const std::optional<Bytes> file =
      zema::BuildModuleFile(peim, ReadAll(kFirmware / "s3_resume_module.efi"), {}, &error);
  ASSERT_TRUE(file) << error;
  const fs::path volume = Volume({"s3_resume_module", "pcd_driver"}, {{"s3_resume_module", *file}});
  const RunResult run = Boot(volume);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("file s3_resume_module (" + zema::GuidText(peim.file) +
                                 ") not started: waits for EFI_PEI_END_OF_PEI_PHASE_PPI (PEI_DEPEX PUSH "
                                 "EFI_PEI_END_OF_PEI_PHASE_PPI END)"));
  // A PEIM that never starts does not hold back a driver whose own needs are met, even though the
  // run as a whole fails.
  EXPECT_THAT(run.out, HasSubstr("pcd_driver                    ImageEntry -> EFI_SUCCESS"));
}

}  // namespace
