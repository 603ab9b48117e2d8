// The driver health manager's real image on the emulated platform: its registered packages,
// the forms it builds from the emulated drivers' answers, and the actions of their lines.
#include "tests/common/named_case.h"
#include "tests/health/health_fixture.h"

namespace {

using zema::testing::PrintTo;

TEST_F(HealthImageTest, RegistersBothFormsetsAndBothLanguagesAsShipped) {
  const zema::HiiPackageList* registered = hii.Database().Find(list);
  EXPECT_EQ(zema::SerializePackageList(*registered).size(), 1103u);
  const auto* config = reinterpret_cast<const std::uint8_t*>(&HealthConfigFormsPackage) + 4;
  const auto* full = reinterpret_cast<const std::uint8_t*>(&HealthListFormsPackage) + 4;
  const auto* english = reinterpret_cast<const std::uint8_t*>(&HealthStrings.English);
  const auto* french = reinterpret_cast<const std::uint8_t*>(&HealthStrings.French);
  ASSERT_EQ(registered->packages.size(), 4u);
  EXPECT_EQ(registered->packages[0], zema::Bytes(config, config + 130));
  EXPECT_EQ(registered->packages[1], zema::Bytes(full, full + 130));
  EXPECT_EQ(registered->packages[2], zema::Bytes(english, english + 409));
  EXPECT_EQ(registered->packages[3], zema::Bytes(french, french + 410));
  EXPECT_TRUE(Lines(HEALTH_LIST_FORMSET_GUID).empty());
  EXPECT_EQ(Text("en-US", 1), u"English");
  EXPECT_EQ(Text("fr-FR", 1), u"Français");
  EXPECT_EQ(Text("fr-FR", 4), u"<none>");
  EXPECT_EQ(Text("fr-FR", 6), u"Configuration Required.");
  EXPECT_EQ(Text("en-US", 10), u"Healthy.");
}

TEST_F(HealthImageTest, FormListsEveryRecordWithStateAndMessages) {
  AddDriver(u"Net Driver");
  zema::DriverHealthDriver& disk = AddDriver(u"Disk Driver");
  disk.SetDriverStatus(EfiDriverHealthStatusFailed);
  EFI_HANDLE controller = disk.AddController(1);
  EFI_HANDLE child = disk.AddController(2);
  disk.SetControllerName(controller, u"Disk 0");
  disk.SetStatus(controller, nullptr, EfiDriverHealthStatusRebootRequired, {{list, 2}, {list, 3}});
  disk.SetStatus(controller, child, EfiDriverHealthStatusRepairRequired);

  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_OPEN, HEALTH_LIST_QUESTION), EFI_SUCCESS);
  const std::vector<Line> lines = Lines(HEALTH_LIST_FORMSET_GUID);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].opcode, EFI_IFR_TEXT_OP);
  EXPECT_EQ(lines[0].prompt, u"Net Driver");
  EXPECT_EQ(lines[0].help, u"Healthy.\r\n");
  EXPECT_EQ(lines[1].opcode, EFI_IFR_ACTION_OP);
  EXPECT_EQ(lines[1].prompt, u"Disk Driver    Disk 0");
  EXPECT_EQ(lines[1].help,
            u"Reboot Required.\r\n\r\nDriver Health Manager\r\nList all the Driver Health instances to manage");
  EXPECT_EQ(lines[1].question, 4);
  EXPECT_EQ(lines[2].opcode, EFI_IFR_ACTION_OP);
  EXPECT_EQ(lines[2].question, 5);
  EXPECT_EQ(lines[2].help, u"Repair Required.\r\n");
  EXPECT_TRUE(Lines(HEALTH_CONFIG_FORMSET_GUID).empty()) << "the full list is not the configuration form";

  // Repair, then the list shows the driver's new answer.
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_CHANGED, 5), EFI_SUCCESS);
  ASSERT_EQ(disk.Repairs().size(), 1u);
  EXPECT_EQ(disk.Repairs()[0], std::make_pair(controller, child));
  EXPECT_EQ(Lines(HEALTH_LIST_FORMSET_GUID)[2].help, u"Healthy.\r\n");

  // Reboot: a warm reset is recorded.
  EXPECT_TRUE(machine.RunGuarded([&] { Call(EFI_BROWSER_ACTION_CHANGED, 4); }));
  ASSERT_EQ(machine.Resets().size(), 1u);
  EXPECT_EQ(LastArguments("ResetSystem"), WarmReset());
  Call(EFI_BROWSER_ACTION_FORM_CLOSE, HEALTH_LIST_QUESTION);
}

