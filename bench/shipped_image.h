// The code a benchmark measures: routines of a shipped image (build/firmware/NAME.efi, or a
// fixture image compiled the same way) mapped into this process by the emulator's loader, found
// by name in the symbols of the image's debug copy. A routine called here runs the image's own
// instructions, through the image's calling convention (declare its type EFIAPI).
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "emulator/core/machine.h"
#include "emulator/loader/pe_loader.h"

namespace zema::bench {

// The images' folders of this tree.
inline std::filesystem::path FirmwareFile(std::string_view name) {
  return std::filesystem::path(ZEMA_FIRMWARE_DIR) / name;
}
inline std::filesystem::path FixtureFile(std::string_view name) {
  return std::filesystem::path(ZEMA_FIXTURE_DIR) / name;
}

// Shipped image `name` loaded and started on the machine: its handle, or null with the benchmark
// stopped (its goal then counts as not met).
inline EFI_HANDLE StartShippedImage(Machine& machine, std::string_view name, benchmark::State& state) {
  EFI_HANDLE image = nullptr;
  if (machine.LoadImageFile(FirmwareFile(name), &image) != EFI_SUCCESS ||
      machine.Images().Start(image, nullptr, nullptr) != EFI_SUCCESS) {
    state.SkipWithError((std::string(name) + " cannot be started: build the images").c_str());
    return nullptr;
  }
  return image;
}

// Routine `name` of a mapped image as a pointer of type F, or nullptr with *error set.
template <typename F>
F* Routine(const PeImage& image, std::string_view name, std::string* error) {
  const Result<void*> routine = image.Routine(name);
  if (!routine) {
    *error = routine.Message();
    return nullptr;
  }
  return reinterpret_cast<F*>(*routine);
}

// An image mapped for its pure routines: those that need no start-up (no module global).
class ShippedImage {
 public:
  explicit ShippedImage(const std::filesystem::path& file) {
    auto loaded = PeImage::LoadFile(file);
    if (loaded)
      image_ = *std::move(loaded);
    else
      error_ = loaded.Message() + " (build the images: ./zema build image)";
  }
  const PeImage* Image() const { return image_.get(); }

  // The routine, or nullptr with the reason kept for Skip.
  template <typename F>
  F* Find(std::string_view name) {
    if (image_ == nullptr) return nullptr;
    std::string why;
    F* routine = bench::Routine<F>(*image_, name, &why);
    if (routine == nullptr && error_.empty()) error_ = why;
    return routine;
  }
  // Stops a benchmark whose routine was not found: its goal then counts as not met.
  void Skip(benchmark::State& state) const {
    state.SkipWithError(error_.empty() ? "routine not found" : error_.c_str());
  }

 private:
  std::string error_;
  std::unique_ptr<PeImage> image_;
};

}  // namespace zema::bench
