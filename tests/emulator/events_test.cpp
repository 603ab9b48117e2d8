// Events, task-priority levels and emulated timers through the boot-services table.
#include <string>
#include <vector>

#include "tests/common/machine_test.h"

namespace {

struct Notified {
  std::string name;
  EFI_TPL tpl;  // the level the notification ran at
};

struct Listener {
  EFI_BOOT_SERVICES* bs;
  std::string name;
  std::vector<Notified>* log;
  EFI_EVENT signalFromNotify = nullptr;  // signalled by the notification, when set
};

VOID EFIAPI Record(EFI_EVENT, VOID* context) {
  auto* listener = static_cast<Listener*>(context);
  // Read without a raise and restore, which would dispatch pending notifications itself.
  listener->log->push_back({listener->name, zema::Machine::Current().Events().Tpl()});
  if (listener->signalFromNotify != nullptr) {
    listener->bs->SignalEvent(listener->signalFromNotify);
  }
}

class EventsTest : public MachineTest {
 protected:
  EFI_EVENT Create(UINT32 type, EFI_TPL tpl, const std::string& name, const EFI_GUID* group = nullptr) {
    listeners.push_back(std::make_unique<Listener>(Listener{bs(), name, &log}));
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs()->CreateEventEx(type, tpl, Record, listeners.back().get(), group, &event), EFI_SUCCESS);
    events.push_back(event);
    return event;
  }
  void TearDown() override {
    for (EFI_EVENT event : events) {
      bs()->CloseEvent(event);
    }
    MachineTest::TearDown();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Notified& n : log) {
      names.push_back(n.name + "@" + std::to_string(n.tpl));
    }
    return names;
  }

  std::vector<Notified> log;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<EFI_EVENT> events;
};

TEST_F(EventsTest, NotificationsRunHighestFirstAsTheLevelDrops) {
  struct Step {
    EFI_TPL restoreTo;
    std::vector<std::string> logAfter;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"straight to application", {{TPL_APPLICATION, {"notify@16", "callback@8"}}}},
      {"one level at a time",
       {{TPL_NOTIFY, {}},  // not yet below either notification level
        {TPL_CALLBACK, {"notify@16"}},
        {TPL_APPLICATION, {"notify@16", "callback@8"}}}},
  };
  EFI_EVENT callback = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callback");
  EFI_EVENT notify = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notify");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    bs()->RaiseTPL(TPL_HIGH_LEVEL);
    ASSERT_EQ(bs()->SignalEvent(callback), EFI_SUCCESS);
    ASSERT_EQ(bs()->SignalEvent(notify), EFI_SUCCESS);
    bs()->SignalEvent(callback);  // signalled twice before it ran: notified once
    EXPECT_TRUE(log.empty());
    for (const Step& step : c.steps) {
      bs()->RestoreTPL(step.restoreTo);
      EXPECT_EQ(Names(), step.logAfter) << "after restoring to " << step.restoreTo;
    }
  }
}

TEST_F(EventsTest, SignalBelowTheNotifyLevelRunsAtOnce) {
  EFI_EVENT callback = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callback");
  EFI_EVENT notify = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notify");
  const EFI_TPL old = bs()->RaiseTPL(TPL_CALLBACK);
  bs()->SignalEvent(notify);
  bs()->SignalEvent(callback);
  EXPECT_EQ(Names(), std::vector<std::string>{"notify@16"});
  bs()->RestoreTPL(old);
  EXPECT_EQ(Names(), (std::vector<std::string>{"notify@16", "callback@8"}));
}

TEST_F(EventsTest, NotificationSignallingAHigherOneIsPreempted) {
  EFI_EVENT notify = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notify");
  EFI_EVENT callback = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callback");
  listeners[1]->signalFromNotify = notify;
  EFI_EVENT second = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "second");
  const EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  bs()->SignalEvent(callback);
  bs()->SignalEvent(second);
  bs()->RestoreTPL(old);
  EXPECT_EQ(Names(), (std::vector<std::string>{"callback@8", "notify@16", "second@8"}));
}

TEST_F(EventsTest, ClosedEventDoesNotRun) {
  EFI_EVENT callback = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callback");
  const EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  bs()->SignalEvent(callback);
  ASSERT_EQ(bs()->CloseEvent(callback), EFI_SUCCESS);
  events.clear();
  bs()->RestoreTPL(old);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(bs()->SignalEvent(callback), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, GroupMembersRunTogether) {
  constexpr EFI_GUID kGroup = EFI_GUID_INIT(0x6A1E3C55, 0x11AA, 0x4B0C, 0x9D, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07);
  EFI_EVENT first = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "first", &kGroup);
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "second", &kGroup);
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "outsider");
  bs()->SignalEvent(first);
  EXPECT_EQ(Names(), (std::vector<std::string>{"first@8", "second@8"}));
  // A configuration table change signals the group of its GUID.
  log.clear();
  int table = 0;
  ASSERT_EQ(bs()->InstallConfigurationTable(&kGroup, &table), EFI_SUCCESS);
  EXPECT_EQ(log.size(), 2u);
  bs()->InstallConfigurationTable(&kGroup, nullptr);
}

