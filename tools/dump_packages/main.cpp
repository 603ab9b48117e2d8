// dump-packages FILE: a stored package list (as ExportPackageLists writes it) as text.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator/base/file_read.h"
#include "emulator/hii/package_dumper.h"

int main(int argc, char** argv) {
  CLI::App app{"Prints an HII package list: forms as trees with their texts, then each language's strings."};
  std::string file;
  std::string language = "en-US";
  app.add_option("FILE", file, "the package list")->required();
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
  std::string text, error;
  if (!zema::DumpPackageList(data.data(), data.size(), &text, &error, language)) {
    std::fprintf(stderr, "dump-packages: %s: %s\n", file.c_str(), error.c_str());
    return 1;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}
