// The graphics console: the PSF font reader, the text cells drawn through Blt, the start mode.
#include "emulator/devices/graphics_console.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "emulator/base/file_read.h"
#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"
#include "support/uefi/pcd.h"
#include "support/uefi/simple_text_output.h"
#include "support/uefi/uefi.h"

namespace zema {
namespace {

// Bounds that keep a wrong file from filling memory: the largest console fonts are far smaller.
constexpr std::uintmax_t kMaxFontFile = 4u << 20;
constexpr std::size_t kMaxFontBytes = 16u << 20;
constexpr std::uint32_t kMaxGlyphSide = 64;

constexpr std::uint8_t kPsf1Magic[] = {0x36, 0x04};
constexpr std::uint8_t kPsf1Mode512 = 0x01;
constexpr std::uint8_t kPsf1HasTable = 0x02 | 0x04;  // a table, or one with sequences
constexpr std::uint8_t kPsf2Magic[] = {0x72, 0xB5, 0x4A, 0x86};
constexpr std::uint32_t kPsf2HasTable = 0x01;

// The caller must know that four bytes are there. The top byte is made unsigned before its shift,
// as a value of 0x80 or more shifted by 24 does not fit an int.
std::uint32_t Le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

bool Starts(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// A gzip member inflated, at most kMaxFontBytes.
Result<std::vector<std::uint8_t>> Gunzip(std::span<const std::uint8_t> bytes) {
  z_stream stream{};
  // Adding 16 to the window bits tells zlib to expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    return Error{"zlib cannot start"};
  }
  std::vector<std::uint8_t> out;
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  int status = Z_OK;
  while (status == Z_OK) {
    // Leaving here keeps the status at Z_OK, which the check after the loop reads as too much
    // data. Input that ends early makes inflate stop with another status and counts as damaged.
    if (out.size() >= kMaxFontBytes) break;
    const std::size_t had = out.size();
    out.resize(had + 65536);
    stream.next_out = out.data() + had;
    stream.avail_out = 65536;
    status = inflate(&stream, Z_NO_FLUSH);
    // Cuts the block back to what inflate wrote: with 60000 of the 65536 bytes unused, 5536 are
    // kept.
    out.resize(had + 65536 - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) {
    return Error{status == Z_OK ? "more than 16 MB when unpacked" : "damaged gzip data"};
  }
  return out;
}

// One UTF-8 character of a PSF2 table; false at a malformed one.
bool NextUtf8(std::span<const std::uint8_t> bytes, std::size_t* at, char32_t* ch) {
  const std::uint8_t lead = bytes[*at];
  const std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
  if (length == 0 || *at + length > bytes.size()) return false;
  // The mask drops the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C3 A9, 0xC3 gives 3, and 3 << 6 with 0x29 gives 0xE9.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((bytes[*at + i] & 0xC0) != 0x80) return false;
    value = (value << 6) | (bytes[*at + i] & 0x3F);
  }
  *at += length;
  *ch = value;
  return true;
}

}  // namespace

Result<ConsoleFont> ConsoleFont::Load(const std::filesystem::path& file) {
  std::string why;
  const auto bytes = ReadRegularFile(file, kMaxFontFile, &why);
  Result<ConsoleFont> font = bytes ? Parse(*bytes) : Error{why};
  if (!font) return font.error().Within("console font " + file.string());
  return font;
}

Result<ConsoleFont> ConsoleFont::Parse(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> unpacked;
  if (bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B) {
    Result<std::vector<std::uint8_t>> read = Gunzip(bytes);
    if (!read) return read.error();
    unpacked = std::move(*read);
    // From here on bytes views the unpacked copy, so unpacked must live to the end of the
    // function. The font copies its glyphs and keeps no view.
    bytes = unpacked;
  }
  ConsoleFont font;
  std::size_t count = 0;
  std::size_t header = 0;
  bool table = false;
  bool psf2 = false;
  if (Starts(bytes, kPsf1Magic) && bytes.size() >= 4) {
    font.width_ = 8;
    font.height_ = bytes[3];
    count = (bytes[2] & kPsf1Mode512) != 0 ? 512 : 256;
    header = 4;
    table = (bytes[2] & kPsf1HasTable) != 0;
  } else if (Starts(bytes, kPsf2Magic) && bytes.size() >= 32) {
    psf2 = true;
    header = Le32(bytes, 8);
    if (header < 32) {
      return Error{"its header is shorter than a PSF 2 header"};
    }
    table = (Le32(bytes, 12) & kPsf2HasTable) != 0;
    count = Le32(bytes, 16);
    font.height_ = Le32(bytes, 24);
    font.width_ = Le32(bytes, 28);
    // Each row takes whole bytes, so a 12x24 glyph needs 24 * 2 = 48. The width is capped before 7
    // is added, so that a huge value cannot wrap; the range check below refuses widths over the
    // cap.
    if (Le32(bytes, 20) != font.height_ * ((std::min(font.width_, kMaxGlyphSide) + 7) / 8)) {
      return Error{"its glyph size does not match its width and height"};
    }
  } else {
    return Error{"not a PSF font (no PSF 1 or 2 signature)"};
  }
  if (font.width_ == 0 || font.height_ == 0 || font.width_ > kMaxGlyphSide || font.height_ > kMaxGlyphSide) {
    return Error{"glyphs of " + std::to_string(font.width_) + "x" + std::to_string(font.height_) + " pixels"};
  }
  font.glyphBytes_ = font.height_ * font.RowBytes();
  // The offset is compared first, since the subtraction would wrap for a header past the end.
  // Dividing the room by the glyph size avoids a product that a large count could overflow. A PSF
  // 1 file of 256 glyphs of 16 bytes needs 4 + 4096 bytes.
  if (count == 0 || header > bytes.size() || count > (bytes.size() - header) / font.glyphBytes_) {
    return Error{"shorter than its " + std::to_string(count) + " glyphs"};
  }
  const std::size_t glyphEnd = header + count * font.glyphBytes_;
  font.glyphs_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header),
                      bytes.begin() + static_cast<std::ptrdiff_t>(glyphEnd));
  if (!table) {
    // Without a table the glyph number is the character code, so glyph 65 draws 'A'.
    for (std::uint32_t glyph = 0; glyph < count; ++glyph) font.map_.emplace(glyph, glyph);
  } else if (!psf2) {
    // PSF 1: per glyph, UCS-2 values up to 0xFFFF; 0xFFFE starts sequences (not single characters).
    std::size_t at = glyphEnd;
    for (std::uint32_t glyph = 0; glyph < count; ++glyph) {
      bool sequence = false;
      for (;;) {
        if (at + 2 > bytes.size()) {
          return Error{"its character table ends early"};
        }
        const char32_t value = bytes[at] | (bytes[at + 1] << 8);
        at += 2;
        if (value == 0xFFFF) break;
        if (value == 0xFFFE) sequence = true;
        // The first glyph to claim a character keeps it, as emplace leaves an existing entry
        // alone. Values after 0xFFFE are read but not mapped, until 0xFFFF ends this glyph's list.
        if (!sequence) font.map_.emplace(value, glyph);
      }
    }
  } else {
    // PSF 2: per glyph, UTF-8 characters up to 0xFF; 0xFE starts sequences.
    std::size_t at = glyphEnd;
    for (std::uint32_t glyph = 0; glyph < count; ++glyph) {
      bool sequence = false;
      for (;;) {
        if (at >= bytes.size()) {
          return Error{"its character table ends early"};
        }
        // Neither 0xFF nor 0xFE can occur in UTF-8, so both marks are tested before a character is
        // decoded.
        if (bytes[at] == 0xFF) {
          ++at;
          break;
        }
        if (bytes[at] == 0xFE) {
          sequence = true;
          ++at;
          continue;
        }
        char32_t ch = 0;
        if (!NextUtf8(bytes, &at, &ch)) {
          return Error{"its character table holds malformed UTF-8"};
        }
        if (!sequence) font.map_.emplace(ch, glyph);
      }
    }
  }
  // Unmapped characters get the glyph of U+FFFD, or else that of the question mark. If the font
  // has neither, fallback_ keeps its initial value.
  for (char32_t replacement : {char32_t{0xFFFD}, char32_t{'?'}}) {
    if (const auto it = font.map_.find(replacement); it != font.map_.end()) {
      font.fallback_ = it->second;
      break;
    }
  }
  return font;
}

