// Events, timers and task-priority levels of the emulated platform.
//
// Time is emulated: it moves only through AdvanceTime (and Stall and WaitForEvent, which call it),
// so timer events fire at exact, repeatable moments.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "support/uefi/boot_services.h"

namespace zema {

class Machine;

class EventSystem {
 public:
  // One emulated timer tick, in 100 ns units: a periodic timer of period 0 fires once per tick.
  static constexpr std::uint64_t kTick = 100000;

  explicit EventSystem(Machine& machine);

  EFI_STATUS Create(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void* context, const EFI_GUID* group,
                    EFI_EVENT* event);
  EFI_STATUS Signal(EFI_EVENT event);
  EFI_STATUS Close(EFI_EVENT event);
  EFI_STATUS Check(EFI_EVENT event);
  EFI_STATUS Wait(UINTN count, EFI_EVENT* events, UINTN* index);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, std::uint64_t triggerTime);
  // Signals every event of the group (used for configuration-table groups too).
  void SignalGroup(const EFI_GUID& group);

  // Raising to a lower level or restoring to a higher one is a caller fault: recorded, level kept.
  EFI_TPL Raise(EFI_TPL newTpl);
  void Restore(EFI_TPL oldTpl);
  EFI_TPL Tpl() const { return tpl_; }

  // Moves emulated time forward, firing each due timer in time order.
  void AdvanceTime(std::uint64_t hundredNanoseconds);
  std::uint64_t Now() const { return now_; }

  bool Valid(EFI_EVENT event) const { return events_.contains(Key(event)); }
  // The events whose notification function lies in [begin, end): an image's, before it goes.
  std::vector<EFI_EVENT> NotifyingWithin(std::uintptr_t begin, std::uintptr_t end) const;
  std::size_t Count() const { return events_.size(); }
  // After an emulated reset: the level goes back to what it was when the guarded run began and
  // nothing stays queued.
  void AbandonTo(EFI_TPL tpl);

  // Every event, timer and queue, the level and the time as they stood.
  struct Saved;
  Saved Save() const;
  void Restore(const Saved& saved);

 private:
  struct Event {
    UINT32 type;
    EFI_TPL notifyTpl;
    EFI_EVENT_NOTIFY notify;
    void* context;
    std::optional<EFI_GUID> group;
    bool signaled = false;
    bool queued = false;
    // Timer state.
    bool armed = false;
    std::uint64_t due = 0;
    std::uint64_t period = 0;  // 0: relative (one shot)
    std::uint64_t armOrder = 0;
  };

  static std::uintptr_t Key(EFI_EVENT event) { return reinterpret_cast<std::uintptr_t>(event); }
  Event* Find(EFI_EVENT event);
  void SignalOne(std::uintptr_t key, Event& event);
  void Queue(std::uintptr_t key, Event& event);
  void DispatchAbove(EFI_TPL level);
  std::optional<std::uintptr_t> NextTimer(std::uint64_t limit) const;

  Machine& machine_;
  std::map<std::uintptr_t, Event> events_;
  std::array<std::deque<std::uintptr_t>, TPL_HIGH_LEVEL + 1> queues_{};
  EFI_TPL tpl_ = TPL_APPLICATION;
  std::uint64_t now_ = 0;
  std::uint64_t nextKey_ = 1;
  std::uint64_t armCounter_ = 0;

 public:
  struct Saved {
    std::map<std::uintptr_t, Event> events;
    std::array<std::deque<std::uintptr_t>, TPL_HIGH_LEVEL + 1> queues;
    EFI_TPL tpl;
    std::uint64_t now, nextKey, armCounter;
  };
};

}  // namespace zema
