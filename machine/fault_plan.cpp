// The faults on request and the names they take.
#include "machine/fault_plan.h"

#include <algorithm>
#include <iterator>

#include "emulator/base/status_names.h"
#include "emulator/base/text_format.h"
#include "emulator/core/machine.h"
#include "emulator/debug/trace.h"
#include "emulator/pei/s3_scenario.h"

namespace zema {
namespace {

// The one list of steps: FailS3 checks names against it, ApplyS3 runs the matching change, and
// Text takes the description from it. The lambdas capture nothing, which lets them convert to the
// plain function pointer in S3FaultStep.
constexpr S3FaultStep kS3Steps[] = {
    {"saved-data", "the boot path kept no S3 resume anchor in the saved data",
     [](ResumeOptions& o) { o.saveAnchor = false; }},
    {"boot-script", "the boot script's executor reports an error (ScriptStatus 5)",
     [](ResumeOptions& o) { o.scriptStatus = 5; }},
    {"executor", "the boot script's executor returns instead of going on",
     [](ResumeOptions& o) { o.executorReturns = true; }},
    {"facs", "the platform has no ACPI FACS", [](ResumeOptions& o) { o.facs = false; }},
    {"waking-vector", "the operating system's waking vector returns",
     [](ResumeOptions& o) { o.wakingVectorReturns = true; }},
};

// The services of the boot and runtime tables that answer a status (Exit leaves by a jump).
constexpr std::string_view kServices[] = {
    "AllocatePages",
    "FreePages",
    "GetMemoryMap",
    "AllocatePool",
    "FreePool",
    "CreateEvent",
    "CreateEventEx",
    "SetTimer",
    "WaitForEvent",
    "SignalEvent",
    "CloseEvent",
    "CheckEvent",
    "InstallProtocolInterface",
    "ReinstallProtocolInterface",
    "UninstallProtocolInterface",
    "HandleProtocol",
    "RegisterProtocolNotify",
    "LocateHandle",
    "LocateDevicePath",
    "InstallConfigurationTable",
    "LoadImage",
    "StartImage",
    "UnloadImage",
    "ExitBootServices",
    "GetNextMonotonicCount",
    "Stall",
    "SetWatchdogTimer",
    "ConnectController",
    "DisconnectController",
    "OpenProtocol",
    "CloseProtocol",
    "OpenProtocolInformation",
    "ProtocolsPerHandle",
    "LocateHandleBuffer",
    "LocateProtocol",
    "InstallMultipleProtocolInterfaces",
    "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32",
    // runtime services
    "GetTime",
    "SetTime",
    "GetWakeupTime",
    "SetWakeupTime",
    "SetVirtualAddressMap",
    "ConvertPointer",
    "GetVariable",
    "GetNextVariableName",
    "SetVariable",
    "GetNextHighMonotonicCount",
    "UpdateCapsule",
    "QueryCapsuleCapabilities",
    "QueryVariableInfo",
};

// Joins what `name` makes of each entry with ", " for the refusal messages. An empty range gives
// an empty string.
template <typename Range, typename Name>
std::string NameList(const Range& range, Name name) {
  std::string list;
  for (const auto& entry : range) list += (list.empty() ? "" : ", ") + std::string(name(entry));
  return list;
}

}  // namespace

// The spans point into static arrays, so a caller may keep them for the whole run.
std::span<const S3FaultStep> S3FaultSteps() { return kS3Steps; }
std::span<const std::string_view> FaultableServices() { return kServices; }

// The name is not checked here: any name other than the two allocation services gets
// EFI_DEVICE_ERROR. FailService checks it beforehand.
EFI_STATUS DefaultServiceFault(std::string_view service) {
  return service == "AllocatePool" || service == "AllocatePages" ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR;
}

// One number is kept, so a second call replaces the first. Nothing fails until Arm hands it to a
// machine's pool with restartCount set.
std::string FaultPlan::FailAllocation(std::size_t nth) {
  if (nth == 0) return "the allocations are counted from 1";
  nth_ = nth;
  return {};
}

// Sizes add up, unlike the allocation number, and a size given twice is held once.
std::string FaultPlan::FailAllocationSize(std::size_t size) {
  sizes_.insert(size);
  return {};
}

// Both the service and the status are checked before the list is touched, so a refused request
// leaves the earlier plan as it was.
std::string FaultPlan::FailService(std::string_view service, std::optional<std::string_view> status) {
  if (std::find(std::begin(kServices), std::end(kServices), service) == std::end(kServices)) {
    return "no service \"" + std::string(service) +
           "\"; the services that can fail: " + NameList(kServices, [](std::string_view s) { return s; });
  }
  EFI_STATUS answer = DefaultServiceFault(service);
  if (status) {
    const std::optional<EFI_STATUS> named = StatusOfName(*status);
    // EFI_ERROR looks at the status's high bit, so EFI_SUCCESS and the warnings are refused along
    // with unknown names.
    if (!named || !EFI_ERROR(*named)) {
      return "\"" + std::string(*status) + "\" is no error status (EFI_DEVICE_ERROR, EFI_NOT_FOUND, ...)";
    }
    answer = *named;
  }
  // Drops an earlier fault of the same service, so Arm passes one status for each. Planning
  // GetVariable with EFI_NOT_FOUND and then with EFI_DEVICE_ERROR leaves only the second, at the
  // end of the list.
  std::erase_if(services_, [&](const ServiceFault& fault) { return fault.service == service; });
  services_.push_back({std::string(service), answer});
  return {};
}

// Holds one step at a time; a later valid one replaces it, and an unknown one leaves it in place.
std::string FaultPlan::FailS3(std::string_view step) {
  for (const S3FaultStep& known : kS3Steps) {
    if (known.name == step) {
      s3_ = std::string(step);
      return {};
    }
  }
  return "no resume step \"" + std::string(step) +
         "\"; the steps: " + NameList(kS3Steps, [](const S3FaultStep& s) { return s.name; });
}

// The plan does not know the platform's drivers, so the caller passes their names. The match is
// exact, as in RepairFails later.
std::string FaultPlan::FailRepair(std::string_view driver, const std::vector<std::string>& drivers) {
  if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) {
    return "no health driver \"" + std::string(driver) +
           "\"; the platform's: " + NameList(drivers, [](const std::string& d) { return "\"" + d + "\""; });
  }
  repairs_.insert(std::string(driver));
  return {};
}

