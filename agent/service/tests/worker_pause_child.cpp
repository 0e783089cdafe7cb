// A child for the time-scale test: runs the worker with its own pause between two cycles that find
// no work, then stops it and prints the machine's time scale and the steady time from the start of
// the first cycle to the start of the second, in milliseconds.
#include <cstdio>

#include "agent/service/vuvovo.h"
#include "common/logging/log_manager.h"
#include "winsim/clock/clock.h"

int main() {
  CLogManager::GetInstance().SelectChannel(kChannelAgent);
  winsim::Event second(winsim::Event::ResetMode::kManual, false);
  winsim::SteadyClock::time_point firstStart, secondStart;
  int calls = 0;
  WorkerHooks hooks;  // the worker's own pause
  hooks.agentMain = [&](LocalCache::LocalCacheVerifier&, const winsim::Event&) {
    if (calls++ == 0) {
      firstStart = winsim::SteadyClock::now();
    } else if (calls == 2) {
      secondStart = winsim::SteadyClock::now();
      second.Set();
    }
    return kCycleNoWork;
  };
  Vuvovo service(hooks);
  service.QueueWorkerLoop();
  second.Wait(winsim::kInfinite);
  service.OnStop();
  if (!winsim::WaitForWorkItems(30000)) return 2;
  const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(secondStart - firstStart);
  std::printf("%u %lld\n", winsim::TimeScale(), static_cast<long long>(passed.count()));
  return 0;
}
