// The management service's worker threads: CThreadWorkerBase runs a worker's DoWork on a thread of
// its own, registered in the context's thread registry while it runs; CLogger and CPeriodicTasks are
// the two small workers (the poller and the dispatcher derive from the base too). A worker object
// belongs to the thread that made it and must outlive the thread it started; DoWork runs on that
// thread alone and ends when the context's stop event is set.
#pragma once

#include <chrono>
#include <cstdint>

#include "management/context/management_context.h"
#include "winsim/sync/sync.h"

class CThreadWorkerBase {
 public:
  explicit CThreadWorkerBase(ManagementContext& context) : context_(context) {}
  virtual ~CThreadWorkerBase() = default;
  CThreadWorkerBase(const CThreadWorkerBase&) = delete;
  CThreadWorkerBase& operator=(const CThreadWorkerBase&) = delete;

  // Runs ThreadStartRoutine on a new thread; an empty handle when no thread can be made.
  virtual winsim::ThreadHandle Start();
  // Registers the calling thread, runs DoWork, unregisters the thread; DoWork's result.
  static std::uint32_t ThreadStartRoutine(CThreadWorkerBase& worker);

 protected:
  // Waits for the stop event in steps of 30 s; 0.
  virtual std::uint32_t DoWork();

  ManagementContext& context_;
};

// Keeps a thread for the log channel: waits for the stop event (the channel's upkeep is
// CPeriodicTasks' rotation).
class CLogger : public CThreadWorkerBase {
 public:
  using CThreadWorkerBase::CThreadWorkerBase;

 protected:
  std::uint32_t DoWork() override;
};

// Two timers of one period each: the log channel's rotation when its file is too large, and the
// configuration reload. A failure (no log channel selected included) ends the worker with its line.
class CPeriodicTasks : public CThreadWorkerBase {
 public:
  static constexpr std::chrono::hours kPeriod{1};

  explicit CPeriodicTasks(ManagementContext& context, std::chrono::nanoseconds period = kPeriod)
      : CThreadWorkerBase(context), period_(period) {}

 protected:
  std::uint32_t DoWork() override;

 private:
  const std::chrono::nanoseconds period_;
};

// The calling thread's last system error as a Win32 code, for the "Last error" of failure lines.
std::uint32_t LastSystemError();
