// fvtool: writes the modules' firmware files and the firmware volume, and describes volumes and
// files (--dump).
#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "platform/firmware_files.h"
#include "tools/fvtool/ffs_writer.h"
#include "tools/fvtool/fv_dump.h"

namespace {

std::optional<zema::Bytes> ReadAll(const std::filesystem::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path.string();
    return std::nullopt;
  }
  return zema::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteAll(const std::filesystem::path& path, const zema::Bytes& bytes) {
  // Written beside and renamed, so a build that stops half way leaves no half file.
  const std::filesystem::path temporary = path.string() + ".tmp";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return false;
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

// build/firmware/ffs/<module>.ffs for each module, then zema.fv of them all.
int Build(const std::filesystem::path& firmware) {
  std::string error;
  const std::optional<zema::Bytes> pcd = ReadAll(firmware / "pcd" / "dxe.bin", &error);
  std::vector<zema::Bytes> files;
  std::filesystem::create_directories(firmware / "ffs");
  for (const zema::ModuleFile& module : zema::kModuleFiles) {
    const std::filesystem::path imagePath = firmware / (std::string(module.module) + ".efi");
    const std::optional<zema::Bytes> image = ReadAll(imagePath, &error);
    if (!image) {
      std::cerr << "fvtool: " << error << "\n";
      return 1;
    }
    const std::optional<zema::Bytes> file = zema::BuildModuleFile(
        module, *image, pcd ? std::span<const std::uint8_t>(*pcd) : std::span<const std::uint8_t>(), &error);
    if (!file) {
      std::cerr << "fvtool: " << error << (pcd ? "" : " (" + (firmware / "pcd" / "dxe.bin").string() + " is missing)")
                << "\n";
      return 1;
    }
    const std::filesystem::path out = firmware / "ffs" / (std::string(module.module) + ".ffs");
    if (!WriteAll(out, *file)) {
      std::cerr << "fvtool: cannot write " << out << "\n";
      return 1;
    }
    files.push_back(*file);
  }
  const std::optional<zema::Bytes> volume = zema::BuildVolume(files, &error);
  if (!volume) {
    std::cerr << "fvtool: " << error << "\n";
    return 1;
  }
  if (!WriteAll(firmware / "zema.fv", *volume)) {
    std::cerr << "fvtool: cannot write " << (firmware / "zema.fv") << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Writes the modules' firmware files (FIRMWARE/ffs/<module>.ffs) and the firmware volume "
      "(FIRMWARE/zema.fv) from the images and the PCD database, or describes volumes and files.",
      "fvtool"};
  std::filesystem::path firmware;
  std::vector<std::filesystem::path> dump;
  auto* build =
      app.add_option("--firmware", firmware, "folder of the images and pcd/dxe.bin, where ffs/ and zema.fv go")
          ->type_name("DIR");
  app.add_option("--dump", dump, "describe these volumes or firmware files")->excludes(build)->type_name("FILE");
  app.require_option(1);
  CLI11_PARSE(app, argc, argv);
  if (!dump.empty()) {
    bool clean = true;
    for (const std::filesystem::path& path : dump) {
      std::string error;
      const std::optional<zema::Bytes> bytes = ReadAll(path, &error);
      if (!bytes) {
        std::cerr << "fvtool: " << error << "\n";
        clean = false;
        continue;
      }
      clean = zema::DumpFirmware(*bytes, path.string(), std::cout) && clean;
    }
    return clean ? 0 : 1;
  }
  return Build(firmware);
}
