// BaseThread: a thread object with a manual-reset event and a virtual run, base of the completion
// port workers and the transmitters. The owner starts it once, sets the stop flag and signals the
// event to ask it to end, and polls the running flag; the flags are atomics, read and written from
// any thread. Destroying it while its thread still runs asks it to stop and waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "winsim/sync/sync.h"

class BaseThread {
 public:
  BaseThread() = default;
  virtual ~BaseThread();
  BaseThread(const BaseThread&) = delete;
  BaseThread& operator=(const BaseThread&) = delete;

  // Creates the event (manual-reset, unsignalled) and the thread; false when no thread could be made.
  bool start();
  // The thread's body; its result is the thread's exit code.
  virtual std::uint32_t run() = 0;

  bool IsRunning() const { return running_.load(); }
  bool IsStopRequested() const { return stop_.load(); }
  // Sets the stop flag and signals the event.
  void RequestStop();
  const winsim::ThreadHandle& thread() const { return thread_; }
  const std::optional<winsim::Event>& event() const { return event_; }

  // Test seam: runs on every thread `start` makes from now on, before the running flag is set (a
  // hook that blocks stands for a thread the system is slow to run); empty removes it.
  static void SetStartHookForTesting(std::function<void()> hook);

 private:
  winsim::ThreadHandle thread_;
  std::optional<winsim::Event> event_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
};
