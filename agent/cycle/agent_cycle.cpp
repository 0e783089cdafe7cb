#include "agent/cycle/agent_cycle.h"

#include "agent/clusters/cluster_info_loader.h"
#include "agent/cycle/cycle_dispatch.h"
#include "agent/cycle/cycle_record.h"
#include "agent/cycle/cycle_startup.h"
#include "agent/cycle/cycle_state.h"
#include "agent/volumes/backup_volumes.h"
#include "common/logging/log_manager.h"

namespace {

// The hand-over to the backup set-up, which this agent does not have: the job is not started and
// the cycle says so, as the failure of its set-up.
AgentMainResult HandOverBackupJob(const CycleState&) {
  CLogManager::GetInstance().LogError(kLogToFile,
                                      L"The backup job was not started: this agent has no backup set-up.\r\n");
  return kCyclePrepareTransferFailed;
}

AgentMainResult RunCycle(CycleState& state) {
  if (AgentMainResult code = RunStartupSteps(state)) return code;
  if (AgentMainResult code = RunSystemRecordSteps(state)) return code;
  if (AgentMainResult code = RunDispatchSteps(state)) return code;
  return HandOverBackupJob(state);
}

// The end of every cycle: the keep-alive stops, and the client, the Registrator and the process-wide
// objects made for the cycle are released, so nothing carries into the next one.
void EndCycle(CycleState& state) {
  if (state.keepAlive) state.keepAlive->Stop();
  state.keepAlive.reset();
  state.applianceClient = CSafeClient<BackupManagerClientEx>();
  state.registrator.reset();
  state.clusterLoader.reset();
  CDeletableSingleton<CClusterInfoLoader>::DeleteInstance();
  CDeletableSingleton<CBackupVolumes>::DeleteInstance();
}

}  // namespace

std::int32_t AgentMain(LocalCache::LocalCacheVerifier& verifier, const winsim::Event& stopRequest) {
  CycleState state(verifier, stopRequest);
  // Also when a step raises: the worker's catch-all then sees a cycle that left nothing running.
  struct EndOnExit {
    CycleState& state;
    ~EndOnExit() { EndCycle(state); }
  } end{state};
  state.resultCode = RunCycle(state);
  return ApplyNoWorkUpdateRule(state.resultCode, state.systemUpdated);
}
