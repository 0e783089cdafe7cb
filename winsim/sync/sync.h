// Waitable objects of the stand-in layer: manual- and auto-reset events (copies share one event,
// as duplicated handles do), waits on one or many with a time-out, named events and mutexes in a
// process-local namespace, and the system thread pool's long work items. Everything here is safe
// to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

class Event {
 public:
  enum class ResetMode { kManual, kAuto };
  Event(ResetMode mode, bool initiallySet);

  // Set wakes every waiter of a manual-reset event, or releases exactly one waiter (or the next one
  // to come) of an auto-reset event.
  void Set() const;
  void Reset() const;
  // kWaitObject0 when the event is (or becomes) set within `ms`, else kWaitTimeout. A successful
  // wait on an auto-reset event resets it.
  std::uint32_t Wait(std::uint32_t ms) const;
  bool SameAs(const Event& other) const { return state_ == other.state_; }

  struct State;  // opaque

 private:
  friend std::uint32_t WaitAny(const std::vector<Event>& events, std::uint32_t ms);
  friend Event CreateNamedEvent(const std::wstring&, ResetMode, bool, bool*);
  std::shared_ptr<State> state_;
};

// Index of the first set event (lowest index wins when several are set), or kWaitTimeout;
// kWaitFailed for an empty list.
std::uint32_t WaitAny(const std::vector<Event>& events, std::uint32_t ms);

// Named objects live while any copy of them does. `existed` (optional) tells whether the name was
// taken already, as ERROR_ALREADY_EXISTS does; an existing event keeps its own mode and state.
Event CreateNamedEvent(const std::wstring& name, Event::ResetMode mode, bool initiallySet,
                       bool* existed = nullptr);

class NamedMutex {
 public:
  // Opens or creates the mutex of that name; an empty name makes an unnamed one.
  explicit NamedMutex(const std::wstring& name, bool* existed = nullptr);
  // kWaitObject0 once held (re-entrant for the holding thread), else kWaitTimeout.
  std::uint32_t Lock(std::uint32_t ms) const;
  void Unlock() const;

 private:
  std::shared_ptr<std::recursive_timed_mutex> mutex_;
};

// Runs `work` on a thread of its own, as a long work item of the system thread pool. The thread is
// detached; WaitForWorkItems lets the process wait until every item has returned.
WinError QueueLongWorkItem(std::function<void()> work);
// True when no item runs any more, false when `ms` passed first.
bool WaitForWorkItems(std::uint32_t ms);
// Test seam: the next queuing calls fail with `error` (0 restores normal queuing).
void SetWorkItemQueueFailure(WinError error);

}  // namespace winsim
