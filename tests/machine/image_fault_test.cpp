// A fault or a hang inside an image ends the call into it, not the machine: the entry (or the
// command that called the image) is reported with the image, offset and routine, the image is
// marked faulted, and the rest of the machine goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/core/machine.h"
#include "machine/batch.h"
#include "machine/platform.h"
#include "tests/common/scratch_folder.h"
#include "tests/loader/pe_files.h"
#include "tests/machine/run_machine.h"

namespace {

namespace fs = std::filesystem;
using zema::test::Bytes;
using zema::test::PeLayout;

const fs::path kFirmware = ZEMA_FIRMWARE_DIR;

Bytes ReadBytes(const fs::path& path) { return zema::test::ReadImageFile(path); }

// The entry point's RVA, from the optional header.
std::uint32_t EntryRva(const Bytes& b) { return zema::test::Get<std::uint32_t>(b, PeLayout::Of(b).optional + 16); }

// The RVA of a routine of an image, found in its debug copy's symbols by the loader.
std::uint32_t RoutineRva(const char* image, const char* routine) {
  const auto loaded = zema::PeImage::LoadFile(kFirmware / image);
  EXPECT_TRUE(loaded) << loaded.Message();
  if (!loaded) return 0;
  const zema::PeImage& mapped = **loaded;
  const auto at = mapped.Routine(routine);
  EXPECT_TRUE(at) << at.Message();
  return at ? static_cast<std::uint32_t>(static_cast<std::uint8_t*>(*at) - mapped.Base()) : 0;
}

class ImageFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kFirmware / "pcd_driver.efi")) << kFirmware << " has no images: build them";
    fs::create_directories(folder_ / "firmware");
    for (const fs::directory_entry& entry : fs::directory_iterator(kFirmware)) {
      fs::create_symlink(entry.path(), folder_ / "firmware" / entry.path().filename());
    }
  }

  // Replaces `image` in the firmware copy by one whose bytes at `rva` are `code`.
  void Damage(const char* image, std::uint32_t rva, const Bytes& code) {
    Bytes file = ReadBytes(kFirmware / image);
    const std::size_t at = PeLayout::Of(file).FileOffset(rva);
    ASSERT_NE(at, 0u);
    std::copy(code.begin(), code.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    Write(image, file);
  }
  void Write(const char* image, const Bytes& file) {
    fs::remove(folder_ / "firmware" / image);
    std::ofstream(folder_ / "firmware" / image, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  zema::testing::RunResult Run(const std::string& script, const std::string& watchdog = "2") {
    return zema::testing::RunMachine({"--firmware", (folder_ / "firmware").string(), "--nv",
                                      (folder_ / "variables.json").string(), "--watchdog", watchdog, "--batch",
                                      script});
  }

  zema::testing::ScratchFolder folder_{"zema-image-fault"};
};

// The rest of the machine started.
void ExpectOthersStarted(const std::string& out, const char* damaged) {
  for (const char* image :
       {"pcd_driver.efi", "platform_settings_driver.efi", "vlan_config_driver.efi", "health_manager_driver.efi"}) {
    if (std::strcmp(image, damaged) == 0) continue;
    EXPECT_THAT(out, testing::ContainsRegex(std::string(image) + " +ImageEntry -> EFI_SUCCESS")) << image;
  }
}

struct EntryDamage {
  const char* label;
  const char* image;
  Bytes code;
  const char* says;  // the first line of the report, after the image name
};

void PrintTo(const EntryDamage& c, std::ostream* os) { *os << c.label; }

class EntryDamageTest : public ImageFaultTest, public ::testing::WithParamInterface<EntryDamage> {};

TEST_P(EntryDamageTest, EntryIsReportedAsFaultedAndTheRestBoots) {
  const EntryDamage& c = GetParam();
  const Bytes file = ReadBytes(kFirmware / c.image);
  const std::uint32_t entry = EntryRva(file);
  Damage(c.image, entry, c.code);
  const zema::testing::RunResult run = Run("images; dh", "1");
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string stem = fs::path(c.image).stem().string();
  EXPECT_THAT(run.out, testing::ContainsRegex(std::string(c.image) + " +ImageEntry faulted: " + c.says));
  EXPECT_THAT(run.err, testing::HasSubstr(std::string(c.image) + " faulted: "));
  // The routine and its line, from the debug copy (the entry routine of every driver).
  EXPECT_THAT(run.err, testing::ContainsRegex("\n  (in|called from) [A-Za-z_:]*ImageEntry.* at [a-z_/]+\\.cpp:[0-9]+"))
      << run.err;
  ExpectOthersStarted(run.out, c.image);
  // The later command ran too: the machine went on.
  EXPECT_THAT(run.out, testing::HasSubstr("> dh\n"));
}

const EntryDamage kEntryDamage[] = {
    {"Int3", "pcd_driver.efi", {0xCC}, "SIGTRAP: fault in image pcd_driver at offset 0x"},
    {"Ud2", "vlan_config_driver.efi", {0x0F, 0x0B}, "SIGILL: fault in image vlan_config_driver at offset 0x"},
    {"NullCall",
     "health_manager_driver.efi",
     {0x31, 0xC0, 0xFF, 0xD0},
     "SIGSEGV: jump to 0x0, where no code is, from image health_manager_driver at offset 0x"},
    {"DivideByZero",
     "platform_settings_driver.efi",
     {0x31, 0xC9, 0xF7, 0xF1},
     "SIGFPE: fault in image platform_settings_driver at offset 0x"},
    {"EndlessLoop",
     "vlan_config_driver.efi",
     {0xEB, 0xFE},
     "watchdog: image vlan_config_driver did not return within 1 s; stopped at offset 0x"},
    // An endless loop of SetVariable calls (the system table's vendor text as the name, its
    // bytes as the GUID and data): nearly all its time goes to host code and its system calls,
    // where the watchdog's signal lands; the next call from the image ends it.
    {"ServiceLoop",
     "vlan_config_driver.efi",
     {0x48, 0x83, 0xEC, 0x38, 0x48, 0x89, 0xD3, 0x48, 0x8B, 0x43, 0x58, 0x48, 0x8B, 0x4B,
      0x18, 0x48, 0x89, 0xDA, 0x41, 0xB8, 0x07, 0x00, 0x00, 0x00, 0x41, 0xB9, 0x01, 0x00,
      0x00, 0x00, 0x48, 0x89, 0x5C, 0x24, 0x20, 0xFF, 0x50, 0x58, 0xEB, 0xDF},
     "watchdog: image vlan_config_driver did not return within 1 s; stopped at offset 0x"},
};

INSTANTIATE_TEST_SUITE_P(Damage, EntryDamageTest, ::testing::ValuesIn(kEntryDamage),
                         [](const auto& info) { return std::string(info.param.label); });

// Damaged code that runs wild and stores upwards from its stack pointer without end (rep stosb
// with rcx = -1) until it faults: it meets the frames above it on its stack and then that stack's
// end. None of them may be the host's: the run goes on past the report with this test's own
// frame (and every host frame further up) untouched.
struct RunawayStore {
  const char* label;
  const char* image;
  const char* routine;  // damaged at its start; null: the entry
  const char* script;
  const char* says;
};

void PrintTo(const RunawayStore& c, std::ostream* os) { *os << c.label; }

class RunawayStoreTest : public ImageFaultTest, public ::testing::WithParamInterface<RunawayStore> {};

TEST_P(RunawayStoreTest, StoresUpTheStackReachNoHostFrame) {
  const RunawayStore& c = GetParam();
  const Bytes file = ReadBytes(kFirmware / c.image);
  const std::uint32_t at = c.routine == nullptr ? EntryRva(file) : RoutineRva(c.image, c.routine);
  ASSERT_NE(at, 0u);
  // mov rdi, rsp; mov al, 0x5A; mov rcx, -1; rep stosb
  Damage(c.image, at, {0x48, 0x89, 0xE7, 0xB0, 0x5A, 0x48, 0xC7, 0xC1, 0xFF, 0xFF, 0xFF, 0xFF, 0xF3, 0xAA});
  volatile std::uint8_t mine[512];
  for (volatile std::uint8_t& byte : mine) byte = 0xC3;
  const zema::testing::RunResult run = Run(c.script);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.out + run.err, testing::HasSubstr(c.says));
  EXPECT_TRUE(std::all_of(std::begin(mine), std::end(mine), [](std::uint8_t byte) { return byte == 0xC3; }));
  ExpectOthersStarted(run.out, c.image);
}

const RunawayStore kRunawayStores[] = {
    {"Entry", "vlan_config_driver.efi", nullptr, "images; dh",
     "ImageEntry faulted: SIGSEGV: fault in image vlan_config_driver at offset 0x"},
    {"ProtocolMember", "pcd_driver.efi", "PcdGetNextToken", "images; pcd",
     "command \"pcd\" (line 1) failed: an image faulted: SIGSEGV: fault in image pcd_driver at offset 0x"},
};

INSTANTIATE_TEST_SUITE_P(Damage, RunawayStoreTest, ::testing::ValuesIn(kRunawayStores),
                         [](const auto& info) { return std::string(info.param.label); });

// Damaged code that sets the direction flag (a stray STD) and goes on into host code: it returns
// to the platform, or leaves through a boot service, with the flag set. Host code copies and fills with
// string instructions that would then run downwards over the heap's own records (the process
// died later, in host code, far from the image). The platform clears the flag on every way back
// from an image's code, so each run goes on as far as the script does with that image not working.
struct DirectionFlagDamage {
  const char* label;
  const char* image;
  Bytes code;           // at the entry
  const char* entry;    // the line `images` gives the damaged image
  const char* reached;  // the last command the batch ran
  int status;           // of the whole run
};

void PrintTo(const DirectionFlagDamage& c, std::ostream* os) { *os << c.label; }

class DirectionFlagTest : public ImageFaultTest, public ::testing::WithParamInterface<DirectionFlagDamage> {};

TEST_P(DirectionFlagTest, FlagLeftSetByAnImageReachesNoHostCode) {
  const DirectionFlagDamage& c = GetParam();
  Damage(c.image, EntryRva(ReadBytes(kFirmware / c.image)), c.code);
  const zema::testing::RunResult run = Run("images; dh; pcd; forms; setup Down Enter Esc; s3");
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_THAT(run.out, testing::ContainsRegex(c.entry));
  EXPECT_THAT(run.out, testing::HasSubstr(c.reached));
  ExpectOthersStarted(run.out, c.image);
}

// std; xor eax, eax; ret: back to the caller with EFI_SUCCESS and the flag set.
const Bytes kSetAndReturn = {0xFD, 0x31, 0xC0, 0xC3};
// std; sub rsp, 0x28; mov rax, [rdx+0x60] (BootServices); xor edx, edx; xor r8d, r8d;
// xor r9d, r9d; call [rax+0xD8] (Exit, with EFI_SUCCESS): the service leaves by a jump back to
// StartImage, past the return from the entry, with the flag as the image set it.
const Bytes kSetAndExit = {0xFD, 0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x42, 0x60, 0x31, 0xD2, 0x45,
                           0x31, 0xC0, 0x45, 0x31, 0xC9, 0xFF, 0x90, 0xD8, 0x00, 0x00, 0x00, 0xCC};

const DirectionFlagDamage kDirectionFlagDamage[] = {
    // Without its protocol the pcd command fails, and the script stops there.
    {"PcdEntryReturns", "pcd_driver.efi", kSetAndReturn, "pcd_driver.efi +ImageEntry -> EFI_SUCCESS", "> pcd\n", 1},
    {"SettingsEntryReturns", "platform_settings_driver.efi", kSetAndReturn,
     "platform_settings_driver.efi +ImageEntry -> EFI_SUCCESS", "> s3\n", 0},
    {"VlanEntryReturns", "vlan_config_driver.efi", kSetAndReturn, "vlan_config_driver.efi +ImageEntry -> EFI_SUCCESS",
     "> s3\n", 0},
    {"VlanEntryExits", "vlan_config_driver.efi", kSetAndExit, "vlan_config_driver.efi +ImageEntry -> EFI_SUCCESS",
     "> s3\n", 0},
    // The resume module's entry runs at boot and again at each boot of the sleep; s3 fails, saying why.
    {"ResumeEntryReturns", "s3_resume_module.efi", kSetAndReturn, "s3_resume_module.efi +S3ResumeEntry -> EFI_SUCCESS",
     "> s3\n", 1},
};

INSTANTIATE_TEST_SUITE_P(Damage, DirectionFlagTest, ::testing::ValuesIn(kDirectionFlagDamage),
                         [](const auto& info) { return std::string(info.param.label); });

// Sections given other rights: code that may not run is refused at load, globals that may not be
// written fault at the first write.
TEST_F(ImageFaultTest, SectionRightsAreKeptAtLoadAndRun) {
  const auto withFlags = [&](std::uint32_t clear, bool (*which)(std::uint32_t flags)) {
    Bytes file = ReadBytes(kFirmware / "pcd_driver.efi");
    for (const PeLayout::Section& s : PeLayout::Of(file).sections) {
      std::uint32_t flags = s.characteristics;
      if (which(flags)) flags &= ~clear;
      std::memcpy(file.data() + s.header + 36, &flags, sizeof flags);
    }
    Write("pcd_driver.efi", file);
  };
  withFlags(0x20000000, [](std::uint32_t flags) { return (flags & 0x20000000) != 0; });  // code: no execute
  zema::testing::RunResult run = Run("images");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, testing::ContainsRegex("pcd_driver.efi +not loaded: pcd_driver: entry point RVA 0x[0-9a-f]+ is "
                                              "not inside an executable section"));
  ExpectOthersStarted(run.out, "pcd_driver.efi");

  withFlags(0x80000000, [](std::uint32_t flags) { return (flags & 0x80000000) != 0; });  // data: no write
  run = Run("images");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out,
              testing::ContainsRegex("pcd_driver.efi +ImageEntry faulted: SIGSEGV: fault in image pcd_driver"));
  ExpectOthersStarted(run.out, "pcd_driver.efi");
}