const std::uint8_t* ConsoleFont::Glyph(char32_t ch) const {
  const auto it = map_.find(ch);
  return glyphs_.data() + static_cast<std::size_t>(it != map_.end() ? it->second : fallback_) * glyphBytes_;
}

GraphicsConsole::GraphicsConsole(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, const ConsoleFont& font)
    : output_(output), font_(font) {}

std::uint32_t GraphicsConsole::CellWidth() const { return std::max(kCellWidth, font_.Width()); }
std::uint32_t GraphicsConsole::CellHeight() const { return std::max(kCellHeight, font_.Height()); }
// The mode is read at each call, so the grid follows a change of resolution. The division drops a
// partial cell, which the centring turns into margin.
std::uint32_t GraphicsConsole::Columns() const { return output_->Mode->Info->HorizontalResolution / CellWidth(); }
std::uint32_t GraphicsConsole::Rows() const { return output_->Mode->Info->VerticalResolution / CellHeight(); }

std::uint32_t GraphicsConsole::OriginX(std::size_t columns) const {
  // The column count must not exceed Columns(), or the unsigned subtraction wraps; Draw checks
  // this first. With 80 columns of 8 pixels on an 800-pixel screen the left margin is (800 - 640)
  // / 2 = 80.
  return (output_->Mode->Info->HorizontalResolution - static_cast<std::uint32_t>(columns) * CellWidth()) / 2;
}