TEST_F(EventsTest, CreateRefusesWhatTheStandardForbids) {
  struct Case {
    const char* name;
    UINT32 type;
    EFI_TPL tpl;
    bool withFunction;
  };
  const Case cases[] = {
      {"wait and signal together", EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true},
      {"notification without function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false},
      {"notification at application level", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true},
      {"notification at high level", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true},
      {"unknown type bit", 0x00000001, TPL_CALLBACK, true},
  };
  for (const Case& c : cases) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs()->CreateEvent(c.type, c.tpl, c.withFunction ? Record : nullptr, nullptr, &event),
              EFI_INVALID_PARAMETER)
        << c.name;
  }
  EXPECT_EQ(machine.Events().Count(), 0u);
}

TEST_F(EventsTest, LevelMisuseIsACallerFault) {
  bs()->RaiseTPL(TPL_NOTIFY);
  bs()->RaiseTPL(TPL_CALLBACK);      // lower than current
  bs()->RestoreTPL(TPL_HIGH_LEVEL);  // higher than current
  EXPECT_EQ(machine.Events().Tpl(), TPL_NOTIFY) << "a refused change keeps the level";
  ASSERT_EQ(machine.Faults().size(), 2u);
  EXPECT_NE(machine.Faults()[0].find("RaiseTPL(8)"), std::string::npos) << machine.Faults()[0];
  EXPECT_NE(machine.Faults()[1].find("RestoreTPL(31)"), std::string::npos) << machine.Faults()[1];
  // Services above their allowed level are faults too.
  void* buffer = nullptr;
  bs()->RaiseTPL(TPL_HIGH_LEVEL);
  bs()->AllocatePool(EfiBootServicesData, 8, &buffer);
  bs()->RestoreTPL(TPL_NOTIFY);
  bs()->FreePool(buffer);
  bs()->RestoreTPL(TPL_APPLICATION);
  ASSERT_EQ(machine.Faults().size(), 3u);
  EXPECT_NE(machine.Faults()[2].find("AllocatePool called at TPL 31"), std::string::npos) << machine.Faults()[2];
  machine.ClearFaults();
}

// ---- Timers and waiting ------------------------------------------------------------------------

constexpr UINT64 kMillisecond = 10000;  // in 100 ns units

TEST_F(EventsTest, TimersFireAsEmulatedTimeAdvances) {
  EFI_EVENT periodic = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "periodic");
  EFI_EVENT once = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "once");
  ASSERT_EQ(bs()->SetTimer(periodic, TimerPeriodic, 10 * kMillisecond), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(once, TimerRelative, 15 * kMillisecond), EFI_SUCCESS);
  machine.AdvanceTime(9 * kMillisecond);
  EXPECT_TRUE(log.empty());
  machine.AdvanceTime(26 * kMillisecond);  // now 35 ms
  EXPECT_EQ(Names(), (std::vector<std::string>{"periodic@8", "once@8", "periodic@8", "periodic@8"}));
  ASSERT_EQ(bs()->SetTimer(periodic, TimerCancel, 0), EFI_SUCCESS);
  log.clear();
  machine.AdvanceTime(100 * kMillisecond);
  EXPECT_TRUE(log.empty());
  // Stall moves time as well.
  bs()->SetTimer(once, TimerRelative, kMillisecond);
  bs()->Stall(1000);
  EXPECT_EQ(Names(), std::vector<std::string>{"once@8"});
  EXPECT_EQ(bs()->SetTimer(Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "no timer"), TimerRelative, 1),
            EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, WaitForEventJumpsToTheTimer) {
  EFI_EVENT other = nullptr;
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &other), EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  events.push_back(other);
  events.push_back(timer);
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 1000 * kMillisecond), EFI_SUCCESS);
  EFI_EVENT waited[] = {other, timer};
  UINTN index = 9;
  const UINT64 start = machine.Now();
  ASSERT_EQ(bs()->WaitForEvent(2, waited, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(machine.Now() - start, 1000 * kMillisecond);
  // The wait consumed the signal.
  EXPECT_EQ(bs()->CheckEvent(timer), EFI_NOT_READY);
}

TEST_F(EventsTest, WaitRefusesWhatCannotEnd) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  events.push_back(plain);
  UINTN index = 0;
  EFI_EVENT signalType = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "signal");
  EXPECT_EQ(bs()->WaitForEvent(1, &signalType, &index), EFI_INVALID_PARAMETER);
  const EFI_TPL old = bs()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(bs()->WaitForEvent(1, &plain, &index), EFI_UNSUPPORTED);
  bs()->RestoreTPL(old);
  // Nothing could ever signal this one: reported instead of hanging.
  EXPECT_EQ(bs()->WaitForEvent(1, &plain, &index), EFI_NOT_READY);
  ASSERT_EQ(machine.Faults().size(), 1u);
  EXPECT_NE(machine.Faults()[0].find("wait forever"), std::string::npos);
  machine.ClearFaults();
}

struct Poll {
  EFI_BOOT_SERVICES* bs;
  int calls = 0;
};

// A wait notification that finds its event ready on the third poll.
VOID EFIAPI ReadyOnThirdPoll(EFI_EVENT event, VOID* context) {
  auto* poll = static_cast<Poll*>(context);
  if (++poll->calls == 3) {
    poll->bs->SignalEvent(event);
  }
}

TEST_F(EventsTest, CheckEventPollsWaitNotifications) {
  Poll poll{bs()};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, ReadyOnThirdPoll, &poll, &event), EFI_SUCCESS);
  events.push_back(event);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_NOT_READY);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_NOT_READY);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_NOT_READY) << "CheckEvent clears the signal";
  EXPECT_EQ(poll.calls, 4);
}

}  // namespace
