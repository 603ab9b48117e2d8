// The emulated graphics output: modes from the test, mode information handed out in pool.
#include "emulator/devices/graphics_output.h"

#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"

namespace zema {

GraphicsOutput* GraphicsOutputOf(const EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol) {
  if (protocol == nullptr) {
    return nullptr;
  }
  const auto* record = reinterpret_cast<const GraphicsOutput::Record*>(protocol);
  return record->signature == GraphicsOutput::kSignature ? record->owner : nullptr;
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

// These outputs have no frame buffer to draw into.
EFI_STATUS EFIAPI BltShim(EFI_GRAPHICS_OUTPUT_PROTOCOL*, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                          EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN) {
  return Serve("GraphicsOutput.Blt", TPL_NOTIFY, [&](Machine&) { return EFI_UNSUPPORTED; });
}

}  // namespace

GraphicsOutput::GraphicsOutput(Machine& machine, std::vector<GraphicsMode> modes)
    : machine_(machine),
      modes_(std::move(modes)),
      record_{{.QueryMode = QueryModeShim, .SetMode = SetModeShim, .Blt = BltShim, .Mode = &mode_}, kSignature,
              this} {
  mode_.MaxMode = static_cast<UINT32>(modes_.size());
  mode_.SizeOfInfo = sizeof(current_);
  mode_.Info = &current_;
  current_ = InfoOf(0);
}

GraphicsOutput::~GraphicsOutput() {
  if (handle_ != nullptr && machine_.Protocols().Valid(handle_)) {
    machine_.Protocols().Uninstall(handle_, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &record_.protocol);
  }
  record_.signature = 0;
}

EFI_STATUS GraphicsOutput::Install() {
  return machine_.Protocols().Install(&handle_, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &record_.protocol);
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
    info.PixelFormat = PixelBltOnly;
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
  if (mode >= modes_.size()) {
    return EFI_UNSUPPORTED;
  }
  mode_.Mode = mode;
  current_ = InfoOf(mode);
  return EFI_SUCCESS;
}

}  // namespace zema
