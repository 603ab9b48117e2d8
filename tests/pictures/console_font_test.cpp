// The console font reader on fonts built here: PSF 1 and 2, with and without a character table,
// gzipped; and the console drawing cells with it through the graphics output.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/devices/graphics_console.h"
#include "emulator/devices/graphics_output.h"
#include "tests/common/machine_test.h"
#include "tests/common/named_case.h"

namespace {

using zema::testing::PrintTo;

using Bytes = std::vector<std::uint8_t>;
using zema::ConsoleFont;

void Le32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void Le16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Glyph g of a font: every byte g + 1, so that the glyph a character maps to can be told.
void Glyphs(Bytes& out, std::size_t count, std::size_t glyphBytes) {
  for (std::size_t g = 0; g < count; ++g) out.insert(out.end(), glyphBytes, static_cast<std::uint8_t>(g + 1));
}

// 256 glyphs of 8x`height`; with a table, glyph 1 shows 'A' and U+2500, glyph 2 '?', glyph 3 a
// sequence only.
Bytes Psf1(std::uint8_t height, bool table) {
  Bytes font = {0x36, 0x04, static_cast<std::uint8_t>(table ? 0x02 : 0x00), height};
  Glyphs(font, 256, height);
  if (table) {
    for (std::size_t g = 0; g < 256; ++g) {
      if (g == 1) {
        Le16(font, 'A');
        Le16(font, 0x2500);
      } else if (g == 2) {
        Le16(font, '?');
      } else if (g == 3) {
        Le16(font, 0xFFFE);
        Le16(font, 'e');
        Le16(font, 0x0301);
      }
      Le16(font, 0xFFFF);
    }
  }
  return font;
}

// 4 glyphs of 12x3 (2 bytes a row); glyph 1 shows 'B' and U+00E9 (two UTF-8 bytes), glyph 2
// U+FFFD (three), glyph 3 a sequence only.
Bytes Psf2() {
  Bytes font = {0x72, 0xB5, 0x4A, 0x86};
  Le32(font, 0);   // version
  Le32(font, 32);  // header size
  Le32(font, 1);   // has a table
  Le32(font, 4);   // glyphs
  Le32(font, 6);   // bytes a glyph
  Le32(font, 3);   // height
  Le32(font, 12);  // width
  Glyphs(font, 4, 6);
  font.push_back(0xFF);
  font.insert(font.end(), {'B', 0xC3, 0xA9, 0xFF});
  font.insert(font.end(), {0xEF, 0xBF, 0xBD, 0xFF});
  font.insert(font.end(), {0xFE, 'x', 'y', 0xFF});
  return font;
}

Bytes Gzip(const Bytes& plain) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&stream, plain.size()));
  stream.next_in = const_cast<Bytef*>(plain.data());
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The number of the glyph a character shows (every byte of glyph g is g + 1).
int GlyphOf(const ConsoleFont& font, char32_t ch) { return font.Glyph(ch)[0] - 1; }

TEST(ConsoleFontTest, Psf1WithTableMapsItsCharacters) {
  const auto font = ConsoleFont::Parse(Psf1(16, true));
  ASSERT_TRUE(font) << font.Message();
  EXPECT_EQ(font->Width(), 8u);
  EXPECT_EQ(font->Height(), 16u);
  EXPECT_EQ(GlyphOf(*font, 'A'), 1);
  EXPECT_EQ(GlyphOf(*font, 0x2500), 1);
  // A character only in a sequence, or not at all: the replacement, '?'.
  EXPECT_FALSE(font->Has('e'));
  EXPECT_EQ(GlyphOf(*font, 'e'), 2);
  EXPECT_EQ(GlyphOf(*font, 'Z'), 2);
}

TEST(ConsoleFontTest, Psf1WithoutTableShowsGlyphNByItsNumber) {
  const auto font = ConsoleFont::Parse(Psf1(8, false));
  ASSERT_TRUE(font) << font.Message();
  EXPECT_EQ(font->Height(), 8u);
  EXPECT_EQ(GlyphOf(*font, 'A'), 'A');
  EXPECT_EQ(GlyphOf(*font, 0x2500), '?');  // beyond the 256: the replacement
}

TEST(ConsoleFontTest, Psf2GzippedWithUtf8Table) {
  const auto font = ConsoleFont::Parse(Gzip(Psf2()));
  ASSERT_TRUE(font) << font.Message();
  EXPECT_EQ(font->Width(), 12u);
  EXPECT_EQ(font->Height(), 3u);
  EXPECT_EQ(font->RowBytes(), 2u);
  EXPECT_EQ(GlyphOf(*font, 'B'), 1);
  EXPECT_EQ(GlyphOf(*font, 0xE9), 1);
  EXPECT_FALSE(font->Has('x'));
  EXPECT_EQ(GlyphOf(*font, 'x'), 2);  // U+FFFD
}

struct BadFont {
  const char* name;
  Bytes bytes;
  const char* reason;
};

