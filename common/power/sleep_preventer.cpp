/*
 * Runs a thread that sleeps for an interval, asks for the power status and, unless the machine is
 * on battery, requests that it stay awake. Stop sets a flag under the lock and wakes the thread,
 * which sees the flag in its wait.
 */
#include "common/power/sleep_preventer.h"

#include "common/logging/log_manager.h"

// The thread uses the other members at once, so it must remain the last one declared.
SleepPreventer::SleepPreventer(std::chrono::milliseconds interval, winsim::IPowerSource& power)
    : interval(interval), power(power), thread([this] { Loop(); }) {}

SleepPreventer::~SleepPreventer() { Stop(); }

void SleepPreventer::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (stopRequested) return;
    stopRequested = true;
  }
  wakeUp.notify_all();
  if (thread.joinable()) thread.join();
}

void SleepPreventer::Loop() {
  CLogManager& log = CLogManager::GetInstance();
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    // The lock is released only during this wait, so Stop can set its flag only between two
    // rounds, never in the middle of one.
    if (wakeUp.wait_for(hold, interval, [this] { return stopRequested; })) return;

    winsim::SystemPowerStatus status;
    winsim::WinError error = power.GetSystemPowerStatus(&status);
    if (error != winsim::kErrorSuccess) {
      if (!powerStatusFailureLogged) {
        log.LogError(kLogToFile, L"GetSystemPowerStatus failed. (0x%08lx)\r\n", error);
        powerStatusFailureLogged = true;
      }
      status.acLineStatus = winsim::kAcOffline;  // unknown power counts as battery here
    }
    if (status.acLineStatus == winsim::kAcOffline) continue;

    // One-shot (not continuous): resets the idle timer once.
    if (power.SetThreadExecutionState(winsim::kEsSystemRequired, &error) == 0 && !executionStateFailureLogged) {
      log.LogError(kLogToFile, L"SetThreadExecutionState failed. (0x%08lx)\r\n", error);
      executionStateFailureLogged = true;
    }
  }
}

std::unique_ptr<SleepPreventer> MakeSleepPreventer() {
  return std::make_unique<SleepPreventer>(kBackupSleepPreventerInterval);
}
