// The five firmware images boot on the emulated platform: they load, the driver entries run and
// answer what their start-up table promises with and without the HII services installed.
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "emulator/hii/hii_platform.h"
#include "tests/common/machine_test.h"
#include "tests/common/named_case.h"

namespace {

using zema::testing::PrintTo;

struct ImageCase {
  const char* name;
  EFI_STATUS withoutHii;  // entry status when the HII services are missing
};

// The three form drivers cannot start without the HII services. The PCD service needs its
// firmware volume and databases: tests/pcd/ starts it on them.
constexpr ImageCase kDrivers[] = {
    {"vlan_config_driver", EFI_NOT_FOUND},
    {"health_manager_driver", EFI_NOT_FOUND},
    {"platform_settings_driver", EFI_NOT_FOUND},
};

std::filesystem::path ImagePath(const char* name) {
  return std::filesystem::path(ZEMA_FIRMWARE_DIR) / (std::string(name) + ".efi");
}

class ImageBootTest : public MachineTest {
 protected:
  // Loads the image and checks what its handle carries; nullptr (with a failure) when it cannot.
  EFI_HANDLE Load(const char* name) {
    const std::filesystem::path path = ImagePath(name);
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << path << " is missing: build the images (cmake --preset image && cmake --build build/image)";
      return nullptr;
    }
    EFI_HANDLE image = nullptr;
    const EFI_STATUS status = machine.LoadImageFile(path, &image);
    if (status != EFI_SUCCESS) {
      ADD_FAILURE() << name << ": LoadImage answered 0x" << std::hex << status << ": " << machine.LastLoadError();
      return nullptr;
    }
    EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&loaded)),
              EFI_SUCCESS);
    if (loaded != nullptr) {
      const zema::PeImage* mapped = machine.Images().Mapped(image);
      EXPECT_EQ(loaded->ImageBase, mapped->Base());
      EXPECT_EQ(loaded->ImageSize, mapped->Size());
      EXPECT_EQ(loaded->SystemTable, machine.SystemTable());
      EXPECT_EQ(mapped->Name(), name);
      EXPECT_NE(loaded->FilePath, nullptr);
    }
    void* devicePath = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(image, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, &devicePath), EFI_SUCCESS);
    return image;
  }

  // The real HII services: a form driver's entry registers its packages through them.
  void InstallHiiServices() { hii.emplace(machine); }

  std::optional<zema::HiiPlatform> hii;
};

class DriverImageTest : public ImageBootTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(DriverImageTest, EntrySucceedsWithHiiServices) {
  InstallHiiServices();
  EFI_HANDLE image = Load(GetParam().name);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_NE(machine.Images().Mapped(image), nullptr) << "a driver that started stays loaded";
}

TEST_P(DriverImageTest, EntryWithoutHiiServices) {
  EFI_HANDLE image = Load(GetParam().name);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(bs()->StartImage(image, nullptr, nullptr), GetParam().withoutHii);
  // A driver whose entry failed is unloaded with its handle.
  EXPECT_EQ(machine.Images().Mapped(image) == nullptr, EFI_ERROR(GetParam().withoutHii));
}

INSTANTIATE_TEST_SUITE_P(Drivers, DriverImageTest, ::testing::ValuesIn(kDrivers), zema::testing::ByName);

TEST_F(ImageBootTest, PeiModuleLoads) {
  EFI_HANDLE image = Load("s3_resume_module");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(bs()->UnloadImage(image), EFI_SUCCESS) << "an image never started unloads without asking it";
  EXPECT_FALSE(machine.Protocols().Valid(image));
}

}  // namespace
