/*
 * Winds a cycle down in a fixed order in which later steps rely on earlier ones. The transmitters
 * are stopped and the transfer buffers taken back before the hash queues are flushed, because that
 * flush borrows a pooled buffer. Its outcome feeds the code and counts that decide whether the
 * local cache gets its upkeep, and the code then passes through the completion with the appliance,
 * which gives the cycle's result. CycleState and BackupRun carry what the steps share, and the
 * last step releases the client, workers and managers they hold.
 */
#include "agent/cycle/end_steps.h"

#include "agent/clusters/cluster_info_loader.h"
#include "agent/cycle/appliance_reporting.h"
#include "agent/cycle/backup_monitor.h"
#include "agent/cycle/backup_policy.h"
#include "agent/cycle/completion.h"
#include "agent/local_cache/local_cache_trim.h"
#include "agent/local_cache/verification_files.h"
#include "agent/volumes/backup_volumes.h"
#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "common/util/file_helpers.h"
#include "winsim/process/child_process.h"

namespace {

constexpr unsigned kShutdownPauseEventId = 102;

CLogManager& Log() { return CLogManager::GetInstance(); }

// The first end steps: the transmitters told to stop and awaited, the transfer buffers back.
void StopTheRun(CycleState& state, BackupRun& run) {
  // A stop signalled when the job message is already NO_OP gets no pause lines.
  if (IsEventSignaled(state.stopEvent) && run.jobMessageId != rezeze::WorkMessageType::NO_OP) {
    const wchar_t* pause = L"Backup Pause due to agent shutdown\r\n";
    Log().LogInfo(kLogToFile, L"%s", std::wstring(pause));
    Log().LogEvent(kShutdownPauseEventId, pause,
                   L"The running backup has been paused because Agent services are shutting down. Backup will be "
                   L"resumed when agent services are next started.\r\n");
  }
  // The stop is asked for before the wait, or the wait would be for threads still at work. The
  // buffers are reclaimed last, as a running transmitter may still hold some.
  run.job.RequestStop();
  run.job.WaitForTransmitters();
  if (!run.job.CleanTransport()) {
    Log().LogRaw(kLogToFile, L"An unrecoverable error has ocurred. Retrying later \r\n");
    winsim::ExitWithCode(1);
  }
}

// Step 3, after a clean run with a cache: its upkeep and the verification's next run.
void KeepUpLocalCache(CycleState& state, BackupRun& run) {
  const std::shared_ptr<LocalCache::ILocalCache> cache = run.job.localCache();
  CConfigFile& config = state.Config();
  (void)cache->Flush();
  const LocalCache::OptionalVerificationStats stats = LocalCache::LoadVerificationStats();
  LocalCache::TrimLocalCache(config, cache.get(), stats);
  LocalCache::DeleteMissingBlocksBitmaps(state.Guid(), state.volumeList);
  const std::string policyType = FetchPolicyType(state.applianceClient);
  SendLocalCacheVerificationStats(state.verifier, state.applianceClient);
  const std::shared_ptr<SnapshotMgr> manager = run.snapshotManager;
  // The function keeps its own reference to the manager, so it can still look up devices after
  // ReleaseCycle has reset run.snapshotManager. The manager's keys end in a backslash and the
  // object name does not, hence the one added. The last record is the newest snapshot; no manager
  // or no record gives an empty name.
  const LocalCache::SnapshotDeviceFunction snapshotDevice = [manager](const VolumeEx& volume) -> std::wstring {
    if (!manager) return {};
    const std::vector<SnapshotInfo>& records = manager->snapshotsByVolume()[volume.objectName + L"\\"];
    return records.empty() ? std::wstring() : Utf8ToWide(ValidUtf8Copy(records.back().shadowCopyDeviceName));
  };
  state.verifier.Start(config, state.Guid(), policyType, cache, state.volumeList, snapshotDevice);
}

// Step 5: a finished run's snapshots are still there; the answer changes nothing.
void VerifySnapshots(CycleState& state, BackupRun& run) {
  if (run.snapshotManager->VerifySnapshotsPresent()) {
    Log().LogRaw(kLogToFile, L"Snapshots verification was done successfully\r\n");
    return;
  }
  Log().LogError(kLogToFile, L"Snapshot was deleted unexpectedly after backup completion\r\n");
  if (state.Config().GetBoolText(setting::kUseZirovad, false))
    Log().LogWarning(kLogToFile, L"Filesystem delta will be used for the next backup\r\n");
}

}  // namespace

