// dump-packages FILE: a stored package list (as ExportPackageLists writes it) as text.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator/package_dumper.h"

int main(int argc, char** argv) {
  CLI::App app{"Prints an HII package list: forms as trees with their texts, then each language's strings."};
  std::string file;
  std::string language = "en-US";
  app.add_option("FILE", file, "the package list")->required();
  app.add_option("--language", language, "the language the forms are shown in");
  CLI11_PARSE(app, argc, argv);

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "dump-packages: cannot open %s\n", file.c_str());
    return 1;
  }
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text, error;
  if (!zema::DumpPackageList(data.data(), data.size(), &text, &error, language)) {
    std::fprintf(stderr, "dump-packages: %s: %s\n", file.c_str(), error.c_str());
    return 1;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}