std::uint32_t GraphicsConsole::OriginY(std::size_t rows) const {
  return (output_->Mode->Info->VerticalResolution - static_cast<std::uint32_t>(rows) * CellHeight()) / 2;
}

EFI_GRAPHICS_OUTPUT_BLT_PIXEL GraphicsConsole::Colour(std::uint8_t index) {
  // The 16-colour text palette of PC displays: dim ones at two thirds, bright ones with a third added.
  const std::uint8_t dim = 0xAA;
  const std::uint8_t bright = (index & 0x08) != 0 ? 0x55 : 0x00;
  auto level = [&](unsigned bit) { return static_cast<std::uint8_t>(((index & bit) != 0 ? dim : 0) + bright); };
  // Pixel fields are in the order blue, green, red, so bit 0 of the index is blue and bit 2 red.
  // Index 9 gives blue 0xAA + 0x55 = 0xFF and 0x55 for the other two.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL pixel{level(0x01), level(0x02), level(0x04), 0};
  if ((index & 0x0F) == EFI_BROWN) pixel.Green = 0x55;  // brown, not dark yellow
  return pixel;
}

EFI_STATUS GraphicsConsole::Draw(const std::vector<std::vector<ConsoleCell>>& rows) {
  // The first row sets the width of the grid. Shorter rows are filled up with blanks below, and
  // cells past that width are not drawn.
  const std::size_t columns = rows.empty() ? 0 : rows.front().size();
  if (columns > Columns() || rows.size() > Rows()) return EFI_BAD_BUFFER_SIZE;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL black = Colour(EFI_BLACK);
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info = *output_->Mode->Info;
  EFI_STATUS status =
      output_->Blt(output_, &black, EfiBltVideoFill, 0, 0, 0, 0, info.HorizontalResolution, info.VerticalResolution, 0);
  if (EFI_ERROR(status) || columns == 0) return status;
  const std::uint32_t cellWidth = CellWidth();
  const std::uint32_t cellHeight = CellHeight();
  // The glyph sits in the middle of its cell.
  const std::uint32_t left = (cellWidth - font_.Width()) / 2;
  const std::uint32_t top = (cellHeight - font_.Height()) / 2;
  const std::size_t width = columns * cellWidth;
  // One text line of pixels, used again for each row; every pixel in it is written each time, so
  // nothing of the row before shows through.
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> line(width * cellHeight);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (std::size_t column = 0; column < columns; ++column) {
      const ConsoleCell cell = column < rows[row].size() ? rows[row][column] : ConsoleCell{u' ', EFI_LIGHTGRAY};
      const EFI_GRAPHICS_OUTPUT_BLT_PIXEL fore = Colour(cell.attribute & 0x0F);
      // Only three bits make the background, so it is one of the eight dim colours. Attribute 0x1F
      // is white (15) on blue (1).
      const EFI_GRAPHICS_OUTPUT_BLT_PIXEL back = Colour((cell.attribute >> 4) & 0x07);
      const std::uint8_t* glyph = font_.Glyph(cell.ch);
      for (std::uint32_t y = 0; y < cellHeight; ++y) {
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL* out = line.data() + y * width + column * cellWidth;
        const bool inGlyph = y >= top && y < top + font_.Height();
        for (std::uint32_t x = 0; x < cellWidth; ++x) {
          bool on = false;
          if (inGlyph && x >= left && x < left + font_.Width()) {
            const std::uint32_t gx = x - left;
            // The leftmost pixel is the highest bit: pixel 10 of a row is in byte 1 under mask
            // 0x80 >> 2 = 0x20.
            on = (glyph[(y - top) * font_.RowBytes() + gx / 8] & (0x80 >> (gx % 8))) != 0;
          }
          out[x] = on ? fore : back;
        }
      }
    }
    // The buffer is exactly as wide as the drawn block, so a delta of 0 is enough. An error here
    // leaves the rows already drawn on the screen.
    status = output_->Blt(output_, line.data(), EfiBltBufferToVideo, 0, 0, OriginX(columns),
                          OriginY(rows.size()) + static_cast<UINTN>(row) * cellHeight, width, cellHeight, 0);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS GraphicsConsole::Read(std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>* pixels) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info = *output_->Mode->Info;
  pixels->assign(std::size_t{info.HorizontalResolution} * info.VerticalResolution, {});
  return output_->Blt(output_, pixels->data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, info.HorizontalResolution,
                      info.VerticalResolution, 0);
}

