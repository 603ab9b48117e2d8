// The platform settings driver through its real image: a machine with the HII platform, the
// PCD service started on the default platform's databases, emulated graphics outputs, and
// helpers that read the registered form and call the driver's configuration-access protocol.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/fault_landing.h"
#include "emulator/core/machine.h"
#include "emulator/devices/firmware_volume.h"
#include "emulator/devices/graphics_output.h"
#include "emulator/devices/pcd_platform.h"
#include "emulator/hii/hii_platform.h"
#include "emulator/loader/pe_loader.h"
#include "support/uefi/pcd.h"
#include "tests/platform_settings/platform_settings_constants.h"

namespace zema::testing {

inline const std::filesystem::path kFirmware = ZEMA_FIRMWARE_DIR;
inline constexpr const EFI_GUID& kFormSetGuid = kPlatformFormSetGuid;
inline constexpr const EFI_GUID& kPackageListGuid = kPlatformPackageListGuid;
inline constexpr const auto& kVariableName = kPlatformVariableName;
// The header of the store "MainFormState" on the driver's image handle.
inline constexpr char16_t kStoreHeader[] =
    u"GUID=1cc53572800cab4c87ac3b084a6304b1&NAME=004d00610069006e0046006f0072006d00530074006100740065"
    u"&PATH=01041400dfc5dcd907405e4390988970935504b27fff0400";

// One opcode of a forms package: where it starts (from the package header) and its bytes.
struct Opcode {
  std::size_t offset;
  std::uint8_t op;
  std::uint8_t length;
  bool scope;
  const std::uint8_t* bytes;
};

inline std::vector<Opcode> OpcodesOf(const Bytes& forms) {
  std::vector<Opcode> ops;
  for (std::size_t at = 4; forms.size() - at >= 2;) {
    const std::uint8_t length = forms[at + 1] & 0x7F;
    if (length < 2 || length > forms.size() - at) {
      ADD_FAILURE() << "opcode at " << at << " has length " << int{length};
      break;
    }
    ops.push_back({at, forms[at], length, (forms[at + 1] & 0x80) != 0, forms.data() + at});
    at += length;
  }
  return ops;
}

inline std::uint32_t Read32(const std::uint8_t* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
inline std::uint16_t Read16(const std::uint8_t* bytes) {
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// The 36-byte store image.
struct FormState {
  std::u16string text;
  std::uint32_t index = 0;
  Bytes raw;
};

class PlatformSettingsTest : public ::testing::Test {
 protected:
  // A fault inside an image names the image and the offset.
  static void SetUpTestSuite() { InstallImageFaultReporter(); }

  void TearDown() override {
    if (machine) {
      machine->Pool().CheckGuards();
      EXPECT_TRUE(machine->Pool().Faults().empty()) << machine->Pool().FaultReport();
      std::string faults;
      for (const std::string& fault : machine->Faults()) {
        faults += fault + "\n";
      }
      EXPECT_TRUE(machine->Faults().empty()) << faults;
    }
  }

  // A fresh machine; the variables of the last one kept when it had a file.
  void Boot(std::optional<std::filesystem::path> variables = std::nullopt) {
    Shutdown();
    MachineOptions options;
    options.variableFile = std::move(variables);
    machine.emplace(options);
    hii.emplace(*machine);
    volume.emplace(*machine);
  }

  // Ends the emulated boot: the outputs and platform parts go before the machine.
  void Shutdown() {
    outputs.clear();
    volume.reset();
    hii.reset();
    machine.reset();
    image = nullptr;
    pcd = nullptr;
    access = nullptr;
  }

  void StartPcd() {
    const Result<PcdPlatform> platform = PcdPlatform::Load(kFirmware / "pcd");
    ASSERT_TRUE(platform) << platform.Message();
    HobBuilder hobs;
    platform->AddHobs(hobs);
    machine->InstallHobList(hobs);
    platform->AddSection(*volume);
    EFI_HANDLE pcdImage = nullptr;
    ASSERT_EQ(volume->LoadImage(kFirmware / "pcd_driver.efi", &pcdImage), EFI_SUCCESS) << machine->LastLoadError();
    ASSERT_EQ(machine->Images().Start(pcdImage, nullptr, nullptr), EFI_SUCCESS);
    const auto handles = machine->Protocols().HandlesWith(PCD_SERVICE_PROTOCOL_GUID);
    ASSERT_EQ(handles.size(), 1u);
    pcd = static_cast<PCD_SERVICE_PROTOCOL*>(machine->Protocols().InterfaceOf(handles[0], PCD_SERVICE_PROTOCOL_GUID));
  }

  EFI_STATUS StartDriver() {
    EFI_STATUS status = machine->LoadImageFile(kFirmware / "platform_settings_driver.efi", &image);
    if (status != EFI_SUCCESS) {
      ADD_FAILURE() << machine->LastLoadError();
      return status;
    }
    status = machine->Images().Start(image, nullptr, nullptr);
    access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(
        machine->Protocols().InterfaceOf(image, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
    return status;
  }

  // A machine with the PCD service and the driver started.
  void BootAndStart() {
    if (!machine) {
      Boot();
    }
    StartPcd();
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    ASSERT_NE(access, nullptr);
  }

  GraphicsOutput& AddOutput(std::vector<GraphicsMode> modes) {
    outputs.push_back(std::make_unique<GraphicsOutput>(*machine, std::move(modes)));
    return *outputs.back();
  }
  GraphicsOutput& InstallOutput(std::vector<GraphicsMode> modes) {
    GraphicsOutput& output = AddOutput(std::move(modes));
    EXPECT_EQ(output.Install(), EFI_SUCCESS);
    return output;
  }

  void StoreVariable(const Bytes& data) {
    ASSERT_EQ(machine->Variables().SetVariable(kVariableName, &kFormSetGuid, 7, data.size(), data.data()), EFI_SUCCESS);
  }
  std::optional<Bytes> StoredVariable(UINT32* attributes = nullptr) {
    const VariableStore::Variable* variable = machine->Variables().Find(kVariableName, kFormSetGuid);
    if (variable == nullptr) {
      return std::nullopt;
    }
    if (attributes != nullptr) {
      *attributes = variable->attributes;
    }
    return variable->data;
  }

  // The driver's registered package list, or null.
  HiiPackageList* Packages() {
    for (EFI_HII_HANDLE handle : hii->Database().Handles()) {
      HiiPackageList* list = hii->Database().Find(handle);
      if (list != nullptr && std::memcmp(&list->guid, &kPackageListGuid, sizeof(EFI_GUID)) == 0) {
        return list;
      }
    }
    return nullptr;
  }
  EFI_HII_HANDLE PackageHandle() {
    for (EFI_HII_HANDLE handle : hii->Database().Handles()) {
      if (hii->Database().Find(handle) == Packages()) {
        return handle;
      }
    }
    return nullptr;
  }
  Bytes Package(std::uint8_t type) {
    HiiPackageList* list = Packages();
    if (list != nullptr) {
      for (const Bytes& package : list->packages) {
        if (PackageType(package) == type) {
          return package;
        }
      }
    }
    ADD_FAILURE() << "no package of type " << int{type};
    return {};
  }

  std::u16string Text(EFI_STRING_ID id) {
    CHAR16 buffer[512] = {};
    UINTN size = sizeof buffer;
    if (hii->Strings().GetString("en-US", PackageHandle(), id, buffer, &size) != EFI_SUCCESS) {
      return u"(none)";
    }
    return buffer;
  }

  // The options of question 2 as (text, value), in form order; none when the question is absent.
  std::vector<std::pair<std::u16string, std::uint32_t>> Options() {
    std::vector<std::pair<std::u16string, std::uint32_t>> options;
    const Bytes forms = Package(EFI_HII_PACKAGE_FORMS);
    for (const Opcode& op : OpcodesOf(forms)) {
      if (op.op == EFI_IFR_ONE_OF_OPTION_OP) {
        EXPECT_EQ(op.length, 10);
        EXPECT_EQ(op.bytes[4], 0) << "no option is a default";
        EXPECT_EQ(op.bytes[5], EFI_IFR_TYPE_NUM_SIZE_32);
        options.emplace_back(Text(Read16(op.bytes + 2)), Read32(op.bytes + 6));
      }
    }
    return options;
  }

  // ExtractConfig of the whole store, decoded through the router.
  FormState ExtractState() {
    FormState state;
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    EXPECT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_SUCCESS);
    EXPECT_EQ(progress, nullptr);
    if (results == nullptr) {
      return state;
    }
    state.raw.assign(36, 0xEE);
    UINTN size = state.raw.size();
    EFI_STRING routerProgress = nullptr;
    EFI_HII_CONFIG_ROUTING_PROTOCOL* router = hii->Routing().Protocol();
    EXPECT_EQ(router->ConfigToBlock(router, results, state.raw.data(), &size, &routerProgress), EFI_SUCCESS);
    machine->BootServices()->FreePool(results);
    for (std::size_t i = 0; i < 16 && (state.raw[2 * i] | state.raw[2 * i + 1]) != 0; i++) {
      state.text.push_back(static_cast<char16_t>(Read16(state.raw.data() + 2 * i)));
    }
    state.index = Read32(state.raw.data() + 32);
    return state;
  }

  // RouteConfig of a configuration that sets NextResolutionIndex.
  EFI_STATUS RouteIndex(std::uint32_t index, EFI_STRING* progress, std::u16string* configuration) {
    char value[16];
    std::snprintf(value, sizeof value, "%08x", index);
    *configuration = std::u16string(kStoreHeader) + u"&OFFSET=20&WIDTH=4&VALUE=";
    for (const char* c = value; *c != 0; c++) {
      configuration->push_back(static_cast<char16_t>(*c));
    }
    return access->RouteConfig(access, configuration->c_str(), progress);
  }

  std::optional<Machine> machine;
  std::optional<HiiPlatform> hii;
  std::optional<FirmwareVolume> volume;
  std::vector<std::unique_ptr<GraphicsOutput>> outputs;
  EFI_HANDLE image = nullptr;
  PCD_SERVICE_PROTOCOL* pcd = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
};

}  // namespace zema::testing
