// The fixture of the tests through the real health_manager_driver.efi: the image started on
// the emulated HII platform, its configuration access, and the lines of its two forms as the
// HII database holds them.
#pragma once

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emulator/base/guid.h"
#include "emulator/devices/driver_health_driver.h"
#include "emulator/hii/hii_platform.h"
#include "health/health_packages.h"
#include "tests/common/machine_test.h"

namespace {

struct Line {
  std::uint8_t opcode;
  std::u16string prompt;
  std::u16string help;
  EFI_QUESTION_ID question;
  zema::Bytes bytes;  // the opcode as stored
};

class HealthImageTest : public MachineTest {
 protected:
  // Runs before the manager's image starts: what the platform holds already.
  virtual void BeforeManagerStarts() {}

  void SetUp() override {
    BeforeManagerStarts();
    const auto path = std::filesystem::path(ZEMA_FIRMWARE_DIR) / "health_manager_driver.efi";
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(machine.LoadImageFile(path, &image), EFI_SUCCESS) << machine.LastLoadError();
    ASSERT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    for (EFI_HII_HANDLE handle : hii.Database().Handles()) {
      if (zema::SameGuid(hii.Database().Find(handle)->guid, HEALTH_PACKAGE_LIST_GUID)) {
        list = handle;
      }
    }
    ASSERT_NE(list, nullptr);
    EFI_HANDLE driver = nullptr;
    ASSERT_EQ(hii.Database().GetPackageListHandle(list, &driver), EFI_SUCCESS);
    ASSERT_EQ(bs()->HandleProtocol(driver, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, reinterpret_cast<void**>(&access)),
              EFI_SUCCESS);
  }
  void TearDown() override {
    drivers.clear();
    MachineTest::TearDown();
  }

  EFI_STATUS Call(EFI_BROWSER_ACTION action, EFI_QUESTION_ID question) {
    EFI_IFR_TYPE_VALUE value{};
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    return access->Callback(access, action, question, EFI_IFR_TYPE_ACTION, &value, &request);
  }

  std::u16string Text(const char* language, EFI_STRING_ID id) {
    std::vector<CHAR16> text(1024);
    UINTN size = text.size() * sizeof(CHAR16);
    if (hii.Strings().GetString(language, list, id, text.data(), &size) != EFI_SUCCESS) {
      return u"<none>";
    }
    return std::u16string(text.data());
  }

  // The opcodes between the list labels of a formset's form.
  std::vector<Line> Lines(const EFI_GUID& formSet, const char* language = "en-US") {
    std::vector<Line> lines;
    for (const zema::Bytes& package : hii.Database().Find(list)->packages) {
      EFI_GUID guid{};
      if (zema::PackageType(package) != EFI_HII_PACKAGE_FORMS || package.size() < 6 + sizeof(guid)) {
        continue;
      }
      std::memcpy(&guid, &package[6], sizeof(guid));
      if (!zema::SameGuid(guid, formSet)) {
        continue;
      }
      bool inside = false;
      for (std::size_t at = 4; at + 2 <= package.size() && (package[at + 1] & 0x7F) >= 2;
           at += package[at + 1] & 0x7F) {
        const std::uint8_t op = package[at];
        if (op == EFI_IFR_GUID_OP) {
          std::uint16_t label = 0;
          std::memcpy(&label, &package[at + 19], 2);
          inside = label == HEALTH_LIST_START_LABEL;
          continue;
        }
        if (inside) {
          EFI_STRING_ID prompt = 0, help = 0;
          EFI_QUESTION_ID question = 0;
          std::memcpy(&prompt, &package[at + 2], 2);
          std::memcpy(&help, &package[at + 4], 2);
          if (op != EFI_IFR_TEXT_OP) {
            std::memcpy(&question, &package[at + 6], 2);
          }
          const std::size_t length = package[at + 1] & 0x7F;
          lines.push_back({op, Text(language, prompt), Text(language, help), question,
                           zema::Bytes(package.begin() + at, package.begin() + at + length)});
        }
      }
    }
    return lines;
  }

  zema::DriverHealthDriver& AddDriver(
      const char16_t* name, zema::DriverHealthDriver::Names names = zema::DriverHealthDriver::Names::Version2) {
    drivers.push_back(std::make_unique<zema::DriverHealthDriver>(machine, name, names));
    return *drivers.back();
  }

  void SetGlobal(const char16_t* name, const std::string& value) {
    ASSERT_EQ(rt()->SetVariable(const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE),
                                EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, value.size() + 1,
                                const_cast<char*>(value.c_str())),
              EFI_SUCCESS);
  }

  // The platform's text of the device path on a handle, as the manager asks for it.
  std::u16string PathText(EFI_HANDLE handle) {
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* toText = nullptr;
    if (bs()->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void**>(&path)) != EFI_SUCCESS ||
        bs()->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&toText)) !=
            EFI_SUCCESS) {
      return u"<no path>";
    }
    CHAR16* text = toText->ConvertDevicePathToText(path, FALSE, TRUE);
    std::u16string out = text != nullptr ? std::u16string(text) : u"<no text>";
    bs()->FreePool(text);
    return out;
  }

  // The arguments of the last call of a service, as the call log kept them.
  std::vector<std::uint64_t> LastArguments(const char* service) {
    const auto calls = machine.CallArguments(service);
    return calls.empty() ? std::vector<std::uint64_t>{} : calls.back();
  }
  // A warm reset with a success status and no data, as every reset of the manager is.
  static std::vector<std::uint64_t> WarmReset() { return {EfiResetWarm, EFI_SUCCESS, 0, 0}; }
  // A reconnection's calls on a controller: no driver image and no child when disconnecting,
  // no driver image, no remaining path and recursive when connecting again.
  static std::vector<std::uint64_t> Disconnect(EFI_HANDLE controller) { return {zema::AsArgument(controller), 0, 0}; }
  static std::vector<std::uint64_t> Connect(EFI_HANDLE controller) {
    return {zema::AsArgument(controller), 0, 0, TRUE};
  }

  // The FormSetId and DevicePath text of a reference line.
  static EFI_GUID RefFormSet(const Line& line) {
    EFI_GUID guid{};
    std::memcpy(&guid, line.bytes.data() + offsetof(EFI_IFR_REF3, FormSetId), sizeof guid);
    return guid;
  }
  std::u16string RefPathText(const Line& line) {
    EFI_STRING_ID id = 0;
    std::memcpy(&id, line.bytes.data() + offsetof(EFI_IFR_REF4, DevicePath), sizeof id);
    return Text("en-US", id);
  }

  zema::HiiPlatform hii{machine};
  EFI_HII_HANDLE list = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
  std::vector<std::unique_ptr<zema::DriverHealthDriver>> drivers;
};

}  // namespace
