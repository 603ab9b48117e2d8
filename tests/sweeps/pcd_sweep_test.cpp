// Allocation-failure sweeps of pcd_driver.efi: its start and every member that allocates.
#include "tests/common/alloc_sweep.h"
#include "tests/pcd/pcd_fixture.h"

namespace zema::testing {
namespace {

using nlohmann::json;

// DXE tokens: 1 Var (variable-backed, 4 bytes), 2 Text (string buffer), 3 K (keyed), then the
// VPD base; PEI: 4 P (plain).
json SweepFile() {
  json file = WithVpdBase(
      json{{"pei", json::array({{{"name", "P"}, {"space", "Test"}, {"width", 4}, {"default", 7}}})},
           {"dxe", json::array({{{"name", "Var"},
                                 {"kind", "variable"},
                                 {"width", 4},
                                 {"variable", {{"name", "V"}, {"guid", kVendorGuidText}}}},
                                {{"name", "Text"}, {"kind", "string"}, {"width", "buffer"}, {"default", "abc"}},
                                {{"name", "K"}, {"space", "Test"}, {"keyed", true}, {"number", 1}, {"width", 1}}})}});
  return file;
}

constexpr UINTN kVar = 2;  // the PEI token comes first

void EFIAPI NoteSet(CONST EFI_GUID*, UINTN, VOID*, UINTN) {}

class PcdSweepTest : public PcdTest {
 protected:
  FaultSource Faults() {
    return PoolFaults([this]() -> Machine& { return *machine; });
  }
  // The machine, and the variable the variable-backed token lives in.
  std::string State() {
    std::string text = MachineState(*machine);
    const std::optional<Bytes> v = Variable(u"V");
    text += "V:";
    for (std::uint8_t byte : v.value_or(Bytes{})) {
      text += " " + std::to_string(byte);
    }
    return text + "\n";
  }
  void StartClean() {
    ASSERT_EQ(Start(SweepFile()), EFI_SUCCESS);
    ASSERT_EQ(pcd->GetSize(kVar), 4u) << "token numbering of SweepFile";
  }
};

TEST_F(PcdSweepTest, Start) {
  const PcdInputs inputs = InputsOf(pcdgen::Build(SweepFile()));
  const std::size_t swept = Sweep({
      .name = "pcd start",
      .faults = Faults(),
      .arrange =
          [&] {
            Boot();
            stateBuffers = 0;
            HobBuilder hobs;
            hobs.AddGuidHob(PEI_PCD_HANDOFF_GUID, *inputs.peiLive);
            hobs.AddGuidHob(PEI_PCD_HANDOFF_GUID, *inputs.peiFull);
            machine->InstallHobList(hobs);
            volume->AddRawSection(PCD_DRIVER_FILE_GUID, *inputs.dxe);
          },
      .act = [&] { return LoadAndStart(); },
      .observe = [&] { return MachineState(*machine); },
  });
  EXPECT_GT(swept, 0u);
}

// A variable-backed Set reads the variable into a fresh buffer: a failure writes nothing.
TEST_F(PcdSweepTest, SetOfAVariableBackedToken) {
  StartClean();
  UINT32 value = 0x100;
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "variable present" : "variable absent");
    const std::size_t swept = Sweep({
        .name = exists ? "pcd Set32 into a present variable" : "pcd Set32 creating the variable",
        .faults = Faults(),
        .arrange =
            [&] {
              if (!exists) {
                machine->Variables().SetVariable(u"V", &kVendorGuid, 0, 0, nullptr);
              }
            },
        .act = [&] { return pcd->Set32(kVar, ++value); },
        .observe = [&] { return State(); },
        .verify =
            [&](EFI_STATUS status, bool) {
              if (status == EFI_SUCCESS) {
                EXPECT_EQ(pcd->Get32(kVar), value);
              }
            },
    });
    EXPECT_GT(swept, 0u);
  }
}

// A Get that cannot read the variable answers the value it last read (counted here as the
// failure it hides); the next Get reads the variable again.
TEST_F(PcdSweepTest, GetOfAVariableBackedToken) {
  StartClean();
  UINT32 stored = 0x55;
  ASSERT_EQ(pcd->Set32(kVar, stored), EFI_SUCCESS);
  std::uint8_t fresh = 0x60;
  const std::size_t swept = Sweep({
      .name = "pcd Get32 of a variable-backed token",
      .faults = Faults(),
      // Someone else rewrites the variable between the calls.
      .arrange =
          [&] {
            const UINT32 attributes = machine->Variables().Find(u"V", kVendorGuid)->attributes;
            ASSERT_EQ(SetVariable(u"V", {++fresh, 0, 0, 0}, attributes), EFI_SUCCESS);
          },
      .act =
          [&] {
            const UINT32 got = pcd->Get32(kVar);
            // The fresh content, or (without a buffer to read it into) the value last read.
            if (got != fresh && got != stored) {
              ADD_FAILURE() << "Get32 answered " << got << ", neither " << int{fresh} << " nor " << stored;
              return EFI_DEVICE_ERROR;
            }
            const bool current = got == fresh;
            stored = got;
            return current ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
          },
      .observe = [&] { return State(); },
  });
  EXPECT_GT(swept, 0u);
}

// GetInfo without memory for the name still describes the token, without a name.
TEST_F(PcdSweepTest, GetInfoName) {
  StartClean();
  const std::size_t swept = Sweep({
      .name = "pcd GetInfo",
      .faults = Faults(),
      .act =
          [&] {
            EFI_PCD_INFO out{};
            const EFI_STATUS status = info->GetInfo(1, &out);
            EXPECT_EQ(out.PcdSize, 4u);
            if (out.PcdName != nullptr) {
              EXPECT_EQ(TakeName(out.PcdName), "Test.P");
            }
            return status;
          },
      .observe = [&] { return MachineState(*machine); },
      .degradedSuccess = true,
  });
  EXPECT_GT(swept, 0u);
}

TEST_F(PcdSweepTest, CallbackOnSet) {
  StartClean();
  const std::size_t swept = Sweep({
      .name = "pcd CallbackOnSet",
      .faults = Faults(),
      .act = [&] { return pcd->CallbackOnSet(nullptr, kVar, NoteSet); },
      .observe = [&] { return MachineState(*machine); },
      .undo = [&] { EXPECT_EQ(pcd->CancelCallback(nullptr, kVar, NoteSet), EFI_SUCCESS); },
  });
  EXPECT_GT(swept, 0u);
}

}  // namespace
}  // namespace zema::testing
