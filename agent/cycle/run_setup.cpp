/*
 * Takes an accepted backup job through its preparation until a transmitter has been started for
 * every volume. RunBackupSetup drives the helpers in order; each reads the cycle's lasting data
 * from `state` and leaves its results in `run`, where later steps pick them up. A non-zero code
 * from a helper ends the set-up at once, and stop requests are checked between the longer steps.
 * The order carries dependencies: the flags steer housekeeping and snapshots, the transfer
 * settings are needed for the notice and the connection, and the local cache is handed to the job
 * before its transmitters start.
 */
#include "agent/cycle/run_setup.h"

#include <thrift/Thrift.h>

#include <cstdio>

#include "agent/appliance/appliance_session.h"
#include "agent/cycle/appliance_call.h"
#include "agent/cycle/appliance_reporting.h"
#include "agent/cycle/backup_flags.h"
#include "agent/cycle/ignore_lists.h"
#include "agent/disk_upload/disk_steps.h"
#include "agent/local_cache/local_cache_setup.h"
#include "agent/platform/platform_info.h"
#include "agent/snapshots/open_files.h"
#include "agent/snapshots/snapshot_preparation.h"
#include "agent/transfer/volume_transmitter.h"
#include "agent/volume_model/control_files/control_file_housekeeping.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "common/util/text_helpers.h"
#include "winsim/clock/clock.h"

