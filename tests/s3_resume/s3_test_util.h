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

// The platforms resume cases wake on, each a named change to the default options.
namespace wake_platforms {

inline void AsIs(ResumeOptions&) {}
inline void OnI440fx(ResumeOptions& o) { o.bridge = HostBridge::I440fx; }
inline void InTdx(ResumeOptions& o) { o.tdx = true; }
inline void InTdxWithX2Apic(ResumeOptions& o) {
  o.tdx = true;
  o.x2apic = true;
}
inline void WithX2ApicAnd1GPages(ResumeOptions& o) {
  o.x2apic = true;
  o.pages1G = true;
}
inline void WithOspmFlagsClear(ResumeOptions& o) { o.ospmFlags = 0; }
inline void WithFacsVersionOne(ResumeOptions& o) {
  o.facsVersion = 1;
  o.xWakingVector = 0x9F000;
}
inline void WithoutXWakingVector(ResumeOptions& o) { o.xWakingVector = 0; }
inline void WithoutSmram(ResumeOptions& o) { o.smramHob = false; }
inline void WithoutMmPpis(ResumeOptions& o) {
  o.mmAccess = false;
  o.mmCommunication = false;
}
inline void WithoutSavedAnchor(ResumeOptions& o) { o.saveAnchor = false; }
inline void WithoutSavedExecutor(ResumeOptions& o) { o.saveExecutorImage = false; }
inline void WithoutFacs(ResumeOptions& o) { o.facs = false; }
inline void WithFacsInBootMemory(ResumeOptions& o) { o.facsInBootMemory = true; }
inline void WithReturningWakingVector(ResumeOptions& o) { o.wakingVectorReturns = true; }

}  // namespace wake_platforms

}  // namespace zema::testing