namespace {

// The platform's video resolution tokens (platform/pcd_tokens.json), in the default space.
constexpr UINTN kVideoHorizontalToken = 40;
constexpr UINTN kVideoVerticalToken = 41;

}  // namespace

std::optional<std::uint32_t> StartConsoleMode(Machine& machine) {
  EFI_BOOT_SERVICES* bs = machine.BootServices();
  EFI_GRAPHICS_OUTPUT_PROTOCOL* output = nullptr;
  if (bs->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&output)) !=
          EFI_SUCCESS ||
      output->Mode->MaxMode == 0) {
    return std::nullopt;
  }
  // Without the PCD protocol both stay 0, which fits no real mode, so the largest mode is taken.
  UINT32 width = 0;
  UINT32 height = 0;
  PCD_SERVICE_PROTOCOL* pcd = nullptr;
  if (bs->LocateProtocol(&PCD_SERVICE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&pcd)) == EFI_SUCCESS) {
    auto get = [&](UINTN token) {
      return CallInto<TraceKind::Number>(
          "Pcd.Get32", [&](TraceArgs& a) { a.In("TokenNumber", TraceKind::Number, token); }, pcd->Get32, token);
    };
    width = get(kVideoHorizontalToken);
    height = get(kVideoVerticalToken);
  }
  std::optional<std::uint32_t> chosen;
  std::uint64_t largest = 0;
  std::uint32_t largestMode = 0;
  for (UINT32 mode = 0; mode < output->Mode->MaxMode && !chosen; ++mode) {
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    if (output->QueryMode(output, mode, &size, &info) != EFI_SUCCESS) continue;
    if (info->HorizontalResolution == width && info->VerticalResolution == height) chosen = mode;
    const std::uint64_t area = std::uint64_t{info->HorizontalResolution} * info->VerticalResolution;
    // Of modes with equal area the first one wins. If no query succeeds, largestMode stays 0 and
    // mode 0 is tried.
    if (area > largest) {
      largest = area;
      largestMode = mode;
    }
    // QueryMode allocates the information for its caller, so it is freed in each round; a failed
    // query skipped above leaves nothing to free.
    bs->FreePool(info);
  }
  const std::uint32_t mode = chosen.value_or(largestMode);
  if (output->SetMode(output, mode) != EFI_SUCCESS) return std::nullopt;
  return mode;
}

}  // namespace zema
