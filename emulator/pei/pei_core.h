// The emulated PEI core: a services table reached as the PEI core leaves it (the pointer in the
// 8 bytes below the IDT base), the PPI database with notifications, the HOB list, a pool with
// fault injection, and the status codes reported, in order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/cpu/processor.h"
#include "support/uefi/pei.h"

namespace zema {

struct StatusCodeReport {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  std::uint32_t instance;
  EFI_GUID callerId;
  bool operator==(const StatusCodeReport& other) const;
};
std::string StatusCodeText(const StatusCodeReport& report);

class PeiCore {
 public:
  // Places the IDT with the services pointer below it into the processor's IDTR.
  explicit PeiCore(Processor& cpu);
  ~PeiCore();
  PeiCore(const PeiCore&) = delete;
  PeiCore& operator=(const PeiCore&) = delete;

  PEI_SERVICES_POINTER Services() { return &anchor_.table; }
  EFI_PEI_SERVICES& Table() { return table_; }

  // The C++ side of the services; the table's shims call these.
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list);
  EFI_STATUS LocatePpi(const EFI_GUID& guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list);
  EFI_STATUS GetHobList(VOID** list);
  EFI_STATUS GetBootMode(EFI_BOOT_MODE* mode);
  EFI_STATUS AllocatePool(UINTN size, VOID** buffer);
  EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                              const EFI_GUID* callerId);

  // The HOB list GetHobList answers (8-byte units, as HobBuilder::Build makes it); none by default.
  void SetHobList(std::vector<std::uint64_t> list) { hobs_ = std::move(list); }
  // The next nth allocation (1 = the next) answers EFI_OUT_OF_RESOURCES.
  void FailAllocation(std::size_t nth) { failAllocation_ = nth; }
  // What GetBootMode answers: a normal boot unless the platform woke from S3.
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  // What ReportStatusCode answers (EFI_NOT_AVAILABLE_YET: no listener yet).
  EFI_STATUS statusCodeResult = EFI_SUCCESS;

  const std::vector<StatusCodeReport>& StatusCodes() const { return statusCodes_; }
  // Every descriptor installed, in order.
  const std::vector<const EFI_PEI_PPI_DESCRIPTOR*>& Installed() const { return ppis_; }
  std::vector<std::string> InstalledGuids() const;
  std::size_t Allocations() const { return pool_.size(); }
  // Allocations refused by an injected failure so far.
  std::size_t Refusals() const { return refusals_; }

 private:
  struct Anchor {
    const EFI_PEI_SERVICES* table;  // first: the PEI services pointer points here
    PeiCore* core;
  };
  void Notify(const EFI_PEI_NOTIFY_DESCRIPTOR& notify, const EFI_PEI_PPI_DESCRIPTOR& ppi);

  Processor& cpu_;
  EFI_PEI_SERVICES table_{};
  Anchor anchor_{};
  IA32_DESCRIPTOR previousIdtr_{};
  std::vector<std::uint8_t> idt_;
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> ppis_;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> notifies_;
  std::vector<std::uint64_t> hobs_;
  std::vector<std::unique_ptr<std::uint8_t[]>> pool_;
  std::size_t failAllocation_ = 0;
  std::size_t refusals_ = 0;
  std::vector<StatusCodeReport> statusCodes_;

  friend PeiCore& CoreOf(PEI_SERVICES_POINTER services);
};

// The core whose services pointer this is.
PeiCore& CoreOf(PEI_SERVICES_POINTER services);

}  // namespace zema
