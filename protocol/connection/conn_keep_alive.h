// CConnKeepAlive: a thread that pings the control service through the shared client handle at a
// fixed interval, so a broken connection is noticed and restored between a pass's own calls. Owned
// and driven (Start, Stop, destruction) by one thread; the pinger thread shares only state it owns
// a share of, so a pinger given up on at Stop may finish later without touching freed memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "backup_manager_client_ex.h"
#include "safe_client.h"
#include "winsim/sync/sync.h"

class CConnKeepAlive {
 public:
  static constexpr std::uint32_t kStopWaitMs = 20'000;

  // `callerStop` (may be null) is only waited on; a copy of it is kept.
  CConnKeepAlive(const winsim::Event* callerStop, CSafeClient<BackupManagerClientEx> client,
                 std::uint32_t intervalSeconds);
  ~CConnKeepAlive();
  CConnKeepAlive(const CConnKeepAlive&) = delete;
  CConnKeepAlive& operator=(const CConnKeepAlive&) = delete;

  // Starts the thread once; a second call while started does nothing.
  void Start();
  // Asks the thread to end and waits up to the stop wait for it. A thread still inside a ping then
  // is left to finish on its own, and the connection is marked so the next call reconnects.
  void Stop();

  void SetStopWaitForTesting(std::uint32_t ms) { stopWaitMs_ = ms; }

  // Test seam for the failures a caller must handle: while set, every construction (kCreate) or
  // every Start (kStart) raises std::runtime_error with `what`, as a failed creation of the ping
  // thread's event or timer would. kNone clears it. Process-wide; safe from any thread.
  enum class FailurePoint { kNone, kCreate, kStart };
  static void SetFailureForTesting(FailurePoint point, std::string what = {});

 private:
  struct Shared {
    std::optional<winsim::Event> callerStop;
    winsim::Event ownStop{winsim::Event::ResetMode::kManual, false};
    winsim::Event finished{winsim::Event::ResetMode::kManual, false};
    CSafeClient<BackupManagerClientEx> client;
    std::chrono::milliseconds interval;
  };
  static void ThreadPing(const std::shared_ptr<Shared>& shared);
  static void Ping(Shared& shared);

  std::optional<winsim::Event> callerStop_;
  CSafeClient<BackupManagerClientEx> client_;
  std::int64_t dueTime_;  // relative, in 100 ns units (negative)
  std::shared_ptr<Shared> running_;
  std::thread thread_;
  bool started_ = false;
  std::uint32_t stopWaitMs_ = kStopWaitMs;
};
