// Helpers shared by the resume module's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/guid.h"
#include "emulator/pei_core.h"
#include "emulator/s3_scenario.h"
#include "s3_resume/s3_records.h"
#include "support/uefi/status_code.h"

namespace zema::testing {

inline StatusCodeReport Code(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) {
  return {type, value, 0, S3_RESUME_CALLER_ID};
}

inline std::vector<std::string> CodeTexts(const std::vector<StatusCodeReport>& codes) {
  std::vector<std::string> texts;
  for (const StatusCodeReport& code : codes) {
    texts.push_back(StatusCodeText(code));
  }
  return texts;
}

constexpr EFI_STATUS_CODE_TYPE kProgress = EFI_PROGRESS_CODE;
constexpr EFI_STATUS_CODE_TYPE kMajor = EFI_ERROR_CODE | EFI_ERROR_MAJOR;
constexpr EFI_STATUS_CODE_TYPE kMinor = EFI_ERROR_CODE | EFI_ERROR_MINOR;

}  // namespace zema::testing