TEST_F(HealthImageTest, ReconnectDisconnectsAndConnectsOrResetsWarm) {
  zema::DriverHealthDriver& driver = AddDriver(u"Nic");
  driver.SetDriverStatus(EfiDriverHealthStatusReconnectRequired);
  EFI_HANDLE present = driver.AddController(7);
  EFI_HANDLE gone = driver.AddController(8);
  driver.SetStatus(present, nullptr, EfiDriverHealthStatusReconnectRequired);
  driver.SetStatus(gone, nullptr, EfiDriverHealthStatusReconnectRequired);
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_OPEN, HEALTH_LIST_QUESTION), EFI_SUCCESS);
  ASSERT_EQ(Lines(HEALTH_LIST_FORMSET_GUID).size(), 2u);

  EXPECT_FALSE(machine.RunGuarded([&] { Call(EFI_BROWSER_ACTION_CHANGED, ACTION_QUESTION_BASE); }));
  EXPECT_EQ(machine.CallArguments("DisconnectController"),
            std::vector<std::vector<std::uint64_t>>{Disconnect(present)});
  EXPECT_EQ(machine.CallArguments("ConnectController"), std::vector<std::vector<std::uint64_t>>{Connect(present)});
  EXPECT_TRUE(machine.Resets().empty());

  // The second record's controller is gone, so its disconnect fails: warm reset.
  driver.RemoveController(gone);
  EXPECT_TRUE(machine.RunGuarded([&] { Call(EFI_BROWSER_ACTION_CHANGED, ACTION_QUESTION_BASE + 1); }));
  ASSERT_EQ(machine.Resets().size(), 1u);
  EXPECT_EQ(LastArguments("ResetSystem"), WarmReset());
  EXPECT_EQ(LastArguments("DisconnectController"), Disconnect(gone));
  EXPECT_EQ(machine.CallCount("ConnectController"), 1u);
  Call(EFI_BROWSER_ACTION_FORM_CLOSE, HEALTH_LIST_QUESTION);
}

TEST_F(HealthImageTest, FormCloseDropsBuiltStringsAndKeepsFrench) {
  AddDriver(u"Net Driver");
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_OPEN, HEALTH_CONFIG_QUESTION), EFI_SUCCESS);
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_OPEN, HEALTH_LIST_QUESTION), EFI_SUCCESS);
  ASSERT_NE(Text("en-US", 11), u"<none>") << "the open created the line's strings";
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_CLOSE, HEALTH_LIST_QUESTION), EFI_SUCCESS);
  EXPECT_EQ(Text("en-US", 11), u"<none>");
  EXPECT_EQ(Text("fr-FR", 1), u"Français");
  EXPECT_EQ(Text("en-US", 1), u"English");
}

// A rebuild whose form cannot be put in place leaves the previous lines on the form; their
// question ids must not reach the records of the new table, where the same index is another
// controller. Here the stale line is B's reboot, and record 0 of the new table is A's repair.
TEST_F(HealthImageTest, LinesLeftByAFailedRebuildActOnNoRecord) {
  zema::DriverHealthDriver& a = AddDriver(u"A");
  zema::DriverHealthDriver& b = AddDriver(u"B");
  a.SetDriverStatus(EfiDriverHealthStatusFailed);
  b.SetDriverStatus(EfiDriverHealthStatusFailed);
  const EFI_HANDLE first = a.AddController(1);
  const EFI_HANDLE second = b.AddController(2);
  a.SetStatus(first, nullptr, EfiDriverHealthStatusRepairRequired);
  b.SetStatus(second, nullptr, EfiDriverHealthStatusRebootRequired);

  // A clean build of both records: its last allocation is the list that replaces the form.
  const std::uint64_t before = machine.Pool().Allocations();
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_OPEN, HEALTH_LIST_QUESTION), EFI_SUCCESS);
  const std::uint64_t build = machine.Pool().Allocations() - before;
  ASSERT_EQ(Lines(HEALTH_LIST_FORMSET_GUID).size(), 2u);
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_CLOSE, HEALTH_LIST_QUESTION), EFI_SUCCESS);

  // The form as the user sees it: A does not answer, B's reboot is question 3.
  a.FailDriverQuery(EFI_DEVICE_ERROR);
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_OPEN, HEALTH_LIST_QUESTION), EFI_SUCCESS);
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_CLOSE, HEALTH_LIST_QUESTION), EFI_SUCCESS);
  a.FailDriverQuery(EFI_SUCCESS);

  machine.Pool().FailNth(build);
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_OPEN, HEALTH_LIST_QUESTION), EFI_SUCCESS);
  machine.Pool().ClearInjection();
  const std::vector<Line> stale = Lines(HEALTH_LIST_FORMSET_GUID);
  ASSERT_EQ(stale.size(), 1u) << "the failed build kept the previous list";
  ASSERT_EQ(stale[0].question, ACTION_QUESTION_BASE);

  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_FALSE(machine.RunGuarded([&] { status = Call(EFI_BROWSER_ACTION_CHANGED, ACTION_QUESTION_BASE); }));
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(a.Repairs().empty()) << "A's controller was repaired through B's line";
  EXPECT_TRUE(machine.Resets().empty());

  // The next opening lists both again, and their lines act.
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_OPEN, HEALTH_LIST_QUESTION), EFI_SUCCESS);
  ASSERT_EQ(Lines(HEALTH_LIST_FORMSET_GUID).size(), 2u);
  EXPECT_EQ(Call(EFI_BROWSER_ACTION_CHANGED, ACTION_QUESTION_BASE), EFI_SUCCESS);
  EXPECT_EQ(a.Repairs().size(), 1u);
  Call(EFI_BROWSER_ACTION_FORM_CLOSE, HEALTH_LIST_QUESTION);
}

