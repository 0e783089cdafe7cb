#include "agent/cycle/agent_cycle.h"

#include <algorithm>
#include <exception>
#include <string>

#include "agent/cycle/backup_monitor.h"
#include "agent/cycle/backup_run.h"
#include "agent/cycle/cycle_dispatch.h"
#include "agent/cycle/cycle_record.h"
#include "agent/cycle/cycle_startup.h"
#include "agent/cycle/cycle_state.h"
#include "agent/cycle/end_steps.h"
#include "agent/cycle/run_setup.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"

namespace {

AgentMainResult RunCycle(CycleState& state, BackupRun& run) {
  if (AgentMainResult code = RunStartupSteps(state)) return code;
  if (AgentMainResult code = RunSystemRecordSteps(state)) return code;
  const AgentMainResult dispatched = RunDispatchSteps(state);
  run.jobMessageId = state.workMessage.msgId;
  if (dispatched != 0) return dispatched;
  if (AgentMainResult code = RunBackupSetup(state, run)) return code;
  return MonitorBackup(state, run, state.resultCode);
}

// What the worker's catch-all makes of a cycle that raised.
constexpr AgentMainResult kCycleRaised = 1;

// An exception ended the cycle: a run the monitor watched counts as failed with the exception's
// text, so the end steps report it rather than complete it.
void NoteException(CycleState& state, BackupRun& run, const std::string& what) {
  CLogManager::GetInstance().LogError(kLogToFile, L"The backup cycle was ended by an exception: %S \r\n", what);
  if (run.failureCount >= 0) {
    run.failureReason += "The backup was ended by an internal error: " + what + "\n";
    run.failureCount = std::max(run.failureCount, 0) + 1;
  }
  state.resultCode = kCycleRaised;
}

}  // namespace

std::int32_t AgentMain(LocalCache::LocalCacheVerifier& verifier, const winsim::Event& stopRequest) {
  CycleState state(verifier, stopRequest);
  BackupRun run(CycleTransmitterFactory());
  // Also when an end step raises: the worker's catch-all then sees a cycle that left nothing running.
  struct ReleaseOnExit {
    CycleState& state;
    BackupRun& run;
    ~ReleaseOnExit() { ReleaseCycle(state, run); }
  } release{state, run};
  try {
    state.resultCode = RunCycle(state, run);
  } catch (const std::exception& e) {
    NoteException(state, run, voduzo::EscapeOutsideText(e.what()));
    RunEndSteps(state, run, state.resultCode);
    throw;
  } catch (...) {
    NoteException(state, run, "unknown exception");
    RunEndSteps(state, run, state.resultCode);
    throw;
  }
  state.resultCode = RunEndSteps(state, run, state.resultCode);
  return ApplyNoWorkUpdateRule(state.resultCode, state.systemUpdated);
}
