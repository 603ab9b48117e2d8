// A shipped image (build/firmware/NAME.efi, the bytes an integrator takes) mapped once per fuzz
// run, with coverage from its own code (emulator/debug/image_coverage.h) in libFuzzer's extra
// counters. Each input may start it afresh on a machine of its own: its writable sections are
// put back as the loader left them, so the entry finds the globals it finds on a first start.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/debug/image_coverage.h"
#include "emulator/loader/image_snapshot.h"
#include "emulator/loader/pe_loader.h"
#include "emulator/loader/symbolizer.h"
#include "fuzz/common/default_platform.h"
#include "support/uefi/uefi.h"

namespace zema::fuzzing {

// The extra counters of this process (fuzz/shipped/image_counters.cpp).
std::span<std::uint8_t> ImageCounters();
// Prints the sites the run reached at exit (with -print_final_stats=1 beside libFuzzer's).
void ReportImageCoverageAtExit(const ImageCoverage& coverage);

class ShippedImage {
 public:
  // NAME.efi of the firmware folder, its debug copy beside it in debug/; the run ends with a
  // message when either is missing or the coverage cannot be armed.
  explicit ShippedImage(const char* name) {
    const std::filesystem::path folder = FirmwareFolder();
    SetDebugFolders({folder / "debug"});
    InstallImageFaultReporter();
    auto loaded = PeImage::LoadFile(folder / (std::string(name) + ".efi"));
    std::string error = loaded.Message();
    if (loaded) image_ = *std::move(loaded);
    if (image_ != nullptr) coverage_ = ImageCoverage::Arm(*image_, ImageCounters(), &error);
    if (coverage_ == nullptr) {
      std::fprintf(stderr, "%s (./zema build image makes the images and their debug copies)\n", error.c_str());
      std::exit(1);
    }
    fresh_ = std::make_unique<WritableSnapshot>(*image_);
    ReportImageCoverageAtExit(*coverage_);
  }

  // After an input: a line each time another 100 sites were reached, with the run's seconds so
  // far, so that the log shows the image's own coverage grow beside libFuzzer's figures.
  void NoteProgress() {
    if (coverage_->Seen() < noted_ + 100) return;
    noted_ = coverage_->Seen();
    const std::chrono::duration<double> run = std::chrono::steady_clock::now() - started_;
    std::fprintf(stderr, "image coverage: %zu of %zu sites after %.1f s\n", noted_, coverage_->Sites(), run.count());
  }

  const PeImage& Image() const { return *image_; }
  const ImageCoverage& Coverage() const { return *coverage_; }

  // Runs the entry on `machine` as a new start: the writable sections as mapped, a loaded image
  // protocol of its own on a new handle (the device `device`); a fault ends the input.
  EFI_STATUS Start(Machine& machine, EFI_HANDLE device = nullptr) {
    fresh_->Restore();
    loaded_ = {};
    loaded_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_.SystemTable = machine.SystemTable();
    loaded_.DeviceHandle = device;
    loaded_.ImageBase = image_->Base();
    loaded_.ImageSize = image_->Size();
    loaded_.ImageCodeType = EfiBootServicesCode;
    loaded_.ImageDataType = EfiBootServicesData;
    handle_ = nullptr;
    machine.Protocols().Install(&handle_, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_);
    using Entry = EFI_STATUS(EFIAPI*)(EFI_HANDLE, EFI_SYSTEM_TABLE*);
    const auto entry = reinterpret_cast<Entry>(image_->EntryPoint());
    EFI_STATUS status = EFI_NOT_STARTED;
    Run(machine, [&] { status = entry(handle_, machine.SystemTable()); });
    return status;
  }
  EFI_HANDLE Handle() const { return handle_; }
  EFI_LOADED_IMAGE_PROTOCOL& Loaded() { return loaded_; }

  // Runs a call into the image: a fault in it is a finding (reported with its routine and
  // line); true when a reset ended the call.
  static bool Run(Machine& machine, const std::function<void()>& body) {
    const GuardEnd end = machine.RunContained(body);
    if (end == GuardEnd::Faulted) {
      std::fprintf(stderr, "%s\n", machine.LastImageFault().c_str());
      std::abort();
    }
    return end == GuardEnd::Reset;
  }

 private:
  std::unique_ptr<PeImage> image_;
  std::unique_ptr<ImageCoverage> coverage_;
  std::unique_ptr<WritableSnapshot> fresh_;
  EFI_LOADED_IMAGE_PROTOCOL loaded_{};
  EFI_HANDLE handle_ = nullptr;
  std::size_t noted_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace zema::fuzzing