namespace {

// Settings only this step reads.
constexpr char kConfigureVss[] = "CONFIGURE_VSS";

// Notification events of the set-up.
constexpr unsigned kStartedEventId = 100;
constexpr unsigned kSnapshotFailedEventId = 501;
constexpr unsigned kNoVolumesEventId = 517;

// The snapshot tool's failure text that asks for a traced run: the appliance hears of it, the log
// and the event provider do not.
constexpr char kTracingPhrase[] = "Please re-run Drevik.EXE with the /tracing option";

// Compared with the whole exception text, so a reply worded differently counts as a failed call
// and ends the run instead of just turning name verification off.
constexpr char kUnknownLastSnapshotName[] = "Unknown function getLastSnapshotName";

CLogManager& Log() { return CLogManager::GetInstance(); }

// Utf8ToWide raises on bytes that are not UTF-8, and the texts passed here include parts that come
// from elsewhere, such as the snapshot tool's error, so they go through ValidUtf8Copy first.
std::wstring Wide(const std::string& text) { return Utf8ToWide(ValidUtf8Copy(text)); }

// Step 7: the appliance's last snapshot name, and whether it knows the call at all.
AgentMainResult AskLastSnapshotName(CycleState& state, BackupRun& run) {
  try {
    run.lastSnapshotName =
        CallAppliance(state.applianceClient, [](BackupManagerClientEx& c) { return c.getLastSnapshotName(); });
    Log().LogRaw(kLogToFile, L"Snapshot name verification is supported: %S. \r\n",
                 voduzo::EscapeOutsideText(run.lastSnapshotName));
  } catch (const apache::thrift::TException& e) {
    if (std::string(e.what()) != kUnknownLastSnapshotName) {
      Log().LogRaw(kLogToFile, L"getLastSnapshotName TException: %S \r\n", voduzo::EscapeOutsideText(e.what()));
      return kCycleLastSnapshotNameFailed;
    }
    Log().LogRaw(kLogToFile, L"Snapshot name verification is not supported. \r\n");
    // The run goes on without the check. The cleared name still reaches SelectPreviousSnapshotName
    // later, as the fallback for volumes that have no name of their own.
    run.snapshotNameVerification = false;
    run.lastSnapshotName.clear();
  }
  return 0;
}

// Steps 1 to 11: what the run needs before it asks for its transfer server.
AgentMainResult PrepareRun(CycleState& state, BackupRun& run) {
  CApplianceFeatures& features = state.applianceFeatures;
  // Kept in `run` rather than in a local variable, so that it outlasts this function and covers
  // the steps that follow.
  run.sleepPreventer = MakeSleepPreventer();
  // Only configures the channel; the connection is made by ConnectDataChannel, once the transfer
  // settings are known and the snapshots have passed their check.
  run.job.ConfigureDataChannel(state.stopEvent, state.applianceClient, state.networkLimit);
  if (!run.job.StartWorkers(CPlatformInfo::GetInstance().processorCount())) return kCycleCompletionPortFailed;
  if (StopRequestedAt(state, kCycleStopAfterWorkers)) return kCycleStopAfterWorkers;

  // Read once, so that the backup flags and the marking of control files work from the same
  // answer.
  const bool singleBinFile = features.isSupported(rezeze::ApplianceFeature::SINGLE_BIN_FILE);
  run.backupFlags = ComputeBackupFlags(run.jobMessageId, singleBinFile);
  if (AgentMainResult code = AskLastSnapshotName(state, run)) return code;
  // Without the LAST_SNAPSHOT_NAME feature this gives ok with an empty list and makes no call, so
  // only a failed call ends the run here.
  CAgentMain::SnapshotNames names = CAgentMain::GetLastSnapshotNames(
      state.applianceClient, features.contains(rezeze::ApplianceFeature::LAST_SNAPSHOT_NAME));
  if (!names.ok) return kCycleLastSnapshotNamesFailed;
  run.lastSnapshotNames = std::move(names.names);

  const SystemInfo& info = *state.systemInformation;
  // Needs the flags computed above: whether this is a full backup is one of the inputs for the
  // marking.
  MarkControlFilesForDeletion(VolumeIds(info.protectedSystem.volumes), WideGuid(state),
                              (run.backupFlags & BackupFlags::kFullBackup) != 0, singleBinFile);
  DeleteExpiredControlFiles(WideGuid(state), state.controlFileRetentionDays);
  run.diskManager = disk_manager::LoadAndSendDiskMetadata(features, state.applianceClient, state.Guid(),
                                                          info.installation, info.protectedSystem.excludedVolumes);
  if (StopRequestedAt(state, kCycleStopAfterHousekeeping)) return kCycleStopAfterHousekeeping;
  return 0;
}

// Step 14: event 100, for every job but a resumed one.
void RaiseStartNotice(CycleState& state, const BackupRun& run) {
  const winsim::LocalTime now = winsim::LocalTimeNow();
  // The format gives 19 characters for a four-digit year, so 32 leaves room for the terminator,
  // and snprintf would cut a longer text rather than write past the end.
  char started[32];
  std::snprintf(started, sizeof started, "%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day, now.hour,
                now.minute, now.second);
  // Reads the transfer settings without a check, so it may run only after PrepareTransfer has
  // delivered them.
  const std::wstring text = StartNoticeText(started, state.volumeList, state.registrator->GetServerAddress().value_or(""),
                                            run.transferSettings->host, state.modeText);
  Log().LogEvent(kStartedEventId, StartNoticeTitle(state.modeText).c_str(), L"%s", text);
}

// Step 18.
AgentMainResult CheckSnapshots(const CycleState& state, BackupRun& run) {
  // PrepareSnapshots must have filled the manager before this, as it is used without a check for
  // null.
  const SnapshotMgr& manager = *run.snapshotManager;
  const std::optional<std::string> failure =
      SnapshotCheckFailure(state.volumeList, manager.created(), manager.total(), manager.lastError());
  if (!failure) return 0;
  // Appended, not assigned, so text already in the reason stays in front. The search for the
  // tracing phrase below therefore covers the whole reason.
  run.failureReason += *failure;
  if (run.failureReason.find(kTracingPhrase) == std::string::npos) {
    Log().LogError(kLogToFile, L"%S \r\n", run.failureReason);
    Log().LogEvent(kSnapshotFailedEventId, L"Failed Backup - Could not create snapshot", L"%s", Wide(run.failureReason));
  }
  // Set in both cases: a failure kept out of the log and the events still counts and still ends
  // the run.
  run.failureCount = 1;
  return kCycleSnapshotsMismatch;
}

// Steps 15 to 20: the snapshots, their check, the open files and the writers' metadata.
AgentMainResult TakeSnapshots(CycleState& state, BackupRun& run) {
  if (state.Config().GetBoolOr(kConfigureVss, false)) ResetShadowStorageLimit(state.volumeList, &state.stopEvent);
  PrepareSnapshots(run.snapshotManager, state.volumeList, run.backupFlags, state.Guid(), &state.stopEvent);
  // Checked before the snapshot check, because a stop during the preparation can leave too few
  // snapshots and would otherwise be reported as a snapshot failure with event 501.
  if (StopRequestedAt(state, kCycleStopAfterSnapshots)) return kCycleStopAfterSnapshots;
  if (AgentMainResult code = CheckSnapshots(state, run)) return code;
  const OpenFileMethodFacts facts = GetOpenFileMethodFacts(CPlatformInfo::GetInstance());
  DetectOpenFiles(facts.useQuabbin64, facts.olderWindows, run.openFiles, &state.stopEvent);
  if (StopRequestedAt(state, kCycleStopAfterOpenFiles)) return kCycleStopAfterOpenFiles;
  // Joins the volumes with the open files found above and the snapshots taken before, so it has to
  // come last.
  run.writerMetadata = MapWriterMetadata(state.volumeList, run.openFiles, run.snapshotManager->GetSnapshots());
  return 0;
}

// Step 24: the verifier's cache when it is open, else a new one; then its failure wrapper.
AgentMainResult OpenLocalCache(CycleState& state, BackupRun& run) {
  // The verifier is told to stop before its cache is taken over for the backup.
  state.verifier.Stop();
  std::shared_ptr<LocalCache::ILocalCache> cache = state.verifier.GetLocalCache();
  // A cache that exists but is not enabled is treated like none, and a new one is created in its
  // place.
  if (cache && cache->IsEnabled()) {
    Log().LogInfo(kLogToFile, L"Local cache is already opened \r\n");
  } else {
    const rezeze::ProtectedSystem& record = state.applianceSystemRecord;
    const LocalCacheMetadata metadata{state.systemGuid.value_or(""), record.systemName, record.osName,
                                      state.server.value_or("")};
    cache = CreateLocalCache(state.Config(), *state.registrator, metadata, state.applianceClient);
    if (!cache) {
      Log().LogError(kLogToFile, L"Can't open local cache\r\n");
      run.failureReason = "Failed to open local cache.";
      run.failureCount = 1;
      return kCycleLocalCacheOpenFailed;
    }
  }
  run.job.UseLocalCache(std::move(cache), state.Config());
  return 0;
}

// Steps 25 and 26: the ignore patterns, then one transmitter per volume in list order.
void StartTransmitters(CycleState& state, BackupRun& run) {
  // Both lists end up in one, the custom patterns after the others, and every transmitter gets the
  // combined list.
  LoadIgnoreRegexes(run.ignorePatterns, "ignoreFiles", "rezeze_ignore.cfg");
  IgnorePatterns custom;
  LoadIgnoreRegexes(custom, "customignoreFiles", "custom_ignore.cfg");
  run.ignorePatterns.insert(run.ignorePatterns.end(), std::make_move_iterator(custom.begin()),
                            std::make_move_iterator(custom.end()));

  const bool namesFeature = state.applianceFeatures.contains(rezeze::ApplianceFeature::LAST_SNAPSHOT_NAME);
  // Clamps before the cast, since a negative limit would otherwise turn into a huge one: -1 would
  // become 4294967295, while here it becomes 0.
  const auto limit = [](std::int32_t mbps) { return static_cast<std::uint32_t>(std::max<std::int32_t>(mbps, 0)); };
  run.job.UseSystemInfo(*state.systemInformation);
  for (const VolumeEx& volume : state.volumeList) {
    TransmitterRequest request;
    request.systemGuid = state.Guid();
    request.volume = volume;
    // The snapshots are keyed by the volume's object name with a closing backslash, so a name
    // ending in "Volume{a}" is looked up as "Volume{a}\". The loop also covers volumes that are
    // not NTFS, which the snapshot check leaves out of its count.
    request.snapshots = run.snapshotManager->snapshotsByVolume()[volume.objectName + L"\\"];
    request.writerHelper = run.writerMetadata;
    // Prefers the volume's own entry in the appliance's list and falls back to the single last
    // snapshot name when the feature is off or the entry is absent or empty.
    request.previousSnapshotName =
        SelectPreviousSnapshotName(volume, run.lastSnapshotNames, run.lastSnapshotName, namesFeature);
    request.flags = run.backupFlags;
    request.ignorePatterns = run.ignorePatterns;
    request.fullMBps = limit(state.fullBackupDiskLimit);
    request.incrementalMBps = limit(state.diskLimit);
    run.job.StartTransmitter(std::move(request));
  }
}

}  // namespace

