// The engine's output, byte for byte, over a fixed set of formats: the print_format fuzz corpus
// and the inputs its fuzzing reached, each with a digest of what the engine wrote for it at a
// range of buffer sizes when the set was recorded (tests/print/format_outputs.txt, written by
// record_format_outputs from a folder of inputs). A rework of the engine must leave every digest
// as it was; the shipped images' engines must match them too, and the host build on every input
// of the corpus as it is now.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/image_routines.h"
#include "tests/print/format_inputs.h"

namespace {

using namespace zema::print_test;

const std::filesystem::path kCorpus = std::filesystem::path(ZEMA_SOURCE_DIR) / "fuzz/corpus/print_format";

using ImageFormat = UINTN EFIAPI(VOID* Buffer, UINTN BufferSize, CONST VOID* Format, PRINT_ARGS Args);

// The shipped images' walks: FormatWideFromWide is in every form driver, FormatWideFromNarrow in
// platform_settings_driver.efi; the images carry no other pair of widths as an entry point.
struct ShippedEngine {
  const char* image;
  const char* routine;
  std::uint8_t widths;  // as the first byte of an input
  UINTN flags;
};
constexpr ShippedEngine kShipped[] = {
    {"vlan_config_driver.efi", "FormatWideFromWide", 3, PF_IN16 | PF_OUT16},
    {"health_manager_driver.efi", "FormatWideFromWide", 3, PF_IN16 | PF_OUT16},
    {"platform_settings_driver.efi", "FormatWideFromWide", 3, PF_IN16 | PF_OUT16},
    {"platform_settings_driver.efi", "FormatWideFromNarrow", 2, PF_OUT16},
};

Engine ImageEngine(const ShippedEngine& shipped) {
  std::string error;
  ImageFormat* routine =
      zema::testing::ImageRoutine<ImageFormat>(zema::testing::kFirmwareFolder / shipped.image, shipped.routine, &error);
  EXPECT_NE(routine, nullptr) << error;
  if (routine == nullptr) return nullptr;
  return [routine](VOID* buffer, UINTN size, CONST VOID* format, PRINT_ARGS args) {
    return routine(buffer, size, format, args);
  };
}

struct Recorded {
  Bytes input;
  std::string digest;
};

std::vector<Recorded> ReadRecorded() {
  std::vector<Recorded> recorded;
  std::ifstream in(kOutputsFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string input, digest;
    fields >> input >> digest;
    recorded.push_back({FromHex(input), digest});
  }
  return recorded;
}

TEST(FormatOutputs, EveryRecordedInputWritesWhatItWroteWhenRecorded) {
  const std::vector<Recorded> recorded = ReadRecorded();
  ASSERT_GT(recorded.size(), 100u) << "cannot read " << kOutputsFile;
  for (const Recorded& entry : recorded) {
    Input input;
    ASSERT_TRUE(Decode(entry.input, &input)) << ToHex(entry.input);
    EXPECT_EQ(OutputDigest(HostEngine(input.flags), input), entry.digest) << "input " << ToHex(entry.input);
  }
}

TEST(FormatOutputs, ShippedEnginesWriteTheRecordedOutputs) {
  const std::vector<Recorded> recorded = ReadRecorded();
  ASSERT_GT(recorded.size(), 100u) << "cannot read " << kOutputsFile;
  for (const ShippedEngine& shipped : kShipped) {
    SCOPED_TRACE(std::string(shipped.image) + " " + shipped.routine);
    const Engine engine = ImageEngine(shipped);
    ASSERT_TRUE(engine);
    std::size_t compared = 0;
    for (const Recorded& entry : recorded) {
      Input input;
      ASSERT_TRUE(Decode(entry.input, &input));
      if (input.flags != shipped.flags) continue;
      compared++;
      EXPECT_EQ(OutputDigest(engine, input), entry.digest) << "input " << ToHex(entry.input);
    }
    EXPECT_GT(compared, 20u);
  }
}

// The corpus may grow after the set was recorded: there, each image must agree with the host
// build on every input, read at the image's widths.
TEST(FormatOutputs, ShippedEnginesAgreeWithTheHostBuildOverTheCorpus) {
  std::vector<Bytes> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    if (entry.is_regular_file()) inputs.push_back(ReadFile(entry.path()));
  }
  ASSERT_FALSE(inputs.empty()) << "no inputs in " << kCorpus;
  for (const ShippedEngine& shipped : kShipped) {
    SCOPED_TRACE(std::string(shipped.image) + " " + shipped.routine);
    const Engine engine = ImageEngine(shipped);
    ASSERT_TRUE(engine);
    for (Bytes data : inputs) {
      Input input;
      if (data.empty()) continue;
      data[0] = static_cast<std::uint8_t>((data[0] & ~3) | shipped.widths);
      if (!Decode(data, &input)) continue;
      EXPECT_EQ(OutputDigest(engine, input), OutputDigest(HostEngine(shipped.flags), input)) << "input " << ToHex(data);
    }
  }
}

}  // namespace
