// dump-packages FILE: a stored package list (as ExportPackageLists writes it) as text; or, for a
// firmware image, every package list the image registers when the platform boots it.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "emulator/base/file_read.h"
#include "emulator/hii/hii_platform.h"
#include "emulator/hii/package_dumper.h"
#include "machine/platform.h"

namespace {

bool IsImage(const std::vector<std::uint8_t>& data) { return data.size() >= 2 && data[0] == 'M' && data[1] == 'Z'; }

// Boots the platform from the image's folder (the other images and pcd/ beside it, as the image
// build lays them out) and dumps the lists the image registered, in the order it did.
int DumpImage(const std::filesystem::path& image, const std::string& language) {
  const std::string name = image.stem().string();
  zema::PlatformOptions options;
  options.firmware = image.parent_path().empty() ? std::filesystem::path(".") : image.parent_path();
  options.watchdogSeconds = 5;
  zema::BootedPlatform machine(options);
  const bool booted = machine.Boot();
  bool loaded = false;
  for (const zema::BootedImage& booted : machine.Images()) {
    if (std::filesystem::path(booted.file).stem() == name && booted.status) loaded = true;
  }
  if (!loaded) {
    std::fprintf(stderr, "dump-packages: %s: not started by the platform booted from %s", image.c_str(),
                 options.firmware.c_str());
    for (const std::string& problem : machine.Problems()) std::fprintf(stderr, "; %s", problem.c_str());
    std::fprintf(stderr, "\n");
    return 1;
  }
  if (!booted) {
    for (const std::string& problem : machine.Problems()) std::fprintf(stderr, "dump-packages: %s\n", problem.c_str());
  }
  zema::HiiDatabase& database = machine.Hii().Database();
  int status = 0;
  std::size_t count = 0;
  for (EFI_HII_HANDLE handle : database.Handles()) {
    const zema::HiiPackageList& list = *database.Find(handle);
    if (list.registrant != name) continue;
    const std::vector<std::uint8_t> stored = zema::SerializePackageList(list);
    std::printf("%s== package list %zu of %s\n", count == 0 ? "" : "\n", count + 1, name.c_str());
    ++count;
    const zema::Result<std::string> text = zema::DumpPackageList(stored.data(), stored.size(), language);
    if (!text) {
      std::fprintf(stderr, "dump-packages: %s: package list %zu: %s\n", image.c_str(), count, text.Message().c_str());
      status = 1;
      continue;
    }
    std::fputs(text->c_str(), stdout);
  }
  if (count == 0) {
    std::fprintf(stderr, "dump-packages: %s registers no package list on the emulated platform\n", name.c_str());
    status = 1;
  }
  machine.Shutdown();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Prints an HII package list: forms as trees with their texts, then each language's strings. "
      "Given a firmware image, boots the platform from the image's folder and prints every package "
      "list the image registers."};
  std::string file;
  std::string language = "en-US";
  app.add_option("FILE", file, "the package list, or a firmware image (.efi) beside the platform's others")->required();
  app.add_option("--language", language, "the language the forms are shown in");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;  // a usage error, whatever CLI11's own code for it
  }

  // A package list is at most what its 32-bit length field can say.
  std::string why;
  const std::optional<std::vector<std::uint8_t>> read = zema::ReadRegularFile(file, UINT32_MAX, &why);
  if (!read) {
    std::fprintf(stderr, "dump-packages: %s: %s\n", file.c_str(), why.c_str());
    return 1;
  }
  const std::vector<std::uint8_t>& data = *read;
  if (IsImage(data)) return DumpImage(file, language);
  const zema::Result<std::string> text = zema::DumpPackageList(data.data(), data.size(), language);
  if (!text) {
    std::fprintf(stderr, "dump-packages: %s: %s\n", file.c_str(), text.Message().c_str());
    return 1;
  }
  std::fputs(text->c_str(), stdout);
  return 0;
}
