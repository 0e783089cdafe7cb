// Vuvovo: the agent's service object. OnStart records the build in the registry, registers the tray
// program for logon and queues the worker, which runs the backup cycle, pauses about a minute and
// runs it again until OnStop asks it to end. One object per process; OnStart and OnStop come from
// the service shell's threads, the worker runs on a long work item of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/cycle/agent_cycle.h"
#include "common/service/service_base.h"
#include "common/service/service_names.h"
#include "winsim/sync/sync.h"

// The agent service's names, texts and log channel.
const ServiceIdentity& AgentServiceIdentity();

// What the worker runs; tests replace the cycle functions and shorten the pause. The pause between
// passes is pauseSteps waits of pauseStep on the process clock (winsim/clock), so a machine's time
// scale or a test's manual clock shortens it too.
struct WorkerHooks {
  std::function<std::int32_t(LocalCache::LocalCacheVerifier&, const winsim::Event&)> agentMain = AgentMain;
  std::function<bool(const winsim::Event&)> korrMain = KorrMain;
  unsigned pauseSteps = 60;
  std::chrono::milliseconds pauseStep{1000};
};

class Vuvovo : public CServiceBase {
 public:
  explicit Vuvovo(WorkerHooks hooks = WorkerHooks{});
  ~Vuvovo() override;

  void OnStart(std::uint32_t argc, wchar_t** argv) override;
  void OnStop() override;

  // Queues WorkerLoop as a long work item; throws the system error code when that fails.
  void QueueWorkerLoop();
  // Returns only after a stop request; stoppedEvent is signalled on every way out.
  void WorkerLoop();

 private:
  std::int32_t RunCycle(bool korr, LocalCache::LocalCacheVerifier& verifier);

  std::atomic<int> stopping_{0};
  winsim::Event stoppedEvent_{winsim::Event::ResetMode::kManual, false};
  winsim::Event stopRequestEvent_{winsim::Event::ResetMode::kManual, false};
  WorkerHooks hooks_;
};

// The program entry: -install, -remove, -interactive or (without an option) the service. Returns 0,
// or 1 after a failed -install or -remove.
int ServiceProgramMain(int argc, wchar_t** argv);
