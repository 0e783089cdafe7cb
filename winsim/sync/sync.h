// Waitable objects of the stand-in layer: manual- and auto-reset events (copies share one event,
// as duplicated handles do), manual-reset waitable timers, thread handles, waits on one or many
// (any or all) with a time-out, named events and mutexes in a process-local namespace, and the
// system thread pool's long work items. Time-outs and due times are measured on the process clock
// (winsim/clock), so a time scale or a test's manual clock governs them too. Everything here is
// safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "winsim/clock/clock.h"
#include "winsim/errors/win_error.h"

namespace winsim {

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
  friend std::uint32_t WaitAll(const std::vector<Event>& events, std::uint32_t ms);
  friend Event CreateNamedEvent(const std::wstring&, ResetMode, bool, bool*);
  friend class WaitableTimer;
  std::shared_ptr<State> state_;
};

// Index of the first set event (lowest index wins when several are set), or kWaitTimeout;
// kWaitFailed for an empty list. Timers and thread handles take part through their events.
std::uint32_t WaitAny(const std::vector<Event>& events, std::uint32_t ms);
// kWaitObject0 once every event is set at the same moment (auto-reset ones are then all taken
// together, none before), else kWaitTimeout; kWaitFailed for an empty list.
std::uint32_t WaitAll(const std::vector<Event>& events, std::uint32_t ms);

// A manual-reset waitable timer without a period. Copies share one timer; event() is what waits
// take. The signal comes when the clock passes the due time and stays until the timer is set again.
class WaitableTimer {
 public:
  WaitableTimer();  // not armed, not signalled

  // Clears the signal and arms the timer `due` of clock time from now (SetWaitableTimer with a
  // negative, relative due time); a due time of zero or less signals at once.
  void SetRelative(std::chrono::nanoseconds due) const;
  // Disarms; the signal state stays as it is.
  void Cancel() const;
  const Event& event() const { return event_; }

 private:
  Event event_;
};

// A thread handle. Copies share one thread, as duplicated handles do; done() is set once the thread
// has ended and stays set. Closing a handle (dropping every copy) neither waits for the thread nor
// ends it. Ordered by identity, so handles may key a map.
class ThreadHandle {
 public:
  ThreadHandle() = default;  // no thread
  // Runs `routine` on a new thread, whose exit code is the routine's result. Throws std::system_error
  // when no thread can be made.
  static ThreadHandle Start(std::function<std::uint32_t()> routine);
  // The calling thread's own handle (DuplicateHandle of the current-thread pseudo handle): the same
  // thread on every call. For a thread that Start did not make, done() is set when it exits.
  static ThreadHandle Current();

  explicit operator bool() const { return state_ != nullptr; }
  // The thread's end as a waitable event. Only for a handle that holds a thread.
  const Event& done() const;
  std::uint32_t Wait(std::uint32_t ms) const { return done().Wait(ms); }
  // The routine's result once it has returned (0 for a thread that Start did not make).
  std::optional<std::uint32_t> ExitCode() const;

  bool operator==(const ThreadHandle& other) const { return state_ == other.state_; }
  bool operator<(const ThreadHandle& other) const { return state_ < other.state_; }

  struct State;  // opaque

 private:
  explicit ThreadHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Named objects live while any copy of them does. `existed` (optional) tells whether the name was
// taken already, as ERROR_ALREADY_EXISTS does; an existing event keeps its own mode and state.
Event CreateNamedEvent(const std::wstring& name, Event::ResetMode mode, bool initiallySet,
                       bool* existed = nullptr);

struct NamedMutexOpen;

// A mutex owned by one thread at a time, re-entrant for its owner. Copies share one mutex.
class NamedMutex {
 public:
  // kWaitObject0 once held, else kWaitTimeout.
  std::uint32_t Lock(std::uint32_t ms) const;
  // Gives up one level of ownership; kErrorNotOwner (and nothing changes) when the calling thread
  // does not hold it.
  WinError Unlock() const;

  struct State;  // opaque

 private:
  friend NamedMutexOpen CreateNamedMutex(const std::wstring& name);
  explicit NamedMutex(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct NamedMutexOpen {
  std::optional<NamedMutex> mutex;  // empty when creation failed
  // What CreateMutexW leaves as the last error: kErrorAlreadyExists when the name was taken (the
  // mutex is still given), kErrorSuccess for a new one, or the failure.
  WinError error = kErrorSuccess;
};

// Opens the mutex of that name, or creates it when no copy of it lives; an empty name makes an
// unnamed one. Not owned by the caller either way.
NamedMutexOpen CreateNamedMutex(const std::wstring& name);
// Test seam: the next creations fail with `error` (0 restores normal creation).
void SetNamedMutexCreateFailure(WinError error);

// Runs `work` on a thread of its own, as a long work item of the system thread pool. The thread is
// detached; WaitForWorkItems lets the process wait until every item has returned.
WinError QueueLongWorkItem(std::function<void()> work);
// True when no item runs any more, false when `ms` passed first.
bool WaitForWorkItems(std::uint32_t ms);
// Test seam: the next queuing calls fail with `error` (0 restores normal queuing).
void SetWorkItemQueueFailure(WinError error);

}  // namespace winsim
