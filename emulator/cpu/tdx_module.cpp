// TDCALL answers of the emulated TDX module.
#include "emulator/cpu/tdx_module.h"

#include <algorithm>

#include "emulator/cpu/chipset.h"
#include "emulator/cpu/processor.h"

namespace zema {
namespace {

// Answers the guest's TDCALLs from the attached processor's state: a VMCALL request is logged in
// calls, checked against the two failure sets, then carried out through the processor's hand-offs,
// chipset, MSR values or device memory. A TDCALL that itself fails shows in the return value,
// while a refusal by the host returns 0 and shows in *requestStatus, so a caller has to check
// both.
constexpr std::uint64_t kVmCall = 0;
constexpr std::uint64_t kVpInfo = 1;
constexpr std::uint64_t kOperandInvalid = 0xC000010000000000ULL;
constexpr std::uint64_t kRequestInvalid = 0x8000000000000000ULL;

}  // namespace

TdxModule::TdxModule(Processor& cpu, std::uint8_t gpawBits) : gpaw(gpawBits), cpu_(cpu) { cpu_.tdx = this; }

TdxModule::~TdxModule() {
  // Another module attached to the same processor since then has replaced the pointer, and its
  // attachment must survive this destructor.
  if (cpu_.tdx == this) {
    cpu_.tdx = nullptr;
  }
}

UINT64 TdxModule::TdCall(UINT64 leaf, UINT64 rcx, UINT64 rdx, UINT64 r8, UINT64 results[6]) {
  calls.push_back({leaf, 0, {rcx, rdx, r8, 0}});
  // The call is already logged, so InfoCalls counts failed ones too; on this path results is left
  // unwritten.
  if (leaf != kVpInfo || failInfo) {
    return kOperandInvalid;
  }
  std::fill(results, results + 6, 0);
  results[0] = gpaw;  // GPAW in RCX bits 5:0
  results[1] = 1;     // one virtual processor
  return 0;
}

UINT64 TdxModule::VmCall(UINT64 subFunction, const UINT64 args[4], UINT64* requestStatus, UINT64* result) {
  calls.push_back({kVmCall, subFunction, {args[0], args[1], args[2], args[3]}});
  *requestStatus = 0;
  *result = 0;
  // Checked before failRequest, so a sub-function in both sets fails as a TDCALL.
  if (failTdcall.contains(subFunction)) {
    return kOperandInvalid;
  }
  if (failRequest.contains(subFunction)) {
    *requestStatus = kRequestInvalid;
    return 0;
  }
  const auto size = static_cast<std::uint8_t>(args[0]);
  switch (subFunction) {
    case 12:
      // Unless haltResumes is set this ends the run, and control does not normally come back here.
      cpu_.HandOver({HandOff::Kind::HostHalt}, haltResumes);
      break;
    case 30:
      if (cpu_.chipset == nullptr) {
        *requestStatus = kRequestInvalid;
      } else if (args[1] == 0) {
        *result = cpu_.chipset->In(static_cast<std::uint16_t>(args[2]), size);
      } else {
        cpu_.chipset->Out(static_cast<std::uint16_t>(args[2]), size, static_cast<std::uint32_t>(args[3]));
      }
      break;
    case 31:
      // The host reads the guest's MSR as the processor would answer it.
      *result = cpu_.MsrValue(static_cast<std::uint32_t>(args[0]));
      break;
    // The top guest address bit is dropped from args[2]: with gpaw 48, bit 47 is cleared. A gpaw
    // of 0 leaves the address whole, since the shift count would otherwise be -1.
    case 48: {
      // The host sees the shared alias; the device behind it is the same.
      const std::uint64_t address = gpaw == 0 ? args[2] : args[2] & ~(1ULL << (gpaw - 1));
      if (args[1] == 0) {
        *result = cpu_.MmioRead(address, size);
      } else {
        cpu_.MmioWrite(address, size, args[3]);
      }
      break;
    }
    default:
      *requestStatus = kRequestInvalid;
  }
  return 0;
}

std::size_t TdxModule::InfoCalls() const {
  return std::count_if(calls.begin(), calls.end(), [](const TdxCall& c) { return c.leaf == kVpInfo; });
}

std::size_t TdxModule::Requests(std::uint64_t subFunction) const {
  return std::count_if(calls.begin(), calls.end(),
                       [subFunction](const TdxCall& c) { return c.leaf == kVmCall && c.subFunction == subFunction; });
}

}  // namespace zema
