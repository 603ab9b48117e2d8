// The allocation-failure sweep every module's tests use: a clean run of a call counts its
// allocations, then each one in turn is made to fail. Every failed attempt must answer a clean
// error (or a success the case allows), leave the platform as it found it (pool, protocols,
// package lists: whatever the case observes) and let the same call succeed right after.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "emulator/base/guid.h"
#include "emulator/base/status_names.h"
#include "emulator/core/machine.h"
#include "emulator/pei/pei_core.h"

namespace zema::testing {

// How the allocator under test counts and fails its allocations.
struct FaultSource {
  std::function<std::uint64_t()> count;      // allocations granted so far
  std::function<std::uint64_t()> refused;    // allocations refused by the injection so far
  std::function<void(std::size_t)> failNth;  // 1: the next one fails
  std::function<void()> clear;
};

inline FaultSource PoolFaults(const std::function<Machine&()>& machine) {
  return {[machine] { return machine().Pool().Allocations(); }, [machine] { return machine().Pool().Refusals(); },
          [machine](std::size_t n) { machine().Pool().FailNth(n); }, [machine] { machine().Pool().ClearInjection(); }};
}

inline FaultSource PeiFaults(const std::function<PeiCore&()>& core) {
  return {[core] { return static_cast<std::uint64_t>(core().Allocations()); },
          [core] { return static_cast<std::uint64_t>(core().Refusals()); },
          [core](std::size_t n) { core().FailAllocation(n); }, [core] { core().FailAllocation(0); }};
}

// What a failed attempt must leave as it was: the live pool count, the faults recorded, and
// every handle with its protocols (handles in creation order, protocols by GUID).
inline std::string MachineState(Machine& machine) {
  std::string text = "live buffers " + std::to_string(machine.Pool().LiveCount()) + "\n";
  machine.Pool().CheckGuards();
  text += machine.Pool().FaultReport();
  for (const std::string& fault : machine.Faults()) {
    text += "fault: " + fault + "\n";
  }
  for (EFI_HANDLE handle : machine.Protocols().Handles()) {
    EFI_GUID** guids = nullptr;
    UINTN count = 0;
    if (machine.Protocols().ProtocolsPerHandle(handle, &guids, &count, nullptr) != EFI_SUCCESS) {
      text += "handle without protocols\n";
      continue;
    }
    std::vector<std::string> names;
    for (UINTN i = 0; i < count; i++) {
      names.push_back(GuidText(*guids[i]));
    }
    machine.Pool().Free(guids, nullptr);
    std::sort(names.begin(), names.end());
    text += "handle:";
    for (const std::string& name : names) {
      text += " " + name;
    }
    text += "\n";
  }
  return text;
}

struct SweepCall {
  std::string name;
  FaultSource faults;
  std::function<void()> arrange;         // before each attempt, outside the fault (may be empty)
  std::function<EFI_STATUS()> act;       // the call swept
  std::function<std::string()> observe;  // the state a failed attempt must not change
  std::function<void()> undo;            // after a success: back to the state arrange left (may be empty)
  // After every attempt, with whether an allocation was failed: e.g. what a degraded success keeps.
  std::function<void(EFI_STATUS, bool)> verify;
  std::vector<EFI_STATUS> failures{EFI_OUT_OF_RESOURCES};
  // Before the call is made again without the fault, when a degraded success took away what the
  // call works on (e.g. a form line): arrange it again.
  bool rearrangeForRetry = false;
  bool degradedSuccess = false;  // a failed allocation may still end in EFI_SUCCESS
};

namespace detail {

// One attempt; answers whether it succeeded, with its status and the allocations the call made.
// fail: the allocation to fail (0: none), set once the state is observed (observing may allocate).
inline bool Attempt(const SweepCall& call, const std::string& when, std::size_t fail, EFI_STATUS* status,
                    std::uint64_t* made) {
  const std::string before = call.observe();
  if (fail != 0) {
    call.faults.failNth(fail);
  }
  const std::uint64_t first = call.faults.count();
  const std::uint64_t refusedBefore = call.faults.refused();
  *status = call.act();
  *made = call.faults.count() - first;
  const std::uint64_t refused = call.faults.refused() - refusedBefore;
  call.faults.clear();
  // Otherwise the attempt took another path than the clean run and tested no failure at all.
  EXPECT_EQ(refused, fail != 0 ? 1u : 0u) << when << ": allocations refused";
  if (call.verify) {
    call.verify(*status, fail != 0);
  }
  if (*status == EFI_SUCCESS) {
    if (call.undo) {
      call.undo();
      EXPECT_EQ(call.observe(), before) << when << ": the state after success and undo";
    }
    return true;
  }
  EXPECT_EQ(call.observe(), before) << when << ": the state after the failed call (" << StatusName(*status) << ")";
  return false;
}

}  // namespace detail

// Runs the sweep; answers the number of allocations swept (0 when the clean run failed).
inline std::size_t Sweep(const SweepCall& call) {
  SCOPED_TRACE(call.name);
  if (call.arrange) {
    call.arrange();
  }
  EFI_STATUS status = EFI_SUCCESS;
  std::uint64_t total = 0;
  if (!detail::Attempt(call, "clean run", 0, &status, &total)) {
    ADD_FAILURE() << "the clean run answered " << StatusName(status);
    return 0;
  }
  for (std::size_t n = 1; n <= total; n++) {
    const std::string when = "allocation " + std::to_string(n) + " of " + std::to_string(total) + " failed";
    SCOPED_TRACE(when);
    if (call.arrange) {
      call.arrange();
    }
    std::uint64_t made = 0;
    if (detail::Attempt(call, when, n, &status, &made)) {
      EXPECT_TRUE(call.degradedSuccess) << when << " yet the call answered EFI_SUCCESS";
    } else {
      EXPECT_NE(std::find(call.failures.begin(), call.failures.end(), status), call.failures.end())
          << when << ": answered " << StatusName(status);
    }
    // Without the fault the same call works again.
    const std::string retry = when + ", then the call again";
    if (call.rearrangeForRetry && call.arrange) {
      call.arrange();
    }
    std::uint64_t again = 0;
    EXPECT_TRUE(detail::Attempt(call, retry, 0, &status, &again)) << retry << " answered " << StatusName(status);
    if (::testing::Test::HasFatalFailure()) {
      break;
    }
  }
  std::printf("sweep %s: %llu allocations\n", call.name.c_str(), static_cast<unsigned long long>(total));
  return static_cast<std::size_t>(total);
}

}  // namespace zema::testing