struct CallbackCase {
  const char* name;
  EFI_BROWSER_ACTION action;
  EFI_QUESTION_ID question;
  bool nullValue;
  EFI_STATUS expected;
};

class HealthCallbackTest : public HealthImageTest, public ::testing::WithParamInterface<CallbackCase> {};

// One driver healthy as a whole: one record, question 3.
TEST_P(HealthCallbackTest, AnswersWithoutActing) {
  AddDriver(u"Net Driver");
  ASSERT_EQ(Call(EFI_BROWSER_ACTION_FORM_OPEN, HEALTH_LIST_QUESTION), EFI_SUCCESS);
  const std::size_t queries = drivers[0]->StatusQueries();
  EFI_IFR_TYPE_VALUE value{};
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EXPECT_EQ(access->Callback(access, GetParam().action, GetParam().question, EFI_IFR_TYPE_ACTION,
                             GetParam().nullValue ? nullptr : &value, &request),
            GetParam().expected);
  EXPECT_EQ(drivers[0]->StatusQueries(), queries) << "nothing was rebuilt";
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_NONE);
  Call(EFI_BROWSER_ACTION_FORM_CLOSE, HEALTH_LIST_QUESTION);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HealthCallbackTest,
    ::testing::Values(CallbackCase{"ChangedOnHiddenQuestion", EFI_BROWSER_ACTION_CHANGED, 1, false, EFI_SUCCESS},
                      CallbackCase{"OpenOnLine", EFI_BROWSER_ACTION_FORM_OPEN, 5, false, EFI_UNSUPPORTED},
                      CallbackCase{"NullValue", EFI_BROWSER_ACTION_CHANGED, 3, true, EFI_INVALID_PARAMETER},
                      CallbackCase{"QuestionZero", EFI_BROWSER_ACTION_CHANGED, 0, false, EFI_INVALID_PARAMETER},
                      CallbackCase{"PastTheTable", EFI_BROWSER_ACTION_CHANGED, 4, false, EFI_INVALID_PARAMETER},
                      CallbackCase{"FarPastTheTable", EFI_BROWSER_ACTION_CHANGED, 0xFFFF, false,
                                   EFI_INVALID_PARAMETER}),
    zema::testing::ByName);

class HealthEntryTest : public MachineTest {
 protected:
  zema::HiiPlatform hii{machine};
};

// Without memory for its 1103-byte package list the manager offers nothing, yet its entry
// still answers success and leaves no configuration access behind.
TEST_F(HealthEntryTest, AnswersSuccessWhenThePackageListCannotBeRegistered) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(machine.LoadImageFile(std::filesystem::path(ZEMA_FIRMWARE_DIR) / "health_manager_driver.efi", &image),
            EFI_SUCCESS)
      << machine.LastLoadError();
  machine.Pool().FailSize(1103);
  EXPECT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  machine.Pool().ClearInjection();
  EXPECT_TRUE(hii.Database().Handles().empty());
  EXPECT_TRUE(machine.Protocols().HandlesWith(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
}

TEST_F(HealthImageTest, ExtractAndRouteHaveNothing) {
  EFI_STRING progress = reinterpret_cast<EFI_STRING>(1);
  EFI_STRING results = nullptr;
  EXPECT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_NOT_FOUND);
  EXPECT_EQ(progress, nullptr);
  EXPECT_EQ(access->ExtractConfig(access, u"GUID=", nullptr, &results), EFI_INVALID_PARAMETER);
  const CHAR16* config = u"GUID=00";
  EXPECT_EQ(access->RouteConfig(access, config, &progress), EFI_NOT_FOUND);
  EXPECT_EQ(progress, config);
  EXPECT_EQ(access->RouteConfig(access, nullptr, &progress), EFI_INVALID_PARAMETER);
}

}  // namespace
