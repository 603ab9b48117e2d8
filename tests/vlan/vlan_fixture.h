// vlan_config_driver.efi started on a machine with the HII platform and the emulated network
// stack, with ways to reach a controller's form child, its package list and its texts.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "emulator/devices/network_stack.h"
#include "emulator/hii/hii_platform.h"
#include "tests/common/machine_test.h"
#include "tests/vlan/vlan_constants.h"

namespace zema::testing {

inline const std::filesystem::path kVlanImage = std::filesystem::path(ZEMA_FIRMWARE_DIR) / "vlan_config_driver.efi";

// The browser shows the form: its store holds what the user typed and marked.
inline void BrowseVlanStore(HiiPlatform& hii, std::uint16_t vlanId, std::uint8_t priority,
                            const std::vector<std::size_t>& marks = {}) {
  Bytes store(kVlanStoreSize, 0);
  std::memcpy(store.data(), &vlanId, 2);
  store[2] = priority;
  for (std::size_t mark : marks) {
    store[3 + mark] = 1;
  }
  hii.Browser().OpenStore(kVlanFormsetGuid, kVlanStoreName, store);
}

class VlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kVlanImage)) << kVlanImage << " is missing: build the images";
    ASSERT_EQ(machine.LoadImageFile(kVlanImage, &image), EFI_SUCCESS);
    ASSERT_EQ(machine.Images().Start(image, nullptr, nullptr), EFI_SUCCESS);
  }

  void TearDown() override {
    if (image != nullptr) {
      EXPECT_EQ(machine.Images().Unload(image), EFI_SUCCESS);
    }
    ExpectMachineClean(machine);
  }

  EFI_STATUS Connect(EFI_HANDLE controller) { return machine.Protocols().Connect(controller, nullptr, nullptr, true); }
  // Adds a controller (into `nic`) holding `vlans`, connects the driver to it and finds the
  // form child's access (into `access`).
  void ManageNewController(std::initializer_list<std::pair<std::uint16_t, std::uint8_t>> vlans = {}) {
    nic = &net.AddController();
    for (const auto& [id, priority] : vlans) {
      ASSERT_EQ(nic->VlanConfig()->Set(nic->VlanConfig(), id, priority), EFI_SUCCESS);
    }
    ASSERT_EQ(Connect(nic->Handle()), EFI_SUCCESS);
    access = Access(nic->Handle());
    ASSERT_NE(access, nullptr);
  }
  EFI_STATUS Disconnect(EFI_HANDLE controller) { return machine.Protocols().Disconnect(controller, image, nullptr); }

  // The driver's binding, on its image handle.
  EFI_DRIVER_BINDING_PROTOCOL* Binding() {
    return static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(
        machine.Protocols().InterfaceOf(image, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  }
  // The form children the driver made on the controller.
  std::vector<EFI_HANDLE> Children(EFI_HANDLE controller) { return machine.Protocols().Children(controller, image); }
  EFI_HANDLE Child(EFI_HANDLE controller) {
    const std::vector<EFI_HANDLE> children = Children(controller);
    EXPECT_EQ(children.size(), 1u);
    return children.empty() ? nullptr : children[0];
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL* Access(EFI_HANDLE controller) {
    return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(
        machine.Protocols().InterfaceOf(Child(controller), EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
  }
  // The package lists registered for the handle.
  std::vector<EFI_HII_HANDLE> ListsOf(EFI_HANDLE driver) {
    std::vector<EFI_HII_HANDLE> lists;
    for (EFI_HII_HANDLE handle : hii.Database().Handles()) {
      EFI_HANDLE owner = nullptr;
      if (hii.Database().GetPackageListHandle(handle, &owner) == EFI_SUCCESS && owner == driver) {
        lists.push_back(handle);
      }
    }
    return lists;
  }
  EFI_HII_HANDLE FormList(EFI_HANDLE controller) {
    const std::vector<EFI_HII_HANDLE> lists = ListsOf(Child(controller));
    EXPECT_EQ(lists.size(), 1u);
    return lists.empty() ? nullptr : lists[0];
  }
  std::u16string Text(EFI_HII_HANDLE list, EFI_STRING_ID id) {
    CHAR16 buffer[512] = {};
    UINTN size = sizeof(buffer);
    EXPECT_EQ(hii.Strings().GetString("en-US", list, id, buffer, &size), EFI_SUCCESS) << "string " << id;
    return buffer;
  }
  Bytes Package(EFI_HII_HANDLE list, std::uint8_t type) {
    for (const Bytes& package : hii.Database().Find(list)->packages) {
      if (PackageType(package) == type) {
        return package;
      }
    }
    return {};
  }

  Machine machine;
  HiiPlatform hii{machine};
  NetworkStack net{machine};
  EFI_HANDLE image = nullptr;
  NetworkController* nic = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
};

}  // namespace zema::testing