// A protocol member of a running driver faults in a later command: that command fails with the
// report, the image is shown faulted, and the machine is still there for the next run.
TEST_F(ImageFaultTest, FaultInAProtocolMemberFailsTheCommand) {
  const std::uint32_t walk = RoutineRva("pcd_driver.efi", "PcdGetNextToken");
  ASSERT_NE(walk, 0u) << "no PcdGetNextToken in the debug copy's symbols";
  Damage("pcd_driver.efi", walk, {0x0F, 0x0B});
  const zema::testing::RunResult run = Run("images; pcd; images");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.out, testing::ContainsRegex("pcd_driver.efi +ImageEntry -> EFI_SUCCESS"));
  EXPECT_THAT(run.err, testing::HasSubstr("command \"pcd\" (line 1) failed: an image faulted: SIGILL: fault in image "
                                          "pcd_driver at offset 0x"));
  EXPECT_THAT(run.err, testing::ContainsRegex("\n  in [^\n]*PcdGetNextToken"));
  // The script stopped there.
  EXPECT_THAT(run.out, testing::Not(testing::HasSubstr("> images\ns3_resume_module.efi          S3ResumeEntry -> "
                                                       "EFI_SUCCESS\npcd_driver.efi                ImageEntry -> "
                                                       "EFI_SUCCESS; faulted")));
  const zema::testing::RunResult shown = Run("pcd");
  EXPECT_EQ(shown.status, 1);
}

}  // namespace

