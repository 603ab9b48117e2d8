// Allocation-failure sweeps of health_manager_driver.efi: its entry and the form builds and
// actions of its Callback.
#include "tests/common/alloc_sweep.h"
#include "tests/health/health_fixture.h"

namespace {

using zema::testing::FaultSource;
using zema::testing::MachineState;
using zema::testing::PoolFaults;

const std::filesystem::path kHealthImage = std::filesystem::path(ZEMA_FIRMWARE_DIR) / "health_manager_driver.efi";

TEST(HealthSweep, Entry) {
  std::optional<zema::Machine> machine;
  std::optional<zema::HiiPlatform> hii;
  const std::size_t swept = zema::testing::Sweep({
      .name = "health entry",
      .faults = PoolFaults([&]() -> zema::Machine& { return *machine; }),
      .arrange =
          [&] {
            hii.reset();
            machine.reset();
            machine.emplace();
            hii.emplace(*machine);
          },
      .act =
          [&] {
            EFI_HANDLE image = nullptr;
            const EFI_STATUS status = machine->LoadImageFile(kHealthImage, &image);
            return status != EFI_SUCCESS ? status : machine->Images().Start(image, nullptr, nullptr);
          },
      .observe = [&] { return MachineState(*machine) + "lists " + std::to_string(hii->Database().Handles().size()); },
      // Without memory for its package list the manager stays resident and offers nothing.
      .verify =
          [&](EFI_STATUS status, bool faulted) {
            if (status == EFI_SUCCESS && faulted && hii->Database().Handles().empty()) {
              EXPECT_TRUE(machine->Protocols().HandlesWith(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty())
                  << "a configuration access without forms";
            }
          },
      .degradedSuccess = true,
  });
  EXPECT_GT(swept, 0u);
  hii.reset();
}

// Two drivers: one healthy, one failed with a controller that needs a reboot and a child that
// needs a repair. The form builds are best effort (a line without memory is left out), so
// every build may be a degraded success; what it lists must still be well formed.
class HealthFormSweep : public HealthImageTest {
 protected:
  void SetUp() override {
    HealthImageTest::SetUp();
    AddDriver(u"Net Driver");
    disk = &AddDriver(u"Disk Driver");
    disk->SetDriverStatus(EfiDriverHealthStatusFailed);
    controller = disk->AddController(1);
    child = disk->AddController(2);
    disk->SetControllerName(controller, u"Disk 0");
    disk->SetStatus(controller, nullptr, EfiDriverHealthStatusRebootRequired, {{list, 2}, {list, 3}});
    baseline = machine.Pool().LiveCount();
  }
  FaultSource Faults() {
    return PoolFaults([this]() -> zema::Machine& { return machine; });
  }
  std::string State() { return MachineState(machine); }
  // A clean build lists all its lines; a degraded one fewer.
  void ExpectLines(const EFI_GUID& formSet, std::size_t expected, EFI_STATUS status, bool faulted) {
    if (status != EFI_SUCCESS) {
      return;
    }
    const std::size_t lines = Lines(formSet).size();
    if (faulted) {
      EXPECT_LE(lines, expected);
    } else {
      EXPECT_EQ(lines, expected);
    }
  }
  zema::DriverHealthDriver* disk = nullptr;
  EFI_HANDLE controller = nullptr;
  EFI_HANDLE child = nullptr;
  std::size_t baseline = 0;
};

// Each form opened with the child in the status that puts it there: the lines it lists when
// nothing fails.
TEST_F(HealthFormSweep, FormOpenBuildsEachForm) {
  const struct {
    const char* name;
    EFI_DRIVER_HEALTH_STATUS childStatus;
    EFI_QUESTION_ID question;
    const EFI_GUID* formSet;
    std::size_t lines;
  } kForms[] = {
      {"list", EfiDriverHealthStatusRepairRequired, HEALTH_LIST_QUESTION, &HEALTH_LIST_FORMSET_GUID, 3},
      // Of the three records only the child needing configuration belongs on this form.
      {"configuration", EfiDriverHealthStatusConfigurationRequired, HEALTH_CONFIG_QUESTION, &HEALTH_CONFIG_FORMSET_GUID,
       1},
  };
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    disk->SetStatus(controller, child, form.childStatus);
    const std::size_t swept = zema::testing::Sweep({
        .name = std::string("health ") + form.name + " form open",
        .faults = Faults(),
        .act = [&] { return Call(EFI_BROWSER_ACTION_FORM_OPEN, form.question); },
        .observe = [&] { return State(); },
        .undo = [&] { EXPECT_EQ(Call(EFI_BROWSER_ACTION_FORM_CLOSE, form.question), EFI_SUCCESS); },
        .verify = [&](EFI_STATUS status, bool faulted) { ExpectLines(*form.formSet, form.lines, status, faulted); },
        .degradedSuccess = true,
    });
    EXPECT_GT(swept, 0u);
  }
}

// Closing drops the records whatever the string reset manages: no buffer stays.
TEST_F(HealthFormSweep, FormCloseReleasesTheRecords) {
  const std::size_t swept = zema::testing::Sweep({
      .name = "health form close",
      .faults = Faults(),
      .arrange = [&] { ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_OPEN, HEALTH_LIST_QUESTION), EFI_SUCCESS); },
      .act = [&] { return Call(EFI_BROWSER_ACTION_FORM_CLOSE, HEALTH_LIST_QUESTION); },
      .observe = [&] { return State(); },
      .verify = [&](EFI_STATUS,
                    bool) { EXPECT_EQ(machine.Pool().LiveCount(), baseline) << machine.Pool().LeakReport(); },
      .degradedSuccess = true,
  });
  EXPECT_GT(swept, 0u);
}

// The repair runs once per press of a line that needs one, then the list is rebuilt with the
// driver's new answer (healthy: a second press repairs nothing).
TEST_F(HealthFormSweep, RepairAction) {
  std::size_t repairs = 0;
  bool armed = false;  // the listed child still needs its repair
  const std::size_t swept = zema::testing::Sweep({
      .name = "health repair",
      .faults = Faults(),
      .arrange =
          [&] {
            ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_CLOSE, HEALTH_LIST_QUESTION), EFI_SUCCESS);
            disk->SetStatus(controller, child, EfiDriverHealthStatusRepairRequired);
            ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_OPEN, HEALTH_LIST_QUESTION), EFI_SUCCESS);
            ASSERT_EQ(Lines(HEALTH_LIST_FORMSET_GUID).size(), 3u);
            repairs = disk->Repairs().size();
            armed = true;
          },
      .act = [&] { return Call(EFI_BROWSER_ACTION_CHANGED, ACTION_QUESTION_BASE + 2); },
      .observe = [&] { return State(); },
      .verify =
          [&](EFI_STATUS status, bool) {
            if (status == EFI_SUCCESS) {
              EXPECT_EQ(disk->Repairs().size(), repairs + (armed ? 1 : 0));
            }
            repairs = disk->Repairs().size();
            armed = false;
          },
      // A rebuild without memory for the records lists fewer lines: the form is opened again.
      .rearrangeForRetry = true,
      .degradedSuccess = true,
  });
  EXPECT_GT(swept, 0u);
  Call(EFI_BROWSER_ACTION_FORM_CLOSE, HEALTH_LIST_QUESTION);
}

}  // namespace