Bytes Cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}
Bytes With(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

class BadFontTest : public ::testing::TestWithParam<BadFont> {};

TEST_P(BadFontTest, RefusedWithTheReason) {
  const auto font = ConsoleFont::Parse(GetParam().bytes);
  EXPECT_FALSE(font);
  EXPECT_NE(font.Message().find(GetParam().reason), std::string::npos) << font.Message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadFontTest,
    ::testing::Values(BadFont{"NoSignature", Bytes(64, 0), "not a PSF font"},
                      BadFont{"GlyphsCut", Cut(Psf1(16, false), 4 + 255 * 16), "shorter than its 256 glyphs"},
                      BadFont{"TableCut", Cut(Psf1(16, true), 4 + 256 * 16 + 9), "table ends early"},
                      BadFont{"ZeroHeight", Psf1(0, false), "glyphs of 8x0"},
                      BadFont{"Psf2HeaderShort", With(Psf2(), 8, 16), "header is shorter"},
                      BadFont{"GlyphSizeWrong", With(Psf2(), 20, 5), "glyph size does not match"},
                      BadFont{"Utf8Broken", With(Psf2(), 32 + 24 + 2, 0x41), "malformed UTF-8"},
                      BadFont{"HugeCount", With(Psf2(), 19, 0x40), "shorter than its"},
                      BadFont{"GzipDamaged", Cut(Gzip(Psf2()), 20), "damaged gzip data"}),
    zema::testing::ByName);

// The packaged font the machine draws with.
TEST(ConsoleFontTest, PackagedFontHasTheBrowsersCharacters) {
  const auto font = ConsoleFont::Load(ConsoleFont::kDefaultFile);
  ASSERT_TRUE(font) << font.Message();
  for (char32_t ch = 0x20; ch < 0x7F; ++ch) EXPECT_TRUE(font->Has(ch)) << static_cast<unsigned>(ch);
  // A blank and a letter differ: the glyphs are the font's, not zeros.
  EXPECT_NE(std::memcmp(font->Glyph('A'), font->Glyph(' '), font->Height() * font->RowBytes()), 0);
}

// A font that cannot be had names its file before the reason: one missing, one that is no font.
TEST(ConsoleFontTest, LoadNamesTheFileBeforeTheReason) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("zema-console-font-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "text.psf") << "plain text";
  const struct {
    std::filesystem::path file;
    const char* reason;
  } cases[] = {{folder / "absent.psf", ""}, {folder / "text.psf", "not a PSF font"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    const auto font = ConsoleFont::Load(c.file);
    ASSERT_FALSE(font);
    const std::string prefix = "console font " + c.file.string() + ": ";
    EXPECT_EQ(font.Message().substr(0, prefix.size()), prefix);
    EXPECT_GT(font.Message().size(), prefix.size());
    EXPECT_NE(font.Message().find(c.reason), std::string::npos) << font.Message();
  }
  std::filesystem::remove_all(folder);
}

// Cells drawn through the output: each glyph's bits in its cell, the grid centred on the screen.
class GraphicsConsoleTest : public MachineTest {
 protected:
  void SetUp() override { ASSERT_EQ(output.Install(), EFI_SUCCESS); }

  zema::GraphicsOutput output{machine, {{100, 60}}};
};

TEST_F(GraphicsConsoleTest, CellsShowTheirGlyphsInTheirColours) {
  // Two glyphs of 8x8: 'A' a checkerboard, 'B' a frame.
  Bytes bytes = {0x36, 0x04, 0x00, 8};
  Glyphs(bytes, 256, 8);
  std::memset(bytes.data() + 4 + 'A' * 8, 0, 8);
  for (int row = 0; row < 8; ++row) bytes[4 + 'A' * 8 + row] = row % 2 == 0 ? 0xAA : 0x55;
  for (int row = 0; row < 8; ++row) bytes[4 + 'B' * 8 + row] = row == 0 || row == 7 ? 0xFF : 0x81;
  const auto font = ConsoleFont::Parse(bytes);
  ASSERT_TRUE(font) << font.Message();
  zema::GraphicsConsole console(output.Protocol(), *font);
  ASSERT_EQ(console.Columns(), 12u);  // 100 / 8
  ASSERT_EQ(console.Rows(), 3u);      // 60 / 19
  constexpr std::uint8_t kYellowOnRed = 0x4E;
  constexpr std::uint8_t kBlackOnWhite = 0x70;
  ASSERT_EQ(console.Draw({{{u'A', kYellowOnRed}, {u'B', kBlackOnWhite}}}), EFI_SUCCESS);
  // Two cells of 8x19 centred: x from (100 - 16) / 2 = 42, y from (60 - 19) / 2 = 20; the glyph
  // is 5 rows down its cell ((19 - 8) / 2).
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* screen = output.FrameBuffer();
  auto at = [&](int x, int y) { return screen[y * 100 + x]; };
  auto isColour = [](EFI_GRAPHICS_OUTPUT_BLT_PIXEL p, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return p.Red == r && p.Green == g && p.Blue == b;
  };
  for (int y = 0; y < 19; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool glyphRow = y >= 5 && y < 13;
      const bool a = glyphRow && (bytes[4 + 'A' * 8 + (y - 5)] & (0x80 >> x)) != 0;
      const bool b = glyphRow && (bytes[4 + 'B' * 8 + (y - 5)] & (0x80 >> x)) != 0;
      EXPECT_TRUE(a ? isColour(at(42 + x, 20 + y), 0xFF, 0xFF, 0x55) : isColour(at(42 + x, 20 + y), 0xAA, 0, 0))
          << "A " << x << "," << y;
      EXPECT_TRUE(b ? isColour(at(50 + x, 20 + y), 0, 0, 0) : isColour(at(50 + x, 20 + y), 0xAA, 0xAA, 0xAA))
          << "B " << x << "," << y;
    }
  }
  // Outside the grid the screen is black.
  EXPECT_TRUE(isColour(at(41, 25), 0, 0, 0));
  EXPECT_TRUE(isColour(at(58, 25), 0, 0, 0));
  EXPECT_TRUE(isColour(at(45, 19), 0, 0, 0));
  // A grid larger than the mode's text screen is refused.
  EXPECT_EQ(console.Draw(std::vector<std::vector<zema::ConsoleCell>>(4, {{u'A', kYellowOnRed}})), EFI_BAD_BUFFER_SIZE);
}

}  // namespace