namespace {

// An application that installs a protocol and a notification of its own code and returns is
// unloaded at once: both are reported and taken away, so nothing later calls into it.
TEST_F(ImageFaultTest, WhatAnUnloadedImageLeftIsReportedAndTakenAway) {
  fs::remove(folder_ / "firmware" / "health_manager_driver.efi");  // its place stays empty
  Bytes app = ReadBytes(kFirmware / "health_manager_driver.efi");
  const std::uint16_t application = 10;
  std::memcpy(app.data() + PeLayout::Of(app).optional + 68, &application, sizeof application);
  const fs::path appFile = folder_ / "health_app.efi";
  std::ofstream(appFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(app.data()), static_cast<std::streamsize>(app.size()));

  zema::BootedPlatform booted({.firmware = folder_ / "firmware"});
  booted.Boot();
  zema::Machine& machine = booted.GetMachine();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(machine.LoadImageFile(appFile, &image), EFI_SUCCESS) << machine.LastLoadError();
  const auto* mapped = machine.Images().Mapped(image);
  const auto begin = reinterpret_cast<std::uintptr_t>(mapped->Base());
  const std::uintptr_t end = begin + mapped->Size();
  EFI_STATUS status = EFI_NOT_STARTED;
  ASSERT_FALSE(machine.RunGuarded([&] { status = machine.BootServices()->StartImage(image, nullptr, nullptr); }));
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(machine.Images().Mapped(image), nullptr) << "an application stays loaded after its return";

  const std::vector<std::string>& left = machine.Images().UnloadLeftovers();
  EXPECT_THAT(left,
              testing::Contains(testing::HasSubstr("health_app was unloaded with its EFI_HII_CONFIG_ACCESS_PROTOCOL "
                                                   "still installed; it is removed")));
  for (const auto& installed : machine.Protocols().AllInstalled()) {
    const auto at = reinterpret_cast<std::uintptr_t>(installed.interface);
    EXPECT_FALSE(at >= begin && at < end) << "an interface still points into the unloaded image";
  }
  EXPECT_TRUE(machine.Events().NotifyingWithin(begin, end).empty());
  // The browser's walk over the registered forms no longer meets the image's handlers.
  std::ostringstream out, err;
  EXPECT_EQ(zema::RunBatch(booted, "forms; dh", out, err), 0) << err.str();
}

}  // namespace