// Tests each member; a new kind of fault has to be added here as well.
bool FaultPlan::Empty() const { return !nth_ && sizes_.empty() && services_.empty() && !s3_ && repairs_.empty(); }

// Can run again on the same machine. Without restartCount the planned allocation number is not set
// anew, so a count under way goes on, while the service faults are cleared and set from the plan
// each time.
void FaultPlan::Arm(Machine& machine, bool restartCount) const {
  PoolLedger& pool = machine.Pool();
  if (restartCount) {
    pool.ClearInjection();
    if (nth_) pool.FailNth(*nth_);
  }
  for (std::size_t size : sizes_) pool.FailSize(size);
  machine.ClearServiceFaults();
  for (const ServiceFault& fault : services_) machine.FailService(fault.service, fault.status);
}

// Only the name is stored, so the step is looked up again; FailS3 admits only names in the table,
// so one matches. The trace line is written as the options are changed, before the resume itself
// has run.
void FaultPlan::ApplyS3(ResumeOptions& options) const {
  if (!s3_) return;
  for (const S3FaultStep& step : kS3Steps) {
    if (step.name == *s3_) {
      step.apply(options);
      TraceHook::Note("fault fired: resume step " + *s3_ + ": " + std::string(step.what) + " (injected)");
    }
  }
}

// The order is fixed: allocation number, sizes ascending, services as planned, resume step, then
// repairs sorted by name.
std::string FaultPlan::Text() const {
  std::string text;
  if (nth_)
    text += Format("alloc %zu: allocation number %zu from the boot or the command fails (EFI_OUT_OF_RESOURCES)\n",
                   *nth_, *nth_);
  for (std::size_t size : sizes_)
    text += Format("size %zu: every allocation of %zu bytes fails (EFI_OUT_OF_RESOURCES)\n", size, size);
  for (const ServiceFault& fault : services_) {
    text += "service " + fault.service + ": its calls by the images answer " + StatusName(fault.status) + "\n";
  }
  for (const S3FaultStep& step : kS3Steps) {
    if (s3_ && step.name == *s3_) text += "s3 " + *s3_ + ": " + std::string(step.what) + "\n";
  }
  for (const std::string& driver : repairs_) text += "repair \"" + driver + "\": its repair answers EFI_DEVICE_ERROR\n";
  return text.empty() ? "no faults planned\n" : text;
}

}  // namespace zema
