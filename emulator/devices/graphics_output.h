// Emulated graphics outputs (EFI_GRAPHICS_OUTPUT_PROTOCOL): a mode list the test chooses, a
// QueryMode that can be made to fail for one mode, and a MaxMode that can change while a caller
// walks the list. Installed on a new handle whenever the test says, so protocol notifications
// run at that moment.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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

  GraphicsOutput(Machine& machine, std::vector<GraphicsMode> modes);
  ~GraphicsOutput();
  GraphicsOutput(const GraphicsOutput&) = delete;
  GraphicsOutput& operator=(const GraphicsOutput&) = delete;

  // Installs the protocol on a new handle; the notifications of the installation run inside.
  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Protocol() { return &record_.protocol; }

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

 private:
  struct Record {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // first: the interface handed out
    std::uint32_t signature;
    GraphicsOutput* owner;
  };

  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(std::uint32_t mode) const;

  Machine& machine_;
  std::vector<GraphicsMode> modes_;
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
