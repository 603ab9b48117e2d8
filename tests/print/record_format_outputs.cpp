// Writes tests/print/format_outputs.txt from a folder of print_format inputs (a corpus, or a
// merged one from a longer fuzzing run): each input with the digest of what the host build's
// engine writes for it. Run it only with an engine whose output is the one to keep.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/print/format_inputs.h"

int main(int argc, char** argv) {
  using namespace zema::print_test;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::ofstream out(kOutputsFile);
  out << "# input (hex), digest of the engine's output at every size (tests/print/format_inputs.h)\n";
  std::size_t written = 0;
  for (const auto& file : files) {
    const Bytes data = ReadFile(file);
    Input input;
    if (!Decode(data, &input)) continue;
    out << ToHex(data) << ' ' << OutputDigest(HostEngine(input.flags), input) << '\n';
    written++;
  }
  std::printf("%zu inputs written to %s\n", written, kOutputsFile.c_str());
  return out ? 0 : 1;
}
