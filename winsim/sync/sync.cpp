#include "winsim/sync/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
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
  bool set = false;
  ResetMode mode = ResetMode::kManual;
  std::optional<SteadyClock::time_point> due;  // a waitable timer's armed due time
  std::vector<Waiter*> waiters;

  // Turns a due time that has passed into the signal. Caller holds m.
  void Fire() {
    if (due && SteadyClock::now() >= *due) {
      set = true;
      due.reset();
    }
  }
  // Whether the event is signalled now. Caller holds m.
  bool Ready() {
    Fire();
    return set;
  }
  // Takes the signal if there is one (an auto-reset event is consumed). Caller holds m.
  bool TryTake() {
    if (!Ready()) return false;
    if (mode == ResetMode::kAuto) set = false;
    return true;
  }
  // Wakes every waiter so it looks again. Caller holds m.
  void Poke() {
    for (Waiter* w : waiters) {
      std::lock_guard<std::mutex> wl(w->m);
      w->poked = true;
      w->cv.notify_one();
    }
  }
};

Event::Event(ResetMode mode, bool initiallySet) : state_(std::make_shared<State>()) {
  state_->mode = mode;
  state_->set = initiallySet;
}

void Event::Set() const {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->set = true;
  state_->Poke();
}

void Event::Reset() const {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->set = false;
}

std::uint32_t Event::Wait(std::uint32_t ms) const {
  return WaitAny({*this}, ms) == 0 ? kWaitObject0 : kWaitTimeout;
}

namespace {

// The wait under WaitAny and WaitAll: registers on every event, then calls `take` (which looks under
// the events' own locks and takes what it needs) until it succeeds, the time is up, or it fails. It
// sleeps until an event is set or a timer among them comes due, bounded by `ms` of clock time.
template <class Take>
bool WaitFor(const std::vector<Event::State*>& states, std::uint32_t ms, Take take) {
  Waiter waiter;
  const std::optional<SteadyClock::time_point> deadline =
      ms == kInfinite ? std::nullopt : std::optional(SteadyClock::now() + std::chrono::milliseconds(ms));
  // Register first, then look, so no Set between the look and the sleep is missed.
  for (Event::State* s : states) {
    std::lock_guard<std::mutex> lock(s->m);
    s->waiters.push_back(&waiter);
  }
  bool taken = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> wl(waiter.m);
      waiter.poked = false;
    }
    if ((taken = take())) break;
    std::optional<SteadyClock::time_point> wake = deadline;
    for (Event::State* s : states) {
      std::lock_guard<std::mutex> lock(s->m);
      if (s->due && (!wake || *s->due < *wake)) wake = s->due;
    }
    const SteadyClock::time_point now = SteadyClock::now();
    if (deadline && now >= *deadline) break;  // looked once more at the deadline above
    std::uint32_t sleepMs = kInfinite;
    if (wake) {
      // Rounded up, so the clock has reached the wake time when the sleep ends.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(*wake - now, SteadyClock::duration(0)));
      sleepMs = static_cast<std::uint32_t>(std::min<std::int64_t>(left.count(), kInfinite - 1));
    }
    TimedWait wait(waiter.m, waiter.cv, sleepMs);
    std::unique_lock<std::mutex> wl(waiter.m);
    wait.Until(wl, [&] { return waiter.poked; });
  }
  for (Event::State* s : states) {
    std::lock_guard<std::mutex> lock(s->m);
    auto& ws = s->waiters;
    ws.erase(std::remove(ws.begin(), ws.end(), &waiter), ws.end());
  }
  return taken;
}

// Each event's state once, in one order for every caller (the order WaitAll locks them in).
std::vector<Event::State*> DistinctStates(const std::vector<std::shared_ptr<Event::State>>& all) {
  std::vector<Event::State*> states;
  for (const auto& s : all) states.push_back(s.get());
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  return states;
}

}  // namespace

std::uint32_t WaitAny(const std::vector<Event>& events, std::uint32_t ms) {
  if (events.empty()) return kWaitFailed;
  std::vector<std::shared_ptr<Event::State>> all;
  for (const Event& e : events) all.push_back(e.state_);
  const std::vector<Event::State*> states = DistinctStates(all);
  std::uint32_t found = kWaitTimeout;
  WaitFor(states, ms, [&] {
    for (std::size_t i = 0; i < events.size(); ++i) {
      std::lock_guard<std::mutex> lock(events[i].state_->m);
      if (events[i].state_->TryTake()) {
        found = static_cast<std::uint32_t>(i);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::uint32_t WaitAll(const std::vector<Event>& events, std::uint32_t ms) {
  if (events.empty()) return kWaitFailed;
  std::vector<std::shared_ptr<Event::State>> shared;
  for (const Event& e : events) shared.push_back(e.state_);
  const std::vector<Event::State*> states = DistinctStates(shared);
  const bool all = WaitFor(states, ms, [&] {
    std::vector<std::unique_lock<std::mutex>> locks;
    for (Event::State* s : states) locks.emplace_back(s->m);
    for (Event::State* s : states)
      if (!s->Ready()) return false;
    for (Event::State* s : states) s->TryTake();
    return true;
  });
  return all ? kWaitObject0 : kWaitTimeout;
}

WaitableTimer::WaitableTimer() : event_(Event::ResetMode::kManual, false) {}

void WaitableTimer::SetRelative(std::chrono::nanoseconds due) const {
  Event::State& s = *event_.state_;
  std::lock_guard<std::mutex> lock(s.m);
  s.set = false;
  s.due = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(due);
  s.Poke();  // waiters work out their wake time anew
}

void WaitableTimer::Cancel() const {
  Event::State& s = *event_.state_;
  std::lock_guard<std::mutex> lock(s.m);
  s.Fire();  // a due time already passed has signalled
  s.due.reset();
}

struct ThreadHandle::State {
  Event done{Event::ResetMode::kManual, false};
  std::mutex m;
  std::optional<std::uint32_t> exitCode;
};

namespace {

// The calling thread's handle state; for a thread not made by Start it is made on first use and
// signals the end when the thread's locals go.
struct CurrentThreadSlot {
  std::shared_ptr<ThreadHandle::State> state;
  ~CurrentThreadSlot() {
    if (state) state->done.Set();
  }
};
thread_local CurrentThreadSlot t_currentThread;

}  // namespace

ThreadHandle ThreadHandle::Start(std::function<std::uint32_t()> routine) {
  auto state = std::make_shared<State>();
  std::thread([state, routine = std::move(routine)]() mutable {
    t_currentThread.state = state;
    const std::uint32_t code = routine();
    routine = nullptr;  // the routine's captures go before the thread counts as ended
    {
      std::lock_guard<std::mutex> lock(state->m);
      state->exitCode = code;
    }
    state->done.Set();
  }).detach();
  return ThreadHandle(std::move(state));
}

ThreadHandle ThreadHandle::Current() {
  if (!t_currentThread.state) {
    t_currentThread.state = std::make_shared<State>();
    std::lock_guard<std::mutex> lock(t_currentThread.state->m);
    t_currentThread.state->exitCode = 0;
  }
  return ThreadHandle(t_currentThread.state);
}

const Event& ThreadHandle::done() const { return state_->done; }

std::optional<std::uint32_t> ThreadHandle::ExitCode() const {
  if (!state_ || done().Wait(0) != kWaitObject0) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->exitCode;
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
