// The emulated graphics output: modes from the test, mode information handed out in pool, a
// frame buffer in video memory that Blt draws on and reads.
#include "emulator/devices/graphics_output.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"

namespace zema {

GraphicsOutput* GraphicsOutputOf(const EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol) {
  return GraphicsOutput::Record::OwnerOf(protocol, GraphicsOutput::kSignature);
}

namespace {

EFI_STATUS EFIAPI QueryModeShim(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                                EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info) {
  return Serve(
      "GraphicsOutput.QueryMode", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("ModeNumber", TraceKind::Number, ModeNumber).Out("SizeOfInfo", TraceKind::Number, SizeOfInfo);
        a.Out("Info", TraceKind::Pointer, Info);
      },
      [&](Machine&) {
        GraphicsOutput* output = GraphicsOutputOf(This);
        return output == nullptr ? EFI_INVALID_PARAMETER : output->QueryMode(ModeNumber, SizeOfInfo, Info);
      });
}

EFI_STATUS EFIAPI SetModeShim(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber) {
  return Serve(
      "GraphicsOutput.SetMode", TPL_NOTIFY, [&](TraceArgs& a) { a.In("ModeNumber", TraceKind::Number, ModeNumber); },
      [&](Machine&) {
        GraphicsOutput* output = GraphicsOutputOf(This);
        return output == nullptr ? EFI_INVALID_PARAMETER : output->SetMode(ModeNumber);
      });
}

EFI_STATUS EFIAPI BltShim(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                          EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                          UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
  return Serve(
      "GraphicsOutput.Blt", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("BltBuffer", TraceKind::Pointer, BltBuffer).In("BltOperation", TraceKind::Number, BltOperation);
        a.In("SourceX", TraceKind::Number, SourceX).In("SourceY", TraceKind::Number, SourceY);
        a.In("DestinationX", TraceKind::Number, DestinationX).In("DestinationY", TraceKind::Number, DestinationY);
        a.In("Width", TraceKind::Number, Width).In("Height", TraceKind::Number, Height);
        a.In("Delta", TraceKind::Number, Delta);
      },
      [&](Machine&) {
        GraphicsOutput* output = GraphicsOutputOf(This);
        return output == nullptr ? EFI_INVALID_PARAMETER
                                 : output->Blt(BltBuffer, BltOperation, SourceX, SourceY, DestinationX, DestinationY,
                                               Width, Height, Delta);
      });
}

// The bytes of a mode's frame buffer, or more than the video memory when they do not fit it.
std::uint64_t BytesOf(const GraphicsMode& mode) {
  constexpr std::uint64_t kPixel = sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  if (mode.width != 0 && mode.height > GraphicsOutput::kVideoMemory / kPixel / mode.width) {
    return GraphicsOutput::kVideoMemory + 1;
  }
  return std::uint64_t{mode.width} * mode.height * kPixel;
}

std::size_t VideoBytesOf(const std::vector<GraphicsMode>& modes) {
  std::size_t largest = 0;
  for (const GraphicsMode& mode : modes) {
    if (BytesOf(mode) <= GraphicsOutput::kVideoMemory) largest = std::max<std::size_t>(largest, BytesOf(mode));
  }
  return largest;
}

}  // namespace

