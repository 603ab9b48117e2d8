// Pure routines of the images, called in place: each image file mapped once per test program,
// each routine found by name in the symbols of the image's debug copy. A routine called through
// the pointer runs the image's own instructions; declare its type EFIAPI.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "emulator/loader/pe_loader.h"

namespace zema::testing {

inline const std::filesystem::path kFirmwareFolder = ZEMA_FIRMWARE_DIR;
inline const std::filesystem::path kFixtureFolder = ZEMA_FIXTURE_DIR;

// Routine `name` of the image in `file` as a pointer of type F, or nullptr with *error set.
template <typename F>
F* ImageRoutine(const std::filesystem::path& file, std::string_view name, std::string* error) {
  static std::map<std::filesystem::path, std::unique_ptr<PeImage>> mapped;
  std::unique_ptr<PeImage>& image = mapped[file];
  if (image == nullptr) {
    auto loaded = PeImage::LoadFile(file);
    if (!loaded) {
      *error = loaded.Message() + " (build the images)";
      return nullptr;
    }
    image = *std::move(loaded);
  }
  const Result<void*> routine = image->Routine(name);
  if (!routine) {
    *error = routine.Message();
    return nullptr;
  }
  return reinterpret_cast<F*>(*routine);
}

}  // namespace zema::testing
