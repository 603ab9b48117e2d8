// The call trace of the default platform booted from the five real images: the platform's calls
// into the images' protocol members, the resume module's pre-memory service calls and the
// decoded arguments of the HII and firmware-volume services.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "emulator/machine.h"
#include "emulator/trace.h"
#include "machine/batch.h"
#include "machine/platform.h"

namespace {

struct PlatformTraceCase {
  const char* name;
  const char* filter;
  const char* batch;                  // run after the boot; empty: the boot only
  std::vector<const char*> present;   // each in one line, in this order
  std::vector<const char*> absent;    // in no line
};
void PrintTo(const PlatformTraceCase& c, std::ostream* out) { *out << c.name; }

const PlatformTraceCase kCases[] = {
    {"DriverModelStartsTheVlanDriver", "DriverBinding.Start", "",
     {"into vlan_config_driver    DriverBinding.Start(ControllerHandle=h", "RemainingDevicePath=NULL) -> EFI_SUCCESS ("},
     // The platform's own drivers are not traced as calls into an image.
     {"into host", "Supported("}},
    {"SupportedAnswersTraceAsStatuses", "DriverBinding.Supported", "",
     {"into vlan_config_driver    DriverBinding.Supported(ControllerHandle=h", ") -> EFI_UNSUPPORTED"},
     {"into host"}},
    {"BrowserExtractsAndCallsBack", "ExtractConfig,Callback", "setup Enter",
     {"into platform_settings_driver ConfigAccess.ExtractConfig(Request=u\"GUID=", "-> EFI_SUCCESS {Results=u\"GUID=",
      "ConfigAccess.Callback(Action=EFI_BROWSER_ACTION_FORM_OPEN, QuestionId=",
      "ConfigAccess.Callback(Action=EFI_BROWSER_ACTION_RETRIEVE, QuestionId="},
     {"into vlan_config_driver"}},
    {"CallbackOutputsAfterSuccess", "Callback", "setup Down Enter",
     {"into health_manager_driver ConfigAccess.Callback(Action=EFI_BROWSER_ACTION_FORM_OPEN, QuestionId=1, Type=",
      "-> EFI_SUCCESS {Value=0x", "ActionRequest=0}"},
     {}},
    {"ResumeModulePeiServices", "s3_resume_module", "",
     {"s3_resume_module           PeiServices.InstallPpi(PpiList=[EFI_PEI_S3_RESUME2_PPI_GUID]) -> EFI_SUCCESS"},
     {" pcd_driver "}},
    {"PackageListsByGuidAndLength", "NewPackageList", "",
     {"vlan_config_driver", "NewPackageList(PackageList={VLAN_FORMSET_GUID, ", " bytes}, DriverHandle=h",
      ") -> EFI_SUCCESS {Handle=hii"},
     {}},
    {"NewStringTextsAndLanguage", "NewString", "",
     {"platform_settings_driver", "NewString(PackageList=hii1, Language=\"en-US\", LanguageName=NULL, String=u\"",
      "-> EFI_SUCCESS {StringId="},
     {}},
    {"GetStringSizeAskedForThenText", "GetString", "setup Down Enter",
     {"GetString(Language=\"en-US\", PackageList=hii", "StringSize=0) -> EFI_BUFFER_TOO_SMALL {StringSize=",
      "-> EFI_SUCCESS {StringSize=", "String=u\""},
     {}},
    {"ReadSectionNamesTheFileAndType", "ReadSection", "",
     {"pcd_driver", "FirmwareVolume2.ReadSection(NameGuid=PCD_DRIVER_FILE_GUID, SectionType=EFI_SECTION_RAW, "
                    "SectionInstance=0) -> EFI_SUCCESS {BufferSize="},
     {}},
    {"CalleeImageSelectsItsCalls", "vlan_config_driver", "",
     {"into vlan_config_driver    DriverBinding.Supported(", "vlan_config_driver", "NewPackageList("},
     {" pcd_driver ", "PeiServices.", "into platform_settings_driver"}},
};

class PlatformTraceTest : public ::testing::TestWithParam<PlatformTraceCase> {
 protected:
  void TearDown() override { zema::Trace::Disable(); }
};

TEST_P(PlatformTraceTest, TracesTheCallsInOrder) {
  const PlatformTraceCase& c = GetParam();
  std::ostringstream trace;
  zema::Trace::Enable(c.filter, &trace);
  zema::BootedMachine machine({.firmware = ZEMA_FIRMWARE_DIR, .variables = std::nullopt});
  ASSERT_TRUE(machine.Boot());
  if (*c.batch != 0) {
    std::ostringstream out, err;
    ASSERT_EQ(zema::RunBatch(machine, c.batch, out, err), 0) << err.str();
  }
  zema::Trace::Disable();
  const std::string text = trace.str();
  std::size_t at = 0;
  for (const char* piece : c.present) {
    const std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "'" << piece << "' after offset " << at << " in:\n" << text;
    at = found + std::string(piece).size();
  }
  for (const char* piece : c.absent) EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in:\n" << text;
  EXPECT_TRUE(machine.GetMachine().Faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Platform, PlatformTraceTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
