// The screen drawn by the graphics console and written with libpng.
#include "machine/screenshot.h"

#include <png.h>

#include "emulator/base/status_names.h"
#include "emulator/core/machine.h"
#include "emulator/devices/graphics_console.h"
#include "machine/browser_screen.h"

namespace zema {
namespace {

// The output and the font the console draws with; the reason when either is missing.
struct Console {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* output = nullptr;
  std::optional<ConsoleFont> font;
};

std::optional<std::string> OpenConsole(Machine& machine, Console* console) {
  if (machine.BootServices()->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                             reinterpret_cast<void**>(&console->output)) != EFI_SUCCESS) {
    return std::string("the machine has no graphics output");
  }
  Result<ConsoleFont> font = ConsoleFont::Load(ConsoleFont::kDefaultFile);
  if (!font) return font.Message() + " (the font comes with psf-unifont: ./zema deps)";
  console->font = std::move(*font);
  return std::nullopt;
}

std::optional<std::string> Paint(const BrowserScreen& screen, GraphicsConsole& drawer) {
  std::vector<std::vector<ConsoleCell>> cells;
  for (std::size_t row = 0; row < screen.Rows().size(); ++row) {
    const std::uint8_t attribute = row == screen.HighlightRow() ? kHighlightAttribute : kScreenAttribute;
    std::vector<ConsoleCell>& line = cells.emplace_back();
    for (char16_t ch : screen.Rows()[row]) line.push_back({ch, attribute});
  }
  const EFI_STATUS status = drawer.Draw(cells);
  if (status == EFI_BAD_BUFFER_SIZE) {
    return "the screen of " + std::to_string(cells.empty() ? 0 : cells[0].size()) + "x" + std::to_string(cells.size()) +
           " characters does not fit the mode's " + std::to_string(drawer.Columns()) + "x" +
           std::to_string(drawer.Rows());
  }
  if (status != EFI_SUCCESS) return "Blt answered " + StatusName(status);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PaintScreen(Machine& machine, const BrowserScreen& screen) {
  Console console;
  if (auto failed = OpenConsole(machine, &console)) return failed;
  GraphicsConsole drawer(console.output, *console.font);
  return Paint(screen, drawer);
}

std::optional<std::string> SaveScreenshot(Machine& machine, const BrowserScreen& screen,
                                          const std::filesystem::path& file) {
  Console console;
  if (auto failed = OpenConsole(machine, &console)) return failed;
  GraphicsConsole drawer(console.output, *console.font);
  if (auto failed = Paint(screen, drawer)) return failed;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels;
  if (const EFI_STATUS status = drawer.Read(&pixels); status != EFI_SUCCESS) {
    return "reading the screen back: Blt answered " + StatusName(status);
  }
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info = *console.output->Mode->Info;
  std::string error;
  if (!WritePng(file, info.HorizontalResolution, info.VerticalResolution, pixels, &error)) return error;
  return std::nullopt;
}

bool WritePng(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
              const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& pixels, std::string* error) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  // RGB: the reserved byte of a pixel is not transparency.
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> rgb(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < std::size_t{width} * height && i < pixels.size(); ++i) {
    rgb[3 * i] = pixels[i].Red;
    rgb[3 * i + 1] = pixels[i].Green;
    rgb[3 * i + 2] = pixels[i].Blue;
  }
  if (png_image_write_to_file(&image, file.c_str(), 0, rgb.data(), 0, nullptr) == 0) {
    *error = "cannot write " + file.string() + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

}  // namespace zema
