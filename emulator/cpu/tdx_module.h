// The emulated TDX module: TDG.VP.INFO and the TDG.VP.VMCALL requests the resume module makes
// (I/O, MMIO, RDMSR, halt), each able to fail on request.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "support/uefi/base.h"

namespace zema {

class Processor;

struct TdxCall {
  std::uint64_t leaf;
  std::uint64_t subFunction;  // VMCALL only
  std::array<std::uint64_t, 4> args;
  bool operator==(const TdxCall&) const = default;
};

class TdxModule {
 public:
  // Attaches itself to the processor, whose chipset, MSRs and APIC answer the requests.
  TdxModule(Processor& cpu, std::uint8_t gpaw);
  ~TdxModule();
  TdxModule(const TdxModule&) = delete;
  TdxModule& operator=(const TdxModule&) = delete;

  // Register values as the seam passes them (UINT64, the module's type).
  UINT64 TdCall(UINT64 leaf, UINT64 rcx, UINT64 rdx, UINT64 r8, UINT64 results[6]);
  UINT64 VmCall(UINT64 subFunction, const UINT64 args[4], UINT64* requestStatus, UINT64* result);

  std::uint8_t gpaw;
  bool failInfo = false;  // TDG.VP.INFO answers an error
  // A halt request parks the processor for good (the run ends with a HostHalt hand-off) unless set.
  bool haltResumes = false;
  std::set<std::uint64_t> failTdcall;   // sub-functions whose TDCALL itself fails
  std::set<std::uint64_t> failRequest;  // sub-functions the host refuses (R10 nonzero)
  std::vector<TdxCall> calls;

  // Count of calls of one leaf (TDG.VP.INFO is leaf 1) or VMCALL sub-function.
  std::size_t InfoCalls() const;
  std::size_t Requests(std::uint64_t subFunction) const;

 private:
  Processor& cpu_;
};

}  // namespace zema
