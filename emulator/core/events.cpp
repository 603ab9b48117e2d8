// Events, timers and task-priority levels of the emulated platform.
#include "emulator/core/events.h"

#include <algorithm>
#include <limits>

#include "emulator/base/guid.h"
#include "emulator/base/text_format.h"
#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"

namespace zema {
namespace {

// Event values are opaque and never reused; they are not addresses, so a module that reads
// through one faults at once instead of reading emulator memory.
constexpr std::uintptr_t kEventTag = 0x4545000000000000ULL;

constexpr UINT32 kPlainTypeBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

// WaitForEvent gives up after this many polls that changed nothing (it would wait forever).
constexpr unsigned kMaxIdlePolls = 100000;

bool ValidType(UINT32 type) {
  return (type & ~kPlainTypeBits) == 0 || type == EVT_SIGNAL_EXIT_BOOT_SERVICES ||
         type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
}

}  // namespace

EventSystem::EventSystem(Machine& machine) : machine_(machine) {}

EventSystem::Event* EventSystem::Find(EFI_EVENT event) {
  auto it = events_.find(Key(event));
  return it == events_.end() ? nullptr : &it->second;
}

EFI_STATUS EventSystem::Create(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void* context,
                               const EFI_GUID* group, EFI_EVENT* event) {
  if (event == nullptr || !ValidType(type)) {
    return EFI_INVALID_PARAMETER;
  }
  // The two special signal types name their own group and cannot join another.
  if (group != nullptr && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return EFI_INVALID_PARAMETER;
  }
  const bool notifies = (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0;
  if ((type & EVT_NOTIFY_WAIT) && (type & EVT_NOTIFY_SIGNAL)) {
    return EFI_INVALID_PARAMETER;
  }
  // A notification needs a function and a level it can actually be dispatched at.
  if (notifies && (notify == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl >= TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  const std::uintptr_t key = kEventTag | (nextKey_++ << 4);
  Event record{.type = type,
               .notifyTpl = notifies ? notifyTpl : TPL_APPLICATION,
               .notify = notifies ? notify : nullptr,
               .context = const_cast<void*>(context),
               .group = group != nullptr ? std::optional<EFI_GUID>(*group) : std::nullopt};
  events_.emplace(key, record);
  *event = reinterpret_cast<EFI_EVENT>(key);
  return EFI_SUCCESS;
}

void EventSystem::Queue(std::uintptr_t key, Event& event) {
  if (!event.queued) {
    event.queued = true;
    queues_[event.notifyTpl].push_back(key);
  }
}

void EventSystem::SignalOne(std::uintptr_t key, Event& event) {
  event.signaled = true;
  if (event.type & EVT_NOTIFY_SIGNAL) {
    Queue(key, event);
  }
}

EFI_STATUS EventSystem::Signal(EFI_EVENT handle) {
  Event* event = Find(handle);
  if (event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!event->signaled) {
    if (event->group) {
      SignalGroup(*event->group);
      return EFI_SUCCESS;
    }
    SignalOne(Key(handle), *event);
  }
  const EFI_TPL current = tpl_;
  DispatchAbove(current);
  tpl_ = current;
  return EFI_SUCCESS;
}

void EventSystem::SignalGroup(const EFI_GUID& group) {
  for (auto& [key, event] : events_) {
    if (event.group && SameGuid(*event.group, group) && !event.signaled) {
      SignalOne(key, event);
    }
  }
  const EFI_TPL current = tpl_;
  DispatchAbove(current);
  tpl_ = current;
}

void EventSystem::DispatchAbove(EFI_TPL level) {
  for (;;) {
    EFI_TPL highest = TPL_HIGH_LEVEL;
    while (highest > level && queues_[highest].empty()) {
      --highest;
    }
    if (highest <= level) {
      return;
    }
    // Notifications run at their own level, highest first; one that signals a higher event
    // gets it dispatched inside its SignalEvent.
    tpl_ = highest;
    while (!queues_[highest].empty()) {
      const std::uintptr_t key = queues_[highest].front();
      queues_[highest].pop_front();
      Event* event = Find(reinterpret_cast<EFI_EVENT>(key));
      if (event == nullptr) {
        continue;
      }
      event->queued = false;
      if (event->type & EVT_NOTIFY_SIGNAL) {
        event->signaled = false;
      }
      const EFI_EVENT_NOTIFY notify = event->notify;
      void* const context = event->context;
      CallInto<TraceKind::Void>(
          "NotifyFunction",
          [&](TraceArgs& a) {
            a.In("Event", TraceKind::Event, reinterpret_cast<EFI_EVENT>(key))
                .In("Context", TraceKind::Pointer, context);
          },
          notify, reinterpret_cast<EFI_EVENT>(key), context);
      tpl_ = highest;
    }
  }
}

EFI_STATUS EventSystem::Close(EFI_EVENT handle) {
  Event* event = Find(handle);
  if (event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (event->queued) {
    auto& queue = queues_[event->notifyTpl];
    queue.erase(std::remove(queue.begin(), queue.end(), Key(handle)), queue.end());
  }
  events_.erase(Key(handle));
  machine_.Protocols().ForgetEvent(handle);
  return EFI_SUCCESS;
}

std::vector<EFI_EVENT> EventSystem::NotifyingWithin(std::uintptr_t begin, std::uintptr_t end) const {
  std::vector<EFI_EVENT> found;
  for (const auto& [key, event] : events_) {
    const auto notify = reinterpret_cast<std::uintptr_t>(event.notify);
    if (notify >= begin && notify < end) found.push_back(reinterpret_cast<EFI_EVENT>(key));
  }
  return found;
}

EFI_STATUS EventSystem::Check(EFI_EVENT handle) {
  Event* event = Find(handle);
  if (event == nullptr || (event->type & EVT_NOTIFY_SIGNAL)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!event->signaled && (event->type & EVT_NOTIFY_WAIT)) {
    // A wait notification polls its source; it may signal the event before we look again.
    Queue(Key(handle), *event);
    const EFI_TPL current = tpl_;
    DispatchAbove(current);
    tpl_ = current;
    event = Find(handle);
    if (event == nullptr) {
      return EFI_NOT_READY;
    }
  }
  if (event->signaled) {
    event->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS EventSystem::Wait(UINTN count, EFI_EVENT* events, UINTN* index) {
  if (tpl_ != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  if (count == 0 || events == nullptr || index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (unsigned idle = 0; idle < kMaxIdlePolls; ++idle) {
    for (UINTN i = 0; i < count; ++i) {
      const EFI_STATUS status = Check(events[i]);
      if (status != EFI_NOT_READY) {
        *index = i;
        return status;
      }
    }
    // Emulated time jumps to the next timer; with none armed, a tick lets wait notifications poll.
    const auto next = NextTimer(std::numeric_limits<std::uint64_t>::max());
    AdvanceTime(next ? events_.at(*next).due - std::min(now_, events_.at(*next).due) : kTick);
  }
  machine_.RecordFault(Format("WaitForEvent on %llu event(s): nothing signals them (it would wait forever)",
                              static_cast<unsigned long long>(count)));
  return EFI_NOT_READY;
}

EFI_STATUS EventSystem::SetTimer(EFI_EVENT handle, EFI_TIMER_DELAY type, std::uint64_t triggerTime) {
  Event* event = Find(handle);
  if (event == nullptr || !(event->type & EVT_TIMER) || type > TimerRelative) {
    return EFI_INVALID_PARAMETER;
  }
  event->armed = type != TimerCancel;
  if (type == TimerPeriodic) {
    event->period = triggerTime != 0 ? triggerTime : kTick;
    event->due = now_ + event->period;
  } else {
    // A relative time of 0 fires at the next advance of time.
    event->period = 0;
    event->due = now_ + std::max<std::uint64_t>(triggerTime, 1);
  }
  event->armOrder = ++armCounter_;
  return EFI_SUCCESS;
}

std::optional<std::uintptr_t> EventSystem::NextTimer(std::uint64_t limit) const {
  std::optional<std::uintptr_t> best;
  const Event* bestEvent = nullptr;
  for (const auto& [key, event] : events_) {
    if (!event.armed || event.due > limit) {
      continue;
    }
    if (bestEvent == nullptr || event.due < bestEvent->due ||
        (event.due == bestEvent->due && event.armOrder < bestEvent->armOrder)) {
      best = key;
      bestEvent = &event;
    }
  }
  return best;
}

void EventSystem::AdvanceTime(std::uint64_t hundredNanoseconds) {
  const std::uint64_t target = now_ + std::min(hundredNanoseconds, std::numeric_limits<std::uint64_t>::max() - now_);
  while (const auto key = NextTimer(target)) {
    Event& event = events_.at(*key);
    now_ = std::max(now_, event.due);
    if (event.period != 0) {
      event.due += event.period;
      event.armOrder = ++armCounter_;
    } else {
      event.armed = false;
    }
    Signal(reinterpret_cast<EFI_EVENT>(*key));
  }
  now_ = target;
}

EFI_TPL EventSystem::Raise(EFI_TPL newTpl) {
  const EFI_TPL old = tpl_;
  if (newTpl < tpl_ || newTpl > TPL_HIGH_LEVEL) {
    machine_.RecordFault(Format("RaiseTPL(%llu) while at %llu: a raise may not lower the level",
                                static_cast<unsigned long long>(newTpl), static_cast<unsigned long long>(tpl_)));
    return old;
  }
  tpl_ = newTpl;
  return old;
}

void EventSystem::Restore(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) {
    machine_.RecordFault(Format("RestoreTPL(%llu) while at %llu: a restore may not raise the level",
                                static_cast<unsigned long long>(oldTpl), static_cast<unsigned long long>(tpl_)));
    return;
  }
  DispatchAbove(oldTpl);
  tpl_ = oldTpl;
}

void EventSystem::AbandonTo(EFI_TPL tpl) {
  for (auto& queue : queues_) {
    queue.clear();
  }
  for (auto& [key, event] : events_) {
    event.queued = false;
  }
  tpl_ = tpl;
}

EventSystem::Saved EventSystem::Save() const { return {events_, queues_, tpl_, now_, nextKey_, armCounter_}; }

void EventSystem::Restore(const Saved& saved) {
  events_ = saved.events;
  // Per level: a deque's copy allocates its blocks even when empty.
  for (std::size_t level = 0; level < queues_.size(); level++) {
    queues_[level].assign(saved.queues[level].begin(), saved.queues[level].end());
  }
  tpl_ = saved.tpl;
  now_ = saved.now;
  nextKey_ = saved.nextKey;
  armCounter_ = saved.armCounter;
}

}  // namespace zema
