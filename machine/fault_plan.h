// Faults a person asks for, to walk the images' error paths without a test program: the Nth
// allocation or every one of a size refused, a boot or runtime service answering an error, the S3
// resume broken at a named step, a health driver whose repair fails. The plan outlives the
// platform: it is armed on every machine the runner builds, reboots included.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/uefi/base.h"

namespace zema {

class Machine;
struct ResumeOptions;

// A step of the resume the plan can break, in the order the resume reaches them.
struct S3FaultStep {
  std::string_view name;
  std::string_view what;  // what the platform does wrong there
  void (*apply)(ResumeOptions& options);
};
std::span<const S3FaultStep> S3FaultSteps();

// The boot and runtime services whose calls can be made to fail (those answering a status).
std::span<const std::string_view> FaultableServices();
// What a failed service answers unless told: EFI_OUT_OF_RESOURCES for the allocations,
// EFI_DEVICE_ERROR for the rest.
EFI_STATUS DefaultServiceFault(std::string_view service);

struct ServiceFault {
  std::string service;
  EFI_STATUS status;
};

class FaultPlan {
 public:
  // Each answers empty, or why the fault was refused (an unknown name: with the names there are).
  std::string FailAllocation(std::size_t nth);
  std::string FailAllocationSize(std::size_t size);
  // `status`: a status name ("EFI_NOT_FOUND"); none: DefaultServiceFault.
  std::string FailService(std::string_view service, std::optional<std::string_view> status = std::nullopt);
  std::string FailS3(std::string_view step);
  // `drivers`: the names of the platform's health drivers.
  std::string FailRepair(std::string_view driver, const std::vector<std::string>& drivers);
  void Clear() { *this = FaultPlan(); }
  bool Empty() const;

  // The pool's and the services' faults on a machine (its earlier ones replaced). The allocation
  // count starts again only with `restartCount` (a boot, or the command that planned it).
  void Arm(Machine& machine, bool restartCount) const;
  // The resume options with the step's fault, noted in the trace; unchanged when none is planned.
  void ApplyS3(ResumeOptions& options) const;
  bool RepairFails(std::string_view driver) const { return repairs_.contains(std::string(driver)); }

  // One line per planned fault, as the `fault` command lists them; "no faults planned" for none.
  std::string Text() const;

 private:
  std::optional<std::size_t> nth_;
  std::set<std::size_t> sizes_;
  std::vector<ServiceFault> services_;
  std::optional<std::string> s3_;
  std::set<std::string> repairs_;
};

}  // namespace zema