AgentMainResult RunEndSteps(CycleState& state, BackupRun& run, AgentMainResult code) {
  StopTheRun(state, run);

  // This comes before the upkeep test because a failed flush changes the code, and a cache is then
  // only flushed and dropped.
  code = run.job.FlushHashQueues(run.failureReason, run.applianceErrors, run.failureCount, code);
  RefreshBusinessHours(state.applianceClient);
  const bool cacheHeld = run.job.cacheHeld();
  // One counted failure is enough to skip the upkeep: with kCycleDone, failureCount 1 and the rest
  // 0, the cache is neither trimmed nor verified, yet it is still flushed and dropped below.
  if (code == kCycleDone && run.failureCount == 0 && run.applianceErrors == 0 && run.runningCount == 0 && cacheHeld)
    KeepUpLocalCache(state, run);
  if (cacheHeld && !run.job.FlushAndDropCache()) {
    Log().LogError(kLogToFile, L"Failed to flush LocalCache\r\n");
    // This replaces the code of an earlier failure, such as that of a hash queue, and is what the
    // completion is given.
    code = kCycleLocalCacheFlushFailed;
  }
  // VerifySnapshots uses the manager without a test of its own, so the test has to stay here.
  if (run.jobMessageId == rezeze::WorkMessageType::NO_OP && run.snapshotManager) VerifySnapshots(state, run);

  const CompletionResult completion = CompleteWithAppliance(state, run, code);
  code = completion.code;
  // The keep-alive runs on through the completion and is stopped only when that call has returned.
  if (state.keepAlive) state.keepAlive->Stop();

  JobOutcome outcome;
  outcome.failureCount = run.failureCount;
  outcome.networkStatus = completion.networkStatus;
  outcome.jobMessageId = run.jobMessageId;
  outcome.saveSnapshotName = run.snapshotNameVerification;
  outcome.newSnapshotName = completion.newSnapshotName;
  run.job.SettleControlFiles(outcome, state.systemGuid ? WideGuid(state) : std::wstring());
  if (completion.networkStatus > 0 || run.jobMessageId == rezeze::WorkMessageType::PAUSED_BACKUP) {
    Log().LogRaw(kLogToFile, L"Did not release snapshots. Network status: %d, Appliance status: %d, Service: %s\r\n",
                 completion.networkStatus, run.jobMessageId,
                 IsEventSignaled(state.stopEvent) ? L"Stopping" : L"Running");
  }
  run.job.StopWorkers();
  if (state.agentConfiguration != nullptr && !state.Config().GetValue(setting::kForceFullBackup).empty()) {
    // Cleared and synced so that one request forces one full backup; left in place, the value
    // would still be there for the next cycle.
    state.Config().SetValue(setting::kForceFullBackup, "");
    state.Config().Sync();
  }
  run.job.DetachClient(state.stopEvent);
  ReleaseCycle(state, run);
  return code;
}

void ReleaseCycle(CycleState& state, BackupRun& run) {
  run.sleepPreventer.reset();
  // After the normal end steps this is a second stop. It is the first when the release follows a
  // step that raised earlier.
  if (state.keepAlive) state.keepAlive->Stop();
  state.applianceClient = CSafeClient<BackupManagerClientEx>();
  state.registrator.reset();
  state.keepAlive.reset();
  state.clusterLoader.reset();
  // Both are process-wide, so without these deletions the next cycle would find this one's
  // selection and cluster information.
  CDeletableSingleton<CBackupVolumes>::DeleteInstance();
  CDeletableSingleton<CClusterInfoLoader>::DeleteInstance();
  run.job.ReleaseWorkersAndChannel();
  run.snapshotManager.reset();
  run.diskManager.reset();
  run.job.ReleaseTransmitters();
}
