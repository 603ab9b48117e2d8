// Helpers shared by the resume module's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/base/guid.h"
#include "emulator/pei/pei_core.h"
#include "emulator/pei/s3_scenario.h"
#include "s3_resume/s3_records.h"
#include "support/uefi/status_code.h"
#include "tools/pcdgen/pcdgen.h"

namespace zema::testing {

// The databases pcdgen makes from the platform's own token file, with its token 5 (the page-entry
// mask) given `mask` as its value.
inline pcdgen::Databases PlatformDatabasesWithMask(std::uint64_t mask) {
  std::ifstream in(std::string(ZEMA_SOURCE_DIR) + "/platform/pcd_tokens.json");
  nlohmann::json file = nlohmann::json::parse(in);
  bool found = false;
  for (nlohmann::json& token : file.at("pei")) {
    if (token.value("number", 0) == 5) {
      token["default"] = mask;
      found = true;
    }
  }
  EXPECT_TRUE(found) << "platform/pcd_tokens.json has no PEI token 5";
  return pcdgen::Build(file);
}

// Their PEI database, as the PCD PPI serves it.
inline PeiPcdDatabase PlatformPcdWithMask(std::uint64_t mask) {
  const pcdgen::Databases built = PlatformDatabasesWithMask(mask);
  return {built.peiLive, built.peiFull};
}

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
