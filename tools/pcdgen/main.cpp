// pcdgen: builds the PCD databases from a token file, or dumps a stored database.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "tools/pcdgen/pcdgen.h"

namespace {

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw zema::pcdgen::Error("cannot read " + path.string());
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& data) {
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) {
    throw zema::pcdgen::Error("cannot write " + path.string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"pcdgen: PCD databases from a token file"};
  std::filesystem::path tokens, dump, outDir;
  std::uint32_t first = 1;
  app.add_option("tokens", tokens, "token file (JSON)");
  app.add_option("--dump", dump, "print a stored database as a table");
  app.add_option("--first", first, "number of the dumped database's first token (P + 1 for DXE)");
  app.add_option("-o,--out", outDir, "folder for dxe.bin, pei.bin and pei_full.bin");
  CLI11_PARSE(app, argc, argv);
  try {
    if (!dump.empty()) {
      const zema::Result<std::string> table = zema::pcdgen::Dump(ReadFile(dump), first);
      if (!table) {
        std::cerr << "pcdgen: " << dump.string() << ": " << table.Message() << "\n";
        return 1;
      }
      std::cout << *table;
      return 0;
    }
    if (tokens.empty() || outDir.empty()) {
      std::cerr << "pcdgen: give a token file and -o FOLDER, or --dump DB\n";
      return 2;
    }
    const std::vector<std::uint8_t> text = ReadFile(tokens);
    const zema::pcdgen::Databases databases =
        zema::pcdgen::BuildFromText({reinterpret_cast<const char*>(text.data()), text.size()});
    WriteFile(outDir / "dxe.bin", databases.dxeFull);
    if (databases.hasPei) {
      WriteFile(outDir / "pei.bin", databases.peiLive);
      WriteFile(outDir / "pei_full.bin", databases.peiFull);
    }
    return 0;
  } catch (const zema::pcdgen::Error& error) {
    std::cerr << "pcdgen: " << tokens.string() << ": " << error.what() << "\n";
    return 1;
  }
}
