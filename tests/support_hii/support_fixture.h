// A machine with the HII platform whose services the support globals point at, as the
// start-up of a form driver leaves them.
#pragma once

#include "emulator/hii/hii_platform.h"
#include "support/startup.h"
#include "tests/common/machine_test.h"
#include "tests/hii/package_builder.h"

class SupportHiiTest : public MachineTest {
 protected:
  void SetUp() override {
    ModuleImage = nullptr;
    ModuleSystemTable = machine.SystemTable();
    ModuleBootServices = machine.BootServices();
    ModuleRuntimeServices = machine.RuntimeServices();
    DevicePathUtilApi = hii.DevicePaths().Utilities();
    HiiStringApi = hii.Strings().Protocol();
    HiiDatabaseApi = hii.Database().Protocol();
    ConfigRoutingApi = hii.Routing().Protocol();
    FormBrowserApi = nullptr;  // located on first use
  }

  void SetGlobal(const char16_t* name, const std::string& value) {
    ASSERT_EQ(
        rt()->SetVariable(name, &EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                          value.size(), value.data()),
        EFI_SUCCESS);
  }

  EFI_HII_HANDLE Register(const zema::testing::Bytes& list) {
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(hii.Database().NewPackageList(zema::testing::AsList(list), nullptr, &handle), EFI_SUCCESS);
    return handle;
  }

  zema::HiiPlatform hii{machine};
};
