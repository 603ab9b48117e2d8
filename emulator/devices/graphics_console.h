// The platform's graphics console: text cells drawn with a bitmap console font through a
// graphics output's Blt, as a firmware's graphics console draws its text screen, and the mode it
// starts the output in (the resolution the platform's video tokens ask for).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "emulator/base/error.h"
#include "support/uefi/graphics_output.h"

namespace zema {

class Machine;

// A PSF console font (version 1 or 2, plain or gzipped): fixed-size glyphs, one bit a pixel, the
// rows of a glyph padded to whole bytes, and the characters each glyph shows.
class ConsoleFont {
 public:
  // Debian's psf-unifont (packages.txt).
  static constexpr const char* kDefaultFile = "/usr/share/consolefonts/Unifont-APL8x16.psf.gz";

  static Result<ConsoleFont> Load(const std::filesystem::path& file);
  static Result<ConsoleFont> Parse(std::span<const std::uint8_t> bytes);

  std::uint32_t Width() const { return width_; }
  std::uint32_t Height() const { return height_; }
  std::uint32_t RowBytes() const { return (width_ + 7) / 8; }
  // The glyph's rows, RowBytes() each, most significant bit leftmost; a character the font
  // lacks shows the font's replacement glyph (U+FFFD, else '?', else glyph 0).
  const std::uint8_t* Glyph(char32_t ch) const;
  bool Has(char32_t ch) const { return map_.contains(ch); }

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t glyphBytes_ = 0;
  std::vector<std::uint8_t> glyphs_;
  std::unordered_map<char32_t, std::uint32_t> map_;
  std::uint32_t fallback_ = 0;
};

// One text cell: a UCS-2 character and an EFI text attribute (foreground in bits 0-3,
// background in bits 4-6, as EFI_TEXT_ATTR builds it).
struct ConsoleCell {
  char16_t ch;
  std::uint8_t attribute;
};

class GraphicsConsole {
 public:
  // The standard's narrow glyph cell; a larger font widens it.
  static constexpr std::uint32_t kCellWidth = 8;
  static constexpr std::uint32_t kCellHeight = 19;

  GraphicsConsole(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, const ConsoleFont& font);

  std::uint32_t CellWidth() const;
  std::uint32_t CellHeight() const;
  // The text screen the current mode holds.
  std::uint32_t Columns() const;
  std::uint32_t Rows() const;
  // Where a grid of columns x rows starts on the screen: centred, as a text mode smaller than
  // the screen is.
  std::uint32_t OriginX(std::size_t columns) const;
  std::uint32_t OriginY(std::size_t rows) const;

  // Clears the screen to black and draws the rows (all as wide as the first) centred, one Blt a
  // text row; EFI_BAD_BUFFER_SIZE when the grid does not fit the mode, else Blt's status.
  EFI_STATUS Draw(const std::vector<std::vector<ConsoleCell>>& rows);
  // The whole screen read back through Blt, row after row.
  EFI_STATUS Read(std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>* pixels);

  // The 16 text colours.
  static EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour(std::uint8_t index);

 private:
  EFI_GRAPHICS_OUTPUT_PROTOCOL* output_;
  const ConsoleFont& font_;
};

// Starts the platform's graphics output in the mode the PCD service's video resolution tokens
// name (the stored preference, when the platform settings driver applied one), else in its
// largest mode, as a graphics console does when it starts; without the PCD service, the largest
// mode. Returns the mode's number, or nothing when there is no graphics output.
std::optional<std::uint32_t> StartConsoleMode(Machine& machine);

}  // namespace zema
