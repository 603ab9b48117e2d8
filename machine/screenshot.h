// The machine's screen as a picture: the setup browser drawn by the graphics console on the
// graphics output's frame buffer, in the mode of this boot, saved as PNG.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/uefi/graphics_output.h"

namespace zema {

class Machine;
class BrowserScreen;

// The browser's text attributes: plain lines, and the selected one.
inline constexpr std::uint8_t kScreenAttribute = 0x1F;     // white on blue
inline constexpr std::uint8_t kHighlightAttribute = 0x71;  // blue on light gray

// Draws the screen on the platform's graphics output with the packaged console font; the reason
// when it could not.
std::optional<std::string> PaintScreen(Machine& machine, const BrowserScreen& screen);
// Draws it, reads the frame buffer back and writes it to FILE as an 8-bit RGB PNG.
std::optional<std::string> SaveScreenshot(Machine& machine, const BrowserScreen& screen,
                                          const std::filesystem::path& file);

bool WritePng(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
              const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& pixels, std::string* error);

}  // namespace zema