GraphicsOutput::GraphicsOutput(Machine& machine, std::vector<GraphicsMode> modes)
    : machine_(machine), modes_(std::move(modes)), videoBytes_(VideoBytesOf(modes_)),
      record_{{.QueryMode = QueryModeShim, .SetMode = SetModeShim, .Blt = BltShim, .Mode = &mode_}, kSignature, this} {
  mode_.MaxMode = static_cast<UINT32>(modes_.size());
  mode_.SizeOfInfo = sizeof(current_);
  mode_.Info = &current_;
  current_ = InfoOf(0);
  if (videoBytes_ != 0) {
    void* memory =
        ::mmap(nullptr, videoBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    video_ = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(memory);
  }
  MapFrameBuffer();
}

void GraphicsOutput::MapFrameBuffer() {
  const bool fits = Fits(mode_.Mode);
  mode_.FrameBufferBase = fits ? reinterpret_cast<std::uintptr_t>(video_) : 0;
  mode_.FrameBufferSize =
      fits ? std::size_t{current_.PixelsPerScanLine} * current_.VerticalResolution * sizeof(*video_) : 0;
}

bool GraphicsOutput::Fits(std::uint32_t mode) const {
  return mode < modes_.size() && video_ != nullptr && BytesOf(modes_[mode]) <= videoBytes_;
}

GraphicsOutput::~GraphicsOutput() {
  if (handle_ != nullptr && machine_.Protocols().Valid(handle_)) {
    machine_.Protocols().Uninstall(handle_, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &record_.api);
  }
  record_.signature = 0;
  if (video_ != nullptr) ::munmap(video_, videoBytes_);
}

GraphicsOutput::Saved GraphicsOutput::Save() const {
  const std::size_t shown = video_ == nullptr ? 0 : mode_.FrameBufferSize / sizeof(*video_);
  return {mode_, current_, failingMode_, failStatus_, maxModeChange_, queries_, {video_, video_ + shown}};
}

void GraphicsOutput::Restore(const Saved& saved) {
  mode_ = saved.mode;
  current_ = saved.current;
  failingMode_ = saved.failingMode;
  failStatus_ = saved.failStatus;
  maxModeChange_ = saved.maxModeChange;
  queries_ = saved.queries;
  std::copy(saved.pixels.begin(), saved.pixels.end(), video_);
}

EFI_STATUS GraphicsOutput::Install() {
  return machine_.Protocols().Install(&handle_, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &record_.api);
}

void GraphicsOutput::FailQueryMode(std::uint32_t mode, EFI_STATUS status) {
  failingMode_ = mode;
  failStatus_ = status;
}

void GraphicsOutput::ChangeMaxModeAfter(std::uint32_t query, std::uint32_t maxMode) {
  maxModeChange_ = std::pair{query, maxMode};
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GraphicsOutput::InfoOf(std::uint32_t mode) const {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  if (mode < modes_.size()) {
    info.HorizontalResolution = modes_[mode].width;
    info.VerticalResolution = modes_[mode].height;
    info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    info.PixelsPerScanLine = modes_[mode].width;
  }
  return info;
}

EFI_STATUS GraphicsOutput::QueryMode(std::uint32_t mode, UINTN* sizeOfInfo,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  queries_++;
  if (maxModeChange_ && maxModeChange_->first == queries_) {
    mode_.MaxMode = maxModeChange_->second;
  }
  if (sizeOfInfo == nullptr || info == nullptr || mode >= modes_.size()) {
    return EFI_INVALID_PARAMETER;
  }
  if (failingMode_ == mode) {
    return failStatus_;
  }
  void* buffer = nullptr;
  const EFI_STATUS status = machine_.BootServices()->AllocatePool(EfiBootServicesData, sizeof(**info), &buffer);
  if (status != EFI_SUCCESS) {
    return status;
  }
  *static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(buffer) = InfoOf(mode);
  *sizeOfInfo = sizeof(**info);
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS GraphicsOutput::SetMode(std::uint32_t mode) {
  if (mode >= modes_.size() || !Fits(mode)) {
    return EFI_UNSUPPORTED;
  }
  mode_.Mode = mode;
  current_ = InfoOf(mode);
  MapFrameBuffer();
  // Black is all-zero bytes: one fill of the whole video memory, not a loop over its pixels.
  static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4);
  if (video_ != nullptr) std::memset(video_, 0, videoBytes_);
  return EFI_SUCCESS;
}

bool GraphicsOutput::Inside(UINTN x, UINTN y, UINTN width, UINTN height) const {
  return x <= current_.HorizontalResolution && width <= current_.HorizontalResolution - x &&
         y <= current_.VerticalResolution && height <= current_.VerticalResolution - y;
}

EFI_STATUS GraphicsOutput::Blt(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation,
                               UINTN sourceX, UINTN sourceY, UINTN destinationX, UINTN destinationY, UINTN width,
                               UINTN height, UINTN delta) {
  constexpr UINTN kPixel = sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  if (operation >= EfiGraphicsOutputBltOperationMax || width == 0 || height == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Only a first mode too large for the video memory leaves the output without a frame buffer.
  if (!Fits(mode_.Mode)) {
    return EFI_DEVICE_ERROR;
  }
  if (operation != EfiBltVideoToVideo && buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The video side of each operation must lie inside the mode; the buffer side is the caller's.
  const bool readsVideo = operation == EfiBltVideoToBltBuffer || operation == EfiBltVideoToVideo;
  const bool writesVideo = operation != EfiBltVideoToBltBuffer;
  if ((readsVideo && !Inside(sourceX, sourceY, width, height)) ||
      (writesVideo && !Inside(destinationX, destinationY, width, height))) {
    return EFI_INVALID_PARAMETER;
  }
  // Delta 0: the buffer's rows are as wide as the rectangle.
  const UINTN stride = delta == 0 ? width * kPixel : delta;
  auto* bytes = reinterpret_cast<std::uint8_t*>(buffer);
  const std::size_t line = current_.PixelsPerScanLine;
  auto video = [&](UINTN x, UINTN y) { return video_ + y * line + x; };
  switch (operation) {
    case EfiBltVideoFill:
      for (UINTN row = 0; row < height; ++row) std::fill_n(video(destinationX, destinationY + row), width, *buffer);
      break;
    case EfiBltVideoToBltBuffer:
      for (UINTN row = 0; row < height; ++row) {
        std::memcpy(bytes + (destinationY + row) * stride + destinationX * kPixel, video(sourceX, sourceY + row),
                    width * kPixel);
      }
      break;
    case EfiBltBufferToVideo:
      for (UINTN row = 0; row < height; ++row) {
        std::memcpy(video(destinationX, destinationY + row), bytes + (sourceY + row) * stride + sourceX * kPixel,
                    width * kPixel);
      }
      break;
    default: {
      // The rectangles may overlap: rows are copied away from the overlap.
      const bool upward = destinationY <= sourceY;
      for (UINTN step = 0; step < height; ++step) {
        const UINTN row = upward ? step : height - 1 - step;
        std::memmove(video(destinationX, destinationY + row), video(sourceX, sourceY + row), width * kPixel);
      }
      break;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace zema
