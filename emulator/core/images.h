// Image services of the emulated platform: LoadImage, StartImage, Exit and UnloadImage over the
// PE loader, with the loaded-image protocols on each image handle.
//
// A test names a host file through a device path ending in file-path nodes that hold the host
// path (FileDevicePath builds one); LoadImage reads that file when no source buffer is given.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/loader/pe_loader.h"
#include "support/uefi/uefi.h"

namespace zema {

class Machine;

// A device path of one file-path node holding the host path, then the end node.
std::vector<std::uint8_t> FileDevicePath(const std::filesystem::path& path);

class ImageTable {
 public:
  explicit ImageTable(Machine& machine);
  ~ImageTable();
  ImageTable(const ImageTable&) = delete;
  ImageTable& operator=(const ImageTable&) = delete;

  // A null parent means the emulator itself loads the image; otherwise it must be an image handle.
  // `name` names an image loaded from a buffer (a firmware file's), as a file path's stem does.
  EFI_STATUS Load(EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL* path, const void* buffer, UINTN size,
                  EFI_HANDLE* image, const std::string& name = {});
  // Calls the entry point; an error status (or an application's return) unloads the image.
  EFI_STATUS Start(EFI_HANDLE image, UINTN* exitDataSize, CHAR16** exitData);
  // From inside the running image: returns from its StartImage (does not come back here).
  EFI_STATUS Exit(EFI_HANDLE image, EFI_STATUS status, UINTN exitDataSize, CHAR16* exitData);
  // A started image is asked through its Unload member first; without one it stays (EFI_UNSUPPORTED).
  EFI_STATUS Unload(EFI_HANDLE image);

  const std::string& LastLoadError() const { return lastError_; }
  const PeImage* Mapped(EFI_HANDLE image) const;
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage(EFI_HANDLE image) const;
  std::size_t Count() const { return records_.size(); }
  // After an emulated reset: images whose entry the jump left are no longer running.
  std::size_t RunningDepth() const { return running_.size(); }
  void AbandonTo(std::size_t depth);
  // A guarded call ended in a fault of the image mapped at `base` (or in host code it called).
  void MarkFaulted(std::uintptr_t base, const std::string& report);
  // Its first fault's report, or nullptr when it never faulted.
  const std::string* Fault(EFI_HANDLE image) const;
  // What unloaded images left pointing into themselves (protocols, notifications), each taken
  // away so that no later call jumps into memory that is gone; one line each, in order.
  const std::vector<std::string>& UnloadLeftovers() const { return leftovers_; }

  // The loaded images and the bytes of their writable sections as they stood.
  struct Saved {
    struct Image {
      EFI_HANDLE handle;
      EFI_LOADED_IMAGE_PROTOCOL protocol;
      bool started;
      std::optional<std::string> fault;
      std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> writable;  // by RVA
    };
    std::vector<Image> images;
    std::uint64_t anonymous;
    std::vector<std::string> leftovers;
  };
  Saved Save() const;
  // False, changing nothing, when an image was loaded or unloaded since: its memory cannot be had back.
  bool Restore(const Saved& saved);

 private:
  struct Record {
    EFI_LOADED_IMAGE_PROTOCOL protocol;  // first: the interface handed to modules
    std::unique_ptr<PeImage> mapped;
    std::vector<std::uint8_t> devicePath;  // the whole path the image came from
    std::vector<std::uint8_t> filePath;    // the part after its device
    bool started = false;
    std::jmp_buf exitJump;
    EFI_STATUS exitStatus = EFI_SUCCESS;
    UINTN exitDataSize = 0;
    CHAR16* exitData = nullptr;
    std::optional<std::string> fault;
  };

  Record* Find(EFI_HANDLE image) const;
  void Release(EFI_HANDLE image);
  void RemoveLeftovers(const PeImage& image);

  Machine& machine_;
  std::map<EFI_HANDLE, std::unique_ptr<Record>> records_;
  std::vector<EFI_HANDLE> running_;
  std::string lastError_;
  std::uint64_t anonymous_ = 0;
  std::vector<std::string> leftovers_;
};

}  // namespace zema