// Three volumes of which one is FAT32 need two snapshots: 3 - 1 = 2 passes. With only one snapshot
// the check fails, and the text names all volumes: "count of volumes (3) and Snapshots (1) do not
// match". When no set was created and the counts differ as well, both explanations appear, the
// failure text first.
std::optional<std::string> SnapshotCheckFailure(const std::vector<VolumeEx>& volumes, bool created,
                                                std::uint32_t snapshotCount, const std::string& failureText) {
  std::size_t others = 0;
  for (const VolumeEx& volume : volumes) {
    if (volume.volume.fileSystemName != "NTFS") ++others;
  }
  // `others` counts a subset of the volumes, so the subtraction cannot fall below zero.
  const bool countsDiffer = volumes.size() - others != snapshotCount;
  if (created && !countsDiffer) return std::nullopt;
  std::string reason = "Failed Backup - Could not create snapshot";
  if (!created && !failureText.empty()) reason += " (" + failureText + ")";
  if (countsDiffer) {
    reason += ", reason: count of volumes (" + std::to_string(volumes.size()) + ") and Snapshots (" +
              std::to_string(snapshotCount) + ") do not match";
  }
  return reason;
}

std::wstring StartNoticeTitle(const std::wstring& modeText) { return L"Backup is started - Mode: " + modeText + L"\r\n"; }

