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
  TimedWait wait(state_->m, state_->cv, ms);
  std::unique_lock<std::mutex> lock(state_->m);
  return wait.Until(lock, [&] { return state_->TryTake(); }) ? kWaitObject0 : kWaitTimeout;
}

std::uint32_t WaitAny(const std::vector<Event>& events, std::uint32_t ms) {
  if (events.empty()) return kWaitFailed;
  Waiter waiter;
  TimedWait wait(waiter.m, waiter.cv, ms);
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
    if (!wait.Until(wl, [&] { return waiter.poked; })) {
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
std::map<std::wstring, std::weak_ptr<NamedMutex::State>>& MutexNames() {
  static auto* names = new std::map<std::wstring, std::weak_ptr<NamedMutex::State>>;
  return *names;
}
WinError g_mutexCreateFailure = kErrorSuccess;  // under g_namesMutex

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

struct NamedMutex::State {
  std::mutex m;
  std::condition_variable released;
  std::thread::id owner;
  unsigned depth = 0;
};

NamedMutexOpen CreateNamedMutex(const std::wstring& name) {
  NamedMutexOpen open;
  std::lock_guard<std::mutex> lock(g_namesMutex);
  if (g_mutexCreateFailure != kErrorSuccess) {
    open.error = g_mutexCreateFailure;
    return open;
  }
  std::shared_ptr<NamedMutex::State> state;
  if (!name.empty()) {
    std::weak_ptr<NamedMutex::State>& slot = MutexNames()[name];
    state = slot.lock();
    if (state) {
      open.error = kErrorAlreadyExists;
    } else {
      state = std::make_shared<NamedMutex::State>();
      slot = state;
    }
  } else {
    state = std::make_shared<NamedMutex::State>();
  }
  open.mutex = NamedMutex(std::move(state));
  return open;
}

void SetNamedMutexCreateFailure(WinError error) {
  std::lock_guard<std::mutex> lock(g_namesMutex);
  g_mutexCreateFailure = error;
}

std::uint32_t NamedMutex::Lock(std::uint32_t ms) const {
  State& s = *state_;
  const std::thread::id me = std::this_thread::get_id();
  TimedWait wait(s.m, s.released, ms);
  std::unique_lock<std::mutex> lock(s.m);
  const bool held = wait.Until(lock, [&] {
    if (s.depth != 0 && s.owner != me) return false;
    s.owner = me;
    ++s.depth;
    return true;
  });
  return held ? kWaitObject0 : kWaitTimeout;
}

WinError NamedMutex::Unlock() const {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.m);
  if (s.depth == 0 || s.owner != std::this_thread::get_id()) return kErrorNotOwner;
  if (--s.depth == 0) {
    s.owner = std::thread::id();
    s.released.notify_one();
  }
  return kErrorSuccess;
}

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
