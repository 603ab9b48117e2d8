// The screen of the machine booted from the shipped images, saved by the batch command
// `screenshot` and decoded here: its size is the mode of the boot, and the front page's title
// is drawn in the console font where the centred text screen puts it; a resolution saved in the
// settings form is the size of the next boot's picture.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/devices/graphics_console.h"
#include "machine/batch.h"
#include "machine/platform.h"
#include "tests/pictures/picture_run.h"

namespace {

namespace fs = std::filesystem;

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;

  const std::uint8_t* At(std::uint32_t x, std::uint32_t y) const {
    return rgb.data() + (std::size_t{y} * width + x) * 3;
  }
};

Picture Decode(const fs::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Picture picture;
  if (png_image_begin_read_from_file(&image, file.c_str()) == 0) {
    ADD_FAILURE() << file << ": " << image.message;
    return picture;
  }
  image.format = PNG_FORMAT_RGB;
  picture.width = image.width;
  picture.height = image.height;
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) == 0) {
    ADD_FAILURE() << file << ": " << image.message;
  }
  return picture;
}

class ScreenshotTest : public zema::testing::PictureRunTest {
 protected:
  // The 80x25 text screen, in cells of 8x19 with the glyph one row down, centred in the mode:
  // the cell of (row, column) must show the font's glyph of ch, white on the browser's blue.
  void ExpectGlyph(const Picture& picture, std::size_t row, std::size_t column, char16_t ch) {
    const std::uint32_t left = (picture.width - 80 * 8) / 2 + static_cast<std::uint32_t>(column) * 8;
    const std::uint32_t top = (picture.height - 25 * 19) / 2 + static_cast<std::uint32_t>(row) * 19;
    const std::uint8_t* glyph = font->Glyph(ch);
    for (std::uint32_t y = 0; y < 19; ++y) {
      for (std::uint32_t x = 0; x < 8; ++x) {
        const bool on = y >= 1 && y < 17 && (glyph[y - 1] & (0x80 >> x)) != 0;
        const std::uint8_t* pixel = picture.At(left + x, top + y);
        const std::vector<int> got = {pixel[0], pixel[1], pixel[2]};
        const std::vector<int> want = on ? std::vector<int>{0xFF, 0xFF, 0xFF} : std::vector<int>{0, 0, 0xAA};
        ASSERT_EQ(got, want) << "'" << static_cast<char>(ch) << "' at row " << row << " column " << column << ", pixel "
                             << x << "," << y;
      }
    }
  }

  // The title line of the front page as the batch prints it, and where "Front Page" is on it.
  static std::size_t TitleColumn(const std::string& out) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("> setup", 0) == 0) {
        std::getline(lines, line);
        return line.find("Front Page");
      }
    }
    return std::string::npos;
  }

  void ExpectTitle(const Picture& picture, const std::string& out) {
    const std::size_t column = TitleColumn(out);
    ASSERT_NE(column, std::string::npos) << out;
    const std::u16string title = u"Front Page";
    for (std::size_t i = 0; i < title.size(); ++i) ExpectGlyph(picture, 0, column + i, title[i]);
  }

  std::optional<zema::ConsoleFont> font = [] {
    auto loaded = zema::ConsoleFont::Load(zema::ConsoleFont::kDefaultFile);
    EXPECT_TRUE(loaded) << loaded.Message();
    return loaded ? std::optional<zema::ConsoleFont>(std::move(*loaded)) : std::nullopt;
  }();
};

TEST_F(ScreenshotTest, FrontPageInTheDefaultMode) {
  ASSERT_TRUE(font);
  const fs::path file = folder / "front.png";
  const auto run = Batch("setup; screenshot " + file.string());
  ASSERT_EQ(run.status, 0) << run.err;
  const Picture picture = Decode(file);
  // The platform's video tokens ask for 800x600 until a preference is stored.
  EXPECT_EQ(picture.width, 800u);
  EXPECT_EQ(picture.height, 600u);
  ASSERT_FALSE(picture.rgb.empty());
  ExpectTitle(picture, run.out);
  // Around the text screen the display is black.
  const std::uint8_t* corner = picture.At(2, 2);
  EXPECT_EQ(corner[0] + corner[1] + corner[2], 0);
}

TEST_F(ScreenshotTest, SavedResolutionIsTheNextBootsPictureSize) {
  ASSERT_TRUE(font);
  const fs::path before = folder / "before.png";
  const fs::path after = folder / "after.png";
  // The settings form: the resolution list, its sixth mode (1920x1080), saved; then the reboot.
  const auto run = Batch("setup Enter Down Enter Down Down Down Down Down Enter F10 Y Esc; screenshot " +
                         before.string() + "; reset; setup; screenshot " + after.string());
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  const Picture first = Decode(before);
  EXPECT_EQ(first.width, 800u) << "the boot's mode does not change before the next boot";
  const Picture second = Decode(after);
  EXPECT_EQ(second.width, 1920u);
  EXPECT_EQ(second.height, 1080u);
  ASSERT_FALSE(second.rgb.empty());
  ExpectTitle(second, run.out.substr(run.out.find("> reset")));
}

// A stored preference no mode has (1366x768): the console takes the output's largest mode.
TEST_F(ScreenshotTest, PreferenceWithoutAModeGivesTheLargest) {
  zema::BootedPlatform machine({.firmware = kFirmware, .variables = folder / "variables.json"});
  ASSERT_TRUE(machine.Boot());
  EFI_GUID settings = EFI_GUID_INIT(0x7235C51C, 0x0C80, 0x4CAB, 0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1);
  UINT32 preference[2] = {1366, 768};
  CHAR16 name[] = u"PlatformConfig";
  ASSERT_EQ(
      machine.GetMachine().RuntimeServices()->SetVariable(
          name, &settings, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
          sizeof preference, preference),
      EFI_SUCCESS);
  const fs::path file = folder / "largest.png";
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(zema::RunBatch(machine, "reset; screenshot " + file.string(), out, err), 0) << err.str();
  const Picture picture = Decode(file);
  EXPECT_EQ(picture.width, 1920u);
  EXPECT_EQ(picture.height, 1080u);
}

TEST_F(ScreenshotTest, UnwritableFileFailsTheCommand) {
  const auto run = Batch("screenshot " + (folder / "no-such-folder" / "x.png").string());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
  const auto bare = Batch("screenshot");
  EXPECT_EQ(bare.status, 1);
  EXPECT_NE(bare.err.find("name the PNG file"), std::string::npos) << bare.err;
}

}  // namespace
