// The volume and firmware files the image build wrote, read by a parser of its own (UEFIExtract of
// uefitool-cli): every file's type, GUID, name and sections, the checksums it verifies, the
// dependency expressions it decodes, and the bytes of the images and of the PCD database.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/base/guid.h"
#include "platform/firmware_files.h"

namespace zema {
namespace {

namespace fs = std::filesystem;
const fs::path kFirmware = ZEMA_FIRMWARE_DIR;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "Key: value" lines of an info.txt; a key that repeats ("Type: File", then "Type: 07h") keeps its last.
std::map<std::string, std::string> ReadInfo(const fs::path& folder) {
  std::map<std::string, std::string> info;
  std::istringstream lines(ReadText(folder / "info.txt"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) info[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return info;
}

// The numbered entries of a dump folder ("0 name", "1 name", ...), in their order.
std::vector<fs::path> Entries(const fs::path& folder) {
  std::map<int, fs::path> numbered;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (!entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    numbered.emplace(std::stoi(name.substr(0, name.find(' '))), entry.path());
  }
  std::vector<fs::path> entries;
  for (const auto& [number, path] : numbered) entries.push_back(path);
  return entries;
}

std::string Label(const fs::path& entry) {
  const std::string name = entry.filename().string();
  return name.substr(name.find(' ') + 1);
}

// The expression as UEFIExtract prints it: one opcode a line, GUIDs in registry form.
std::string ExpectedExpression(const ModuleFile& module) {
  if (module.needs.empty()) return "TRUE\nEND\n";
  std::string text;
  for (std::size_t i = 0; i < module.needs.size(); i++) {
    text += "PUSH " + GuidText(*module.needs[i]) + "\n";
    if (i != 0) text += "AND\n";
  }
  return text + "END\n";
}

class UefiExtract : public ::testing::Test {
 protected:
  // One extraction of the volume for the whole suite.
  static void SetUpTestSuite() {
    work_ = fs::temp_directory_path() / ("zema-uefiextract-" + std::to_string(::getpid()));
    fs::create_directories(work_);
    fs::copy_file(kFirmware / "zema.fv", work_ / "zema.fv", fs::copy_options::overwrite_existing);
    const std::string command = "cd '" + work_.string() + "' && UEFIExtract zema.fv all 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) messages_ += buffer.data();
    status_ = ::pclose(pipe);
    for (const fs::directory_entry& entry : fs::directory_iterator(work_ / "zema.fv.dump")) {
      if (entry.is_directory()) volume_ = entry.path();
    }
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  static fs::path work_;
  static fs::path volume_;
  static std::string messages_;
  static int status_;
};
fs::path UefiExtract::work_;
fs::path UefiExtract::volume_;
std::string UefiExtract::messages_;
int UefiExtract::status_ = -1;

TEST_F(UefiExtract, ReadsTheVolumeWithoutComplaint) {
  EXPECT_EQ(status_, 0) << messages_;
  // The one message UEFIExtract gives every volume that is not a boot volume: ours holds no reset
  // vector (no volume top file), as a driver and PEIM volume does not. Anything else is a fault.
  std::istringstream lines(messages_);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    EXPECT_EQ(line, "parse: not a single Volume Top File is found, the image may be corrupted");
  }
  ASSERT_FALSE(volume_.empty()) << messages_;
  const auto info = ReadInfo(volume_);
  EXPECT_EQ(info.at("Subtype"), "FFSv2");
  EXPECT_EQ(info.at("FileSystem GUID"), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  EXPECT_EQ(info.at("Erase polarity"), "1");
  EXPECT_EQ(info.at("Revision"), "2");
  EXPECT_TRUE(info.at("Checksum").ends_with(", valid")) << info.at("Checksum");
  EXPECT_EQ(info.at("Full size"), Format("%zXh (%zu)", fs::file_size(kFirmware / "zema.fv"),
                                         static_cast<std::size_t>(fs::file_size(kFirmware / "zema.fv"))));
}

TEST_F(UefiExtract, HoldsEveryModuleFileInOrderThenFreeSpace) {
  ASSERT_FALSE(volume_.empty()) << messages_;
  std::vector<std::string> labels;
  for (const fs::path& entry : Entries(volume_)) labels.push_back(Label(entry));
  std::vector<std::string> expected;
  for (const ModuleFile& module : kModuleFiles) expected.emplace_back(module.module);
  expected.emplace_back("Volume free space");
  EXPECT_EQ(labels, expected);
}

}  // namespace

void PrintTo(const ModuleFile& module, std::ostream* out) { *out << module.module; }

namespace {

class UefiExtractFile : public UefiExtract, public ::testing::WithParamInterface<ModuleFile> {};

TEST_P(UefiExtractFile, FileHasItsGuidTypeChecksumsAndSections) {
  const ModuleFile& module = GetParam();
  ASSERT_FALSE(volume_.empty()) << messages_;
  fs::path file;
  for (const fs::path& entry : Entries(volume_)) {
    if (Label(entry) == module.module) file = entry;
  }
  ASSERT_FALSE(file.empty()) << module.module << " is not in the volume";
  const auto info = ReadInfo(file);
  EXPECT_EQ(info.at("File GUID"), GuidText(module.file));
  EXPECT_EQ(info.at("Type"), Format("%02Xh", module.type));
  EXPECT_EQ(info.at("Subtype"), module.type == EFI_FV_FILETYPE_PEIM ? "PEI module" : "DXE driver");
  EXPECT_EQ(info.at("Text"), module.module);
  EXPECT_EQ(info.at("State"), "F8h");  // DATA_VALID on an erase polarity of 1
  EXPECT_EQ(info.at("Header checksum").substr(info.at("Header checksum").find(", ")), ", valid");
  EXPECT_EQ(info.at("Data checksum").substr(info.at("Data checksum").find(", ")), ", valid");

  const bool pei = module.type == EFI_FV_FILETYPE_PEIM;
  std::vector<std::string> kinds;
  for (const fs::path& section : Entries(file)) kinds.push_back(Label(section));
  std::vector<std::string> expected = {"PE32 image section", pei ? "PEI dependency section" : "DXE dependency section"};
  if (module.pcdDatabase) expected.emplace_back("Raw section");
  expected.insert(expected.end(), {"UI section", "Version section"});
  ASSERT_EQ(kinds, expected);

  const std::vector<fs::path> sections = Entries(file);
  EXPECT_EQ(ReadText(sections[0] / "body.bin"), ReadText(kFirmware / (std::string(module.module) + ".efi")));
  const std::string depex = ReadText(sections[1] / "info.txt");
  const std::size_t parsed = depex.find("Parsed expression:\n");
  ASSERT_NE(parsed, std::string::npos) << depex;
  EXPECT_EQ(depex.substr(parsed + 19), ExpectedExpression(module));
  if (module.pcdDatabase) {
    EXPECT_EQ(ReadText(sections[2] / "body.bin"), ReadText(kFirmware / "pcd" / "dxe.bin"));
  }
  // The UI text is the module's name, in UCS-2 with its terminator.
  std::string ui;
  for (char c : module.module) ui += std::string{c, '\0'};
  ui += std::string(2, '\0');
  EXPECT_EQ(ReadText(sections[sections.size() - 2] / "body.bin"), ui);
  // And the file the build wrote on its own is the very file of the volume.
  EXPECT_EQ(ReadText(file / "header.bin") + ReadText(file / "body.bin"),
            ReadText(kFirmware / "ffs" / (std::string(module.module) + ".ffs")));
}

INSTANTIATE_TEST_SUITE_P(Modules, UefiExtractFile, ::testing::ValuesIn(kModuleFiles),
                         [](const auto& info) { return std::string(info.param.module); });

}  // namespace
}  // namespace zema
