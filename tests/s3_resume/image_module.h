// The shared cases' module in the image test program: the shipped s3_resume_module.efi, loaded
// afresh for each test, on a pre-memory boot whose instruction trap is armed on it. Its routines
// are found by name in the symbols of its debug copy (the same code, linked from the same objects).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "emulator/loader/pe_loader.h"
#include "emulator/pei/sleep_resume.h"
#include "tests/s3_resume/resume_module.h"

namespace zema::testing {

class ImageResumeModule final : public ResumeModule {
 public:
  // Throws std::runtime_error when the image cannot be loaded or armed.
  explicit ImageResumeModule(const ResumeOptions& options);

  ResumeScenario& Platform() override { return boot_->platform; }
  EFI_STATUS RunEntry() override { return boot_->RunEntry(); }
  std::optional<HandOff> Resume() override { return boot_->platform.Resume(); }
  std::uint64_t Routine(std::string_view name) override;
  // The image's routines all follow the image's (the UEFI) calling convention.
  EFI_STATUS ReportStatus(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) override {
    using REPORT = EFI_STATUS(EFIAPI*)(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE);
    return reinterpret_cast<REPORT>(Routine("ReportResumeStatus"))(type, value);
  }
  std::uint64_t HandOffStack(std::uint64_t newStack) const override { return newStack - 32 - 8; }
  bool RunsIts32BitStub() const override { return true; }
  std::vector<std::string> ClosedSmramAccesses() const override { return boot_->ClosedSmramAccesses(); }

  // Makes this instance of the image a faulty one: the bytes `from` (their occurrence number
  // `skip`, counted from 0) at or after the routine or constant `name` become `to`, of the same
  // length. Throws when they are not within 512 bytes of it.
  void Patch(std::string_view name, std::span<const std::uint8_t> from, std::span<const std::uint8_t> to,
             std::size_t skip = 0);

 private:
  std::unique_ptr<PeImage> image_;
  std::unique_ptr<PeiImageBoot> boot_;
};

}  // namespace zema::testing
