#include "winsim/sync/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <system_error>
#include <thread>

namespace winsim {

// A waiter registered on several events at once by WaitAny; Set() pokes it.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool poked = false;
};

struct Event::State {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  ResetMode mode = ResetMode::kManual;
  std::vector<Waiter*> waiters;

  // Takes the signal if there is one (an auto-reset event is consumed). Caller holds m.
  bool TryTake() {
    if (!set) return false;
    if (mode == ResetMode::kAuto) set = false;
    return true;
  }
};

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point Deadline(std::uint32_t ms) {
  if (ms == kInfinite) return Clock::time_point::max();
  return Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

Event::Event(ResetMode mode, bool initiallySet) : state_(std::make_shared<State>()) {
  state_->mode = mode;
  state_->set = initiallySet;
}

void Event::Set() const {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->set = true;
  if (state_->mode == ResetMode::kManual) state_->cv.notify_all();
  else state_->cv.notify_one();
  for (Waiter* w : state_->waiters) {
    std::lock_guard<std::mutex> wl(w->m);
    w->poked = true;
    w->cv.notify_one();
  }
}

void Event::Reset() const {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->set = false;
}

std::uint32_t Event::Wait(std::uint32_t ms) const {
  std::unique_lock<std::mutex> lock(state_->m);
  const auto deadline = Deadline(ms);
  while (!state_->TryTake()) {
    if (ms == kInfinite) state_->cv.wait(lock);
    else if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout && !state_->set)
      return kWaitTimeout;
  }
  return kWaitObject0;
}

std::uint32_t WaitAny(const std::vector<Event>& events, std::uint32_t ms) {
  if (events.empty()) return kWaitFailed;
  const auto deadline = Deadline(ms);
  Waiter waiter;
  // Register first, then look, so no Set between the look and the sleep is missed.
  for (const Event& e : events) {
    std::lock_guard<std::mutex> lock(e.state_->m);
    e.state_->waiters.push_back(&waiter);
  }
  auto takeFirst = [&]() -> int {
    for (size_t i = 0; i < events.size(); ++i) {
      std::lock_guard<std::mutex> lock(events[i].state_->m);
      if (events[i].state_->TryTake()) return static_cast<int>(i);
    }
    return -1;
  };
  int found = -1;
  for (;;) {
    {
      std::lock_guard<std::mutex> wl(waiter.m);
      waiter.poked = false;
    }
    found = takeFirst();
    if (found >= 0) break;
    std::unique_lock<std::mutex> wl(waiter.m);
    auto poked = [&] { return waiter.poked; };
    if (ms == kInfinite) {
      waiter.cv.wait(wl, poked);
    } else if (!waiter.cv.wait_until(wl, deadline, poked)) {
      wl.unlock();
      found = takeFirst();  // an event set right at the deadline still counts
      break;
    }
  }
  for (const Event& e : events) {
    std::lock_guard<std::mutex> lock(e.state_->m);
    auto& ws = e.state_->waiters;
    ws.erase(std::remove(ws.begin(), ws.end(), &waiter), ws.end());
  }
  return found >= 0 ? static_cast<std::uint32_t>(found) : kWaitTimeout;
}

namespace {

std::mutex g_namesMutex;
std::map<std::wstring, std::weak_ptr<Event::State>>& EventNames() {
  static auto* names = new std::map<std::wstring, std::weak_ptr<Event::State>>;
  return *names;
}
std::map<std::wstring, std::weak_ptr<std::recursive_timed_mutex>>& MutexNames() {
  static auto* names = new std::map<std::wstring, std::weak_ptr<std::recursive_timed_mutex>>;
  return *names;
}

}  // namespace

Event CreateNamedEvent(const std::wstring& name, Event::ResetMode mode, bool initiallySet,
                       bool* existed) {
  Event event(mode, initiallySet);
  if (existed) *existed = false;
  if (name.empty()) return event;
  std::lock_guard<std::mutex> lock(g_namesMutex);
  std::weak_ptr<Event::State>& slot = EventNames()[name];
  if (auto live = slot.lock()) {
    event.state_ = live;
    if (existed) *existed = true;
  } else {
    slot = event.state_;
  }
  return event;
}

NamedMutex::NamedMutex(const std::wstring& name, bool* existed) {
  if (existed) *existed = false;
  if (name.empty()) {
    mutex_ = std::make_shared<std::recursive_timed_mutex>();
    return;
  }
  std::lock_guard<std::mutex> lock(g_namesMutex);
  std::weak_ptr<std::recursive_timed_mutex>& slot = MutexNames()[name];
  mutex_ = slot.lock();
  if (mutex_) {
    if (existed) *existed = true;
  } else {
    mutex_ = std::make_shared<std::recursive_timed_mutex>();
    slot = mutex_;
  }
}

std::uint32_t NamedMutex::Lock(std::uint32_t ms) const {
  if (ms == kInfinite) {
    mutex_->lock();
    return kWaitObject0;
  }
  return mutex_->try_lock_for(std::chrono::milliseconds(ms)) ? kWaitObject0 : kWaitTimeout;
}

void NamedMutex::Unlock() const { mutex_->unlock(); }

namespace {

struct WorkItems {
  std::mutex m;
  std::condition_variable idle;
  int running = 0;
  WinError failure = kErrorSuccess;
};
WorkItems& Items() {
  static auto* items = new WorkItems;  // outlives detached threads at exit
  return *items;
}

}  // namespace

WinError QueueLongWorkItem(std::function<void()> work) {
  WorkItems& items = Items();
  {
    std::lock_guard<std::mutex> lock(items.m);
    if (items.failure != kErrorSuccess) return items.failure;
    ++items.running;
  }
  try {
    std::thread([work = std::move(work)]() mutable {
      work();
      work = nullptr;  // the item's captures go before it counts as finished
      WorkItems& done = Items();
      std::lock_guard<std::mutex> lock(done.m);
      if (--done.running == 0) done.idle.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(items.m);
    if (--items.running == 0) items.idle.notify_all();
    return kErrorNotEnoughMemory;
  }
  return kErrorSuccess;
}

bool WaitForWorkItems(std::uint32_t ms) {
  WorkItems& items = Items();
  std::unique_lock<std::mutex> lock(items.m);
  auto none = [&] { return items.running == 0; };
  if (ms == kInfinite) {
    items.idle.wait(lock, none);
    return true;
  }
  return items.idle.wait_for(lock, std::chrono::milliseconds(ms), none);
}

void SetWorkItemQueueFailure(WinError error) {
  std::lock_guard<std::mutex> lock(Items().m);
  Items().failure = error;
}

}  // namespace winsim
