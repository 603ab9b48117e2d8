// A graphics output whose QueryMode succeeds without usable mode information (none at all, or
// shorter than the two resolutions): platform_settings_driver.efi must treat it as a failed query,
// keep no list, and still take the next output.
#include <gmock/gmock.h>

#include "tests/common/named_case.h"
#include "tests/platform_settings/platform_settings_fixture.h"

namespace zema::testing {
namespace {

using zema::testing::PrintTo;

using ModeTexts = std::vector<std::pair<std::u16string, std::uint32_t>>;

struct LyingOutput {
  EFI_GRAPHICS_OUTPUT_PROTOCOL api{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  EFI_BOOT_SERVICES* bs = nullptr;
  UINTN sizeOfInfo = 0;
  bool nullInfo = false;
  EFI_HANDLE handle = nullptr;
  std::vector<void*> handedOut;  // the information buffers QueryMode gave the driver
};

EFI_STATUS EFIAPI LyingQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32, UINTN* SizeOfInfo,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info) {
  auto* output = reinterpret_cast<LyingOutput*>(This);
  *SizeOfInfo = output->sizeOfInfo;
  *Info = nullptr;
  if (output->nullInfo) return EFI_SUCCESS;
  void* buffer = nullptr;
  if (output->bs->AllocatePool(EfiBootServicesData, sizeof(**Info), &buffer) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  *static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(buffer) = {.HorizontalResolution = 640,
                                                                 .VerticalResolution = 480};
  *Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(buffer);
  output->handedOut.push_back(buffer);
  return EFI_SUCCESS;
}

struct InfoCase {
  const char* name;
  UINTN sizeOfInfo;
  bool nullInfo;
};

class UnusableModeInfo : public PlatformSettingsTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(UnusableModeInfo, IsAFailedQueryAndTheNextOutputIsTaken) {
  BootAndStart();
  LyingOutput lying;
  lying.api.QueryMode = LyingQueryMode;
  lying.api.Mode = &lying.mode;
  lying.mode.MaxMode = 2;
  lying.bs = machine->BootServices();
  lying.sizeOfInfo = GetParam().sizeOfInfo;
  lying.nullInfo = GetParam().nullInfo;
  ASSERT_EQ(machine->Protocols().Install(&lying.handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &lying.api), EFI_SUCCESS);
  EXPECT_TRUE(Options().empty());
  // The information handed out for the refused mode was freed with the refusal. (This output
  // allocates it from the host, so the leak report would not name the driver.)
  EXPECT_EQ(lying.handedOut.size(), GetParam().nullInfo ? 0u : 1u);
  for (void* buffer : lying.handedOut) EXPECT_EQ(machine->Pool().Find(buffer), nullptr) << "still held: " << buffer;
  InstallOutput({{800, 600}});
  EXPECT_EQ(Options(), (ModeTexts{{u"800x600", 0}}));
  EXPECT_EQ(machine->Protocols().Uninstall(lying.handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &lying.api), EFI_SUCCESS);
  EXPECT_EQ(machine->Images().Unload(image), EFI_SUCCESS);
  // Nothing else of the driver's stays (the PCD service keeps its own blocks).
  EXPECT_THAT(machine->Pool().LeakReport(), ::testing::Not(::testing::HasSubstr("platform_settings_driver")));
  image = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Answers, UnusableModeInfo,
                         ::testing::Values(InfoCase{"NoInformation", sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION),
                                                    true},
                                           InfoCase{"NothingStated", 0, false}, InfoCase{"OnlyHorizontal", 8, false},
                                           InfoCase{"OneByteShort", 11, false}),
                         ByName);

}  // namespace
}  // namespace zema::testing
