// Emulated graphics outputs (EFI_GRAPHICS_OUTPUT_PROTOCOL): a mode list the test chooses, a
// QueryMode that can be made to fail for one mode, and a MaxMode that can change while a caller
// walks the list. Installed on a new handle whenever the test says, so protocol notifications
// run at that moment. Video memory holds the largest mode that fits in kVideoMemory; the
// current mode's frame buffer is its start, 32-bit blue-green-red pixels, cleared to black by
// SetMode, reached by Blt. A mode larger than the video memory is listed but cannot be set.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "emulator/base/owned_interface.h"
#include "support/uefi/graphics_output.h"

namespace zema {

class Machine;

struct GraphicsMode {
  std::uint32_t width;
  std::uint32_t height;
};

class GraphicsOutput {
 public:
  static constexpr std::uint32_t kSignature = 0x45504F47;  // "GOPE"
  static constexpr std::size_t kVideoMemory = 32u << 20;

  GraphicsOutput(Machine& machine, std::vector<GraphicsMode> modes);
  ~GraphicsOutput();
  GraphicsOutput(const GraphicsOutput&) = delete;
  GraphicsOutput& operator=(const GraphicsOutput&) = delete;

  // Installs the protocol on a new handle; the notifications of the installation run inside.
  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Protocol() { return &record_.api; }

  // The video memory the mode data reports (FrameBufferSize).
  void SetVideoMemory(std::uint64_t bytes) { mode_.FrameBufferSize = static_cast<UINTN>(bytes); }
  // QueryMode of mode number `mode` answers `status` from now on.
  void FailQueryMode(std::uint32_t mode, EFI_STATUS status = EFI_DEVICE_ERROR);
  // MaxMode reads `maxMode` from now on (the modes of the list stay as they are).
  void SetMaxMode(std::uint32_t maxMode) { mode_.MaxMode = maxMode; }
  // After the `query`-th QueryMode call (counting from 1), MaxMode reads `maxMode` (the modes
  // beyond the list answer EFI_INVALID_PARAMETER).
  void ChangeMaxModeAfter(std::uint32_t query, std::uint32_t maxMode);
  std::uint32_t QueryCount() const { return queries_; }

  EFI_STATUS QueryMode(std::uint32_t mode, UINTN* sizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
  EFI_STATUS SetMode(std::uint32_t mode);
  EFI_STATUS Blt(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sourceX,
                 UINTN sourceY, UINTN destinationX, UINTN destinationY, UINTN width, UINTN height, UINTN delta);
  // The current mode's size and its frame buffer as the device holds it (for tests and pictures).
  std::uint32_t Width() const { return current_.HorizontalResolution; }
  std::uint32_t Height() const { return current_.VerticalResolution; }
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* FrameBuffer() const { return video_; }

  // The mode, the planned failures and the current mode's pixels, for a snapshot of the booted
  // platform (a mode set clears the whole video memory, so the pixels beyond are never seen).
  struct Saved {
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current;
    std::optional<std::uint32_t> failingMode;
    EFI_STATUS failStatus;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> maxModeChange;
    std::uint32_t queries;
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels;
  };
  Saved Save() const;
  void Restore(const Saved& saved);

 private:
  using Record = OwnedInterface<EFI_GRAPHICS_OUTPUT_PROTOCOL, GraphicsOutput>;

  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(std::uint32_t mode) const;
  // Whether the rectangle lies inside the current mode (sizes checked without overflow).
  bool Inside(UINTN x, UINTN y, UINTN width, UINTN height) const;
  // Whether the mode's frame buffer fits in the video memory.
  bool Fits(std::uint32_t mode) const;
  void MapFrameBuffer();

  Machine& machine_;
  std::vector<GraphicsMode> modes_;
  // Mapped on demand by the system (a mode list of large modes costs nothing until drawn on).
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* video_ = nullptr;
  std::size_t videoBytes_ = 0;
  Record record_;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_{};
  EFI_HANDLE handle_ = nullptr;
  std::optional<std::uint32_t> failingMode_;
  EFI_STATUS failStatus_ = EFI_DEVICE_ERROR;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> maxModeChange_;
  std::uint32_t queries_ = 0;

  friend GraphicsOutput* GraphicsOutputOf(const EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol);
};

}  // namespace zema
