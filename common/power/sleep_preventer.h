// SleepPreventer: keeps a machine on mains power awake while a backup runs, by resetting the
// system's idle timer once every interval from a thread of its own. The owner makes it when a backup
// starts and stops it when done; destruction stops it too. Stop may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "winsim/power/power.h"

class SleepPreventer {
 public:
  // Starts the thread; the first request is made one `interval` after the start. The agent passes
  // 30 seconds; `power` stays in use until Stop returns.
  explicit SleepPreventer(std::chrono::milliseconds interval, winsim::IPowerSource& power = winsim::SystemPower());
  ~SleepPreventer();
  SleepPreventer(const SleepPreventer&) = delete;
  SleepPreventer& operator=(const SleepPreventer&) = delete;

  // Ends the thread at once and waits for it; later calls do nothing.
  void Stop();

 private:
  void Loop();

  std::condition_variable wakeUp;
  std::mutex lock;
  bool stopRequested = false;
  const std::chrono::milliseconds interval;
  winsim::IPowerSource& power;
  bool powerStatusFailureLogged = false;
  bool executionStateFailureLogged = false;
  std::thread thread;
};

// The interval of the preventer a backup runs with.
inline constexpr std::chrono::milliseconds kBackupSleepPreventerInterval{30000};
// A new preventer on the system's power source with that interval.
std::unique_ptr<SleepPreventer> MakeSleepPreventer();