// Put together in UTF-8, because all parts but the mode are narrow strings, and widened once at
// the end. With no volumes the list is simply blank.
std::wstring StartNoticeText(const std::string& startTime, const std::vector<VolumeEx>& volumes,
                             const std::string& targetServer, const std::string& cloudServer,
                             const std::wstring& modeText) {
  std::vector<std::string> uuids;
  for (const VolumeEx& volume : volumes) uuids.push_back(volume.volume.uuid);
  const std::string text = "Backup started at " + startTime + "\n\nIncluded Volumes = " + JoinStrings(uuids, ", ") +
                           "\n Target backup server = " + targetServer + "\n Cloudserver = " + cloudServer +
                           "\n Backup Mode = " + WideToUtf8(modeText) + "\r\n";
  return Wide(text);
}

AgentMainResult RunBackupSetup(CycleState& state, BackupRun& run) {
  if (AgentMainResult code = PrepareRun(state, run)) return code;

  // Receives the failure reason as well, which the later steps append to.
  run.transferSettings =
      PrepareTransfer(state.applianceClient, *state.registrator, state.applianceFeatures, run.failureReason);
  if (!run.transferSettings) return kCyclePrepareTransferFailed;
  // Has to be caught here: with no volumes and no snapshots the counts in SnapshotCheckFailure
  // would be equal at 0. As it comes before the start notice, such a run raises event 517 but not
  // event 100.
  if (state.volumeList.empty()) {
    run.failureReason += "Failed Backup - No volumes selected for backup";
    Log().LogError(kLogToFile, L"%S \r\n", run.failureReason);
    Log().LogEvent(kNoVolumesEventId, L"Failed Backup - No volumes selected for backup", L"%s", Wide(run.failureReason));
    run.failureCount = 1;
    return kCycleNoVolumes;
  }
  // An empty mode text suppresses the notice.
  if (!state.modeText.empty()) RaiseStartNotice(state, run);

  if (AgentMainResult code = TakeSnapshots(state, run)) return code;
  // Done only after the snapshots have passed, so a run that fails on them opens no data
  // connection.
  if (!run.job.ConnectDataChannel(*run.transferSettings)) {
    Log().LogRaw(kLogToFile, L"Transport initialization did not complete successfully.\r\n");
    return kCycleTransportInitFailed;
  }
  // Only the result 2 ends the run; with any other result the set-up goes on. The senders use the
  // job's buffer manager, so this follows the connection.
  if (state.applianceFeatures.contains(rezeze::ApplianceFeature::DISK_LAYOUT) &&
      disk_manager::StartExtentSenders(run.diskManager, *run.job.bufferManager(), state.stopEvent) == 2)
    return kCycleExtentSendersFailed;
  if (StopRequestedAt(state, kCycleStopAfterExtentSenders)) return kCycleStopAfterExtentSenders;
  if (AgentMainResult code = OpenLocalCache(state, run)) return code;
  StartTransmitters(state, run);
  return 0;
}
