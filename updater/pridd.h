// Pridd: the updater service object. OnStart queues the worker, which runs an update check at once
// and then one in each UPDATE_INTERVAL cycle at a pseudo-random minute, until OnStop asks it to end
// or a check ends the process after running the installer. One object per process; OnStart and
// OnStop come from the service shell's threads, the worker runs on a long work item of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/service/service_base.h"
#include "updater/update_check.h"
#include "winsim/sync/sync.h"

inline constexpr wchar_t kUpdaterServiceName[] = L"VoduzoPridd";
const ServiceIdentity& UpdaterServiceIdentity();

// The cycle length in minutes from UPDATE_INTERVAL: a number as strtoul reads it (so "-1" wraps to
// 4294967295); empty, not a number, above 32 bits or 0 give 60.
std::uint32_t ParseUpdateInterval(std::wstring_view text);

// What the worker runs; tests replace the check. Its waits are one-second sleeps on the process
// clock (winsim/clock), so a test's manual clock runs them.
struct UpdaterHooks {
  std::function<int(const std::wstring& updaterPath, const std::wstring& agentPath)> checkForUpdate =
      [](const std::wstring& up, const std::wstring& ap) { return CheckForUpdate(up, ap); };
};

class Pridd : public CServiceBase {
 public:
  explicit Pridd(UpdaterHooks hooks = UpdaterHooks{});
  ~Pridd() override = default;

  void OnStart(std::uint32_t argc, wchar_t** argv) override;
  // Throws the wait's code (kWaitTimeout) when the worker has not ended within 30 s.
  void OnStop() override;

  // Queues WorkerLoop as a long work item; throws the system error code when that fails.
  void StartWorker();
  // The schedule; the worker-done event is set on every way out.
  void WorkerLoop();

 private:
  // Waits `minutes` in one-second sleeps; false as soon as a stop was asked for.
  bool WaitMinutes(std::uint64_t minutes);
  void RunCheck(const std::wstring& updaterPath, const std::wstring& agentPath);

  std::atomic<std::int32_t> stopping_{0};
  winsim::Event workerDone_{winsim::Event::ResetMode::kManual, false};
  UpdaterHooks hooks_;
};

// The program entry: -install, -remove, -interactive, -debug[=ms] or (without an option) the service.
// Returns 0, or 1 after a failed -install or -remove.
int UpdaterProgramMain(int argc, wchar_t** argv);
