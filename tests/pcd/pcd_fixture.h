// The PCD service on the emulated platform: pcd_driver.efi started on databases that pcdgen
// makes from a token file, its four protocols located, and the pool checked at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/devices/firmware_volume.h"
#include "emulator/devices/variable_lock.h"
#include "pcd/pcd_database.h"
#include "tests/common/machine_test.h"
#include "tests/pcd/pcd_constants.h"
#include "tools/pcdgen/pcdgen.h"

namespace zema::testing {

using Bytes = std::vector<std::uint8_t>;

inline const std::filesystem::path kPcdImage = std::filesystem::path(ZEMA_FIRMWARE_DIR) / "pcd_driver.efi";

// A token file with the test space and, unless it has one, the VPD base token (value vpdBase)
// appended to its DXE tokens.
inline nlohmann::json WithVpdBase(nlohmann::json file, std::uint64_t vpdBase = 0) {
  file["token_spaces"]["Test"] = kSpaceGuidText;
  file["token_spaces"]["Vpd"] = "A1AFF049-FDEB-442A-B320-13AB4CB72BBC";
  if (!file.contains("dxe")) {
    file["dxe"] = nlohmann::json::array();
  }
  file["dxe"].push_back({{"name", "VpdBase"},
                         {"space", "Vpd"},
                         {"keyed", true},
                         {"number", 0x00030006},
                         {"width", 8},
                         {"default", vpdBase}});
  return file;
}

// Little-endian fields of a stored database, for tests that damage or rearrange one.
template <typename T>
T Load(const Bytes& bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}
template <typename T>
void Store(Bytes& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}
// The token word of the database's token `index` (0-based) and the offset of its record.
inline std::uint32_t TokenWordAt(const Bytes& database, std::size_t index) {
  return Load<std::uint32_t>(database,
                             Load<std::uint32_t>(database, offsetof(PCD_DB_HEADER, TokenTableOffset)) + 4 * index);
}
inline std::size_t RecordAt(const Bytes& database, std::size_t index) {
  return TokenWordAt(database, index) & TOKEN_OFFSET_MASK;
}

struct PcdInputs {
  std::optional<Bytes> peiLive;  // first handoff HOB
  std::optional<Bytes> peiFull;  // second handoff HOB
  std::optional<Bytes> dxe;      // raw section; none: the volume has no such file
};

inline PcdInputs InputsOf(const pcdgen::Databases& databases) {
  PcdInputs inputs;
  if (databases.hasPei) {
    inputs.peiLive = databases.peiLive;
    inputs.peiFull = databases.peiFull;
  }
  inputs.dxe = databases.dxeFull;
  return inputs;
}

class PcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kPcdImage))
        << kPcdImage << " is missing: build the images (./zema build image)";
  }

  void TearDown() override {
    if (machine) {
      ExpectMachineClean(*this);
    }
  }

  static void ExpectMachineClean(PcdTest& test) {
    Machine& m = *test.machine;
    m.Pool().CheckGuards();
    EXPECT_TRUE(m.Pool().Faults().empty()) << m.Pool().FaultReport();
    // What stays is the running driver's state (and the registrations a test left).
    EXPECT_EQ(m.Pool().LiveCount(), test.stateBuffers + test.keptBuffers) << m.Pool().LeakReport();
    std::string faults;
    for (const std::string& fault : m.Faults()) {
      faults += fault + "\n";
    }
    EXPECT_TRUE(m.Faults().empty()) << faults;
  }

  // A fresh machine (the variables of the last one kept when it had a file).
  void Boot(std::optional<std::filesystem::path> variables = std::nullopt) {
    volume.reset();
    lock.reset();
    machine.reset();
    MachineOptions options;
    options.variableFile = std::move(variables);
    machine.emplace(options);
    volume.emplace(*machine);
  }

  // Hands the inputs over and starts the driver; records what it keeps when it succeeds.
  EFI_STATUS StartWith(const PcdInputs& inputs) {
    if (!machine) {
      Boot();
    }
    HobBuilder hobs;
    if (inputs.peiLive) {
      hobs.AddGuidHob(PEI_PCD_HANDOFF_GUID, *inputs.peiLive);
    }
    if (inputs.peiFull) {
      hobs.AddGuidHob(PEI_PCD_HANDOFF_GUID, *inputs.peiFull);
    }
    machine->InstallHobList(hobs);
    if (inputs.dxe) {
      volume->AddRawSection(PCD_DRIVER_FILE_GUID, *inputs.dxe);
    }
    return LoadAndStart();
  }

  EFI_STATUS LoadAndStart() {
    EFI_HANDLE image = nullptr;
    EFI_STATUS status = volume->LoadImage(kPcdImage, &image);
    if (status != EFI_SUCCESS) {
      ADD_FAILURE() << "LoadImage: " << machine->LastLoadError();
      return status;
    }
    status = machine->Images().Start(image, nullptr, nullptr);
    if (status == EFI_SUCCESS) {
      Locate();
      stateBuffers = machine->Pool().LiveCount();
    }
    return status;
  }

  EFI_STATUS Start(const nlohmann::json& tokens) { return StartWith(InputsOf(pcdgen::Build(tokens))); }

  // Starts on the token file and expects success.
  void StartOk(const nlohmann::json& tokens) { ASSERT_EQ(Start(tokens), EFI_SUCCESS); }

  void Locate() {
    auto find = [&](const EFI_GUID& guid) { return machine->Protocols().HandlesWith(guid); };
    const auto handles = find(PCD_SERVICE_PROTOCOL_GUID);
    ASSERT_EQ(handles.size(), 1u);
    pcd = static_cast<PCD_SERVICE_PROTOCOL*>(machine->Protocols().InterfaceOf(handles[0], PCD_SERVICE_PROTOCOL_GUID));
    efi = static_cast<EFI_PCD_PROTOCOL*>(machine->Protocols().InterfaceOf(handles[0], EFI_PCD_PROTOCOL_GUID));
    info = static_cast<PCD_SERVICE_INFO_PROTOCOL*>(
        machine->Protocols().InterfaceOf(handles[0], PCD_SERVICE_INFO_PROTOCOL_GUID));
    getInfo = static_cast<EFI_GET_PCD_INFO_PROTOCOL*>(
        machine->Protocols().InterfaceOf(handles[0], EFI_GET_PCD_INFO_PROTOCOL_GUID));
    ASSERT_NE(pcd, nullptr);
    ASSERT_NE(efi, nullptr);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(getInfo, nullptr);
  }

  // The variable's bytes, or nullopt when it does not exist.
  std::optional<Bytes> Variable(std::u16string_view name, const EFI_GUID& guid = kVendorGuid) {
    const VariableStore::Variable* variable = machine->Variables().Find(name, guid);
    return variable ? std::optional<Bytes>(variable->data) : std::nullopt;
  }
  EFI_STATUS SetVariable(const char16_t* name, const Bytes& data, UINT32 attributes = 3) {
    return machine->Variables().SetVariable(name, &kVendorGuid, attributes, data.size(), data.data());
  }

  std::string TakeName(CHAR8* name) {
    if (name == nullptr) {
      return "(null)";
    }
    std::string text(name);
    machine->BootServices()->FreePool(name);
    return text;
  }

  std::optional<Machine> machine;
  std::optional<FirmwareVolume> volume;
  std::optional<VariableLockService> lock;
  PCD_SERVICE_PROTOCOL* pcd = nullptr;
  EFI_PCD_PROTOCOL* efi = nullptr;
  PCD_SERVICE_INFO_PROTOCOL* info = nullptr;
  EFI_GET_PCD_INFO_PROTOCOL* getInfo = nullptr;
  std::size_t stateBuffers = 0;  // live after a successful start
  std::size_t keptBuffers = 0;   // registrations a test leaves in place
};

}  // namespace zema::testing
