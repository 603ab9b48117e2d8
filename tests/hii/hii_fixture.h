// A machine with the HII platform installed, and calls through its protocols as a module makes them.
#pragma once

#include "emulator/hii/hii_platform.h"
#include "tests/common/machine_test.h"
#include "tests/hii/package_builder.h"

class HiiTest : public MachineTest {
 protected:
  EFI_HII_DATABASE_PROTOCOL* db() { return hii.Database().Protocol(); }
  EFI_HII_STRING_PROTOCOL* str() { return hii.Strings().Protocol(); }
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing() { return hii.Routing().Protocol(); }

  EFI_HII_HANDLE Register(const zema::testing::Bytes& list, EFI_HANDLE driver = nullptr) {
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(db()->NewPackageList(db(), zema::testing::AsList(list), driver, &handle), EFI_SUCCESS)
        << hii.Database().LastError();
    return handle;
  }

  zema::testing::Bytes Export(EFI_HII_HANDLE handle) {
    UINTN size = 0;
    EXPECT_EQ(db()->ExportPackageLists(db(), handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    zema::testing::Bytes out(size);
    EXPECT_EQ(db()->ExportPackageLists(db(), handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(out.data())),
              EFI_SUCCESS);
    EXPECT_EQ(size, out.size());
    return out;
  }

  zema::HiiPlatform hii{machine};
};
