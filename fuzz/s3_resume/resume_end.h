// How a resume of the fuzz targets must end: in a hand-off (a waking vector, the executor's
// real-mode routine, or the dead loop after a failure report), never after a failure report
// unless it stopped, and a wake or the switch into the executor only after its progress report.
#pragma once

#include <optional>
#include <vector>

#include "emulator/pei/s3_scenario.h"
#include "support/uefi/status_code.h"

namespace zema::fuzzing {

inline void ExpectResumeEnd(ResumeScenario& s, const std::optional<HandOff>& end) {
  if (!end) {
    __builtin_trap();
  }
  const std::vector<StatusCodeReport>& codes = s.core.StatusCodes();
  const auto lastIs = [&](EFI_STATUS_CODE_TYPE type, std::optional<EFI_STATUS_CODE_VALUE> value) {
    return !codes.empty() && codes.back().type == type && (!value || codes.back().value == *value);
  };
  switch (end->kind) {
    case HandOff::Kind::DeadLoop:
      if (!lastIs(EFI_ERROR_CODE | EFI_ERROR_MAJOR, std::nullopt)) __builtin_trap();  // stopped without saying why
      break;
    case HandOff::Kind::SwitchStack:
    case HandOff::Kind::CallIn32Bit:
    case HandOff::Kind::RealModeJump: {
      // Never after a failure was reported; a wake only after its progress report, the switch
      // into the boot-script executor (not emulated here) only after that stage's.
      for (const StatusCodeReport& code : codes) {
        if ((code.type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE && (code.type & EFI_ERROR_MAJOR) != 0) {
          __builtin_trap();
        }
      }
      const bool wake = lastIs(EFI_PROGRESS_CODE, EFI_SW_PEI_PC_OS_WAKE);
      const bool executor =
          end->kind == HandOff::Kind::SwitchStack && lastIs(EFI_PROGRESS_CODE, EFI_SW_PEI_PC_S3_BOOT_SCRIPT);
      if (!wake && !executor) __builtin_trap();
      break;
    }
    default:
      __builtin_trap();  // the module halts nowhere
  }
}

}  // namespace zema::fuzzing