namespace {

// The resume module damaged: its boot entry is reported as faulted, and the sleep's own boots of
// it end the s3 command with the report instead of the machine.
TEST_F(ImageFaultTest, DamagedResumeModuleFailsItsBootAndTheSleep) {
  const Bytes file = ReadBytes(kFirmware / "s3_resume_module.efi");
  Damage("s3_resume_module.efi", EntryRva(file), {0x0F, 0x0B});
  const zema::testing::RunResult run = Run("images; s3");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.out, testing::ContainsRegex("s3_resume_module.efi +S3ResumeEntry faulted: SIGILL: fault in image "
                                              "s3_resume_module"));
  EXPECT_THAT(run.err,
              testing::HasSubstr("command \"s3\" (line 1) failed: the resume did not reach the waking vector"));
  EXPECT_THAT(run.err, testing::HasSubstr("the entry faulted: SIGILL: fault in image s3_resume_module"));
  ExpectOthersStarted(run.out, "s3_resume_module.efi");
}

// A resume module whose entry answers success without installing its resume PPI (xor eax, eax;
// ret): the sleep fails saying so, and the machine goes on.
TEST_F(ImageFaultTest, ResumeModuleWithoutItsPpiFailsTheSleep) {
  const Bytes file = ReadBytes(kFirmware / "s3_resume_module.efi");
  Damage("s3_resume_module.efi", EntryRva(file), {0x31, 0xC0, 0xC3});
  const zema::testing::RunResult run = Run("s3; images");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, testing::HasSubstr("command \"s3\" (line 1) failed: the resume did not reach the waking vector: "
                                          "EFI_NOT_FOUND (the entry answered EFI_SUCCESS but installed no S3 resume "
                                          "PPI)"));
}

}  // namespace
