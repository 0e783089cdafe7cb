/*
 * Ends a backup towards the appliance, once the monitor has set the run's counts and job message
 * id. A clean run is first checked with the appliance, and those checks can make it unclean, so
 * the same test is made again before one ending is chosen: success, cancel, failure, or no report.
 * Each ending also settles the status file, the snapshots and the transfer bitmaps. The outcome
 * travels back in CompletionResult, while BackupRun is updated for the steps that follow.
 */
#include "agent/cycle/completion.h"

#include <thrift/TApplicationException.h>

#include <chrono>

#include "agent/cycle/appliance_call.h"
#include "agent/cycle/appliance_reporting.h"
#include "agent/status/service_status.h"
#include "agent/transfer/volume_transmitter.h"
#include "common/config/setting_names.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/util/text_helpers.h"
#include "winsim/clock/clock.h"

namespace {

constexpr unsigned kCompletedEventId = 104;
// Compared with the exception's whole text to recognise an appliance that lacks the call; any
// other wording counts as an error.
constexpr char kUnknownLastSnapshotName[] = "Unknown function getLastSnapshotName";

CLogManager& Log() { return CLogManager::GetInstance(); }

std::string Outside(std::string_view text) { return voduzo::EscapeOutsideText(text); }

// Used in log lines; -1 marks a run without a snapshot manager.
int SnapshotLevel(const BackupRun& run) { return run.snapshotManager ? run.snapshotManager->snapshotLevel() : -1; }

// failureCount must be exactly 0: its initial -1, for a run that never reached a result, is not
// clean. A transmitter still running or a pending message also rules success out.
bool Clean(const BackupRun& run) {
  return run.failureCount == 0 && run.applianceErrors == 0 && run.runningCount == 0 &&
         run.jobMessageId == rezeze::WorkMessageType::NO_OP;
}

// Step 6: the appliance's checks of a clean run. The refreshed names' text, when there is one.
std::string CheckWithAppliance(CycleState& state, BackupRun& run, AgentMainResult& code) {
  const CSafeClient<BackupManagerClientEx>& client = state.applianceClient;
  // A failed update is recorded but doesn't stop the health check below; it does prevent the
  // snapshot names from being refreshed.
  if (state.systemInformation) {
    try {
      const rezeze::ProtectedSystem& record = state.systemInformation->protectedSystem;
      CallAppliance(client, [&](BackupManagerClientEx& c) { c.updateProtectedSystem(record); });
      Log().LogRaw(kLogToFile, L"Updated volume information and usage statistics.\r\n");
    } catch (const apache::thrift::TException& e) {
      Log().LogRaw(kLogToFile, L"updateProtectedSystem TException: %S \r\n", Outside(e.what()));
      run.applianceErrors = 1;
      code = kCycleUpdateAfterBackupFailed;
    }
  }
  Log().LogRaw(kLogToFile, L"Checking backup health status on appliance (snapshot level was %d) \r\n",
               SnapshotLevel(run));
  try {
    // A refusal and a failed call are kept apart: a refusal raises failureCount and is reported as
    // a failed backup, while an exception raises applianceErrors alone and leads to no report.
    if (!CallAppliance(client, [](BackupManagerClientEx& c) { return c.backupCompleteCheck(); })) {
      run.failureCount = 1;
      run.failureReason += "Backup status check on appliance failed\n";
      Log().LogError(kLogToFile, L"%S", run.failureReason);
      code = kCycleCompleteCheckRefused;
    }
  } catch (const apache::thrift::TException& e) {
    Log().LogRaw(kLogToFile, L"backupCompleteCheck TException: %S \r\n", Outside(e.what()));
    ++run.applianceErrors;
    code = kCycleCompleteCheckFailed;
  }
  // The names in the volumes' meta files may move on only when both checks passed; otherwise they
  // would describe a backup that was not accepted.
  if (run.failureCount != 0 || run.applianceErrors != 0 || run.jobMessageId != 0) return {};
  const CAgentMain::RefreshedNames refreshed = CAgentMain::RefresLastSnapshotNames(
      client, state.volumeList, state.applianceFeatures.contains(rezeze::ApplianceFeature::LAST_SNAPSHOT_NAME));
  if (!refreshed.ok) {
    run.failureReason += "Unable to update snapshot names in meta files.\n";
    code = kCycleSystemInfoFailed;
    run.applianceErrors = 1;
  }
  // Returned even when the refresh failed, but then applianceErrors is 1, the run is no longer
  // clean, and the caller doesn't use the text.
  return refreshed.text;
}

// Callers sort the answer three ways: 0 is accepted, 1 is treated as a report that failed, and any
// other value makes them preserve the transfer bitmaps.
std::int32_t Report(CycleState& state, const BackupRun& run, bool success) {
  return CAgentMain::CompleteBackup(state.applianceClient, success, (run.backupFlags & BackupFlags::kResume) != 0,
                                    run.failureReason,
                                    !state.applianceFeatures.isSupported(rezeze::ApplianceFeature::SINGLE_BIN_FILE));
}

void SetTime(const char* key, std::uint64_t seconds) {
  ServiceStatus::Instance().SetNumber(key, static_cast<std::int64_t>(seconds));
}

// "backup_status" "Idle", and the percentage of the run gone.
void ShowIdle() {
  ServiceStatus& status = ServiceStatus::Instance();
  status.SetString(status_key::kBackupStatus, BackupStatusName(BackupStatus::Idle));
  if (!status.GetString(status_key::kBackupProgress).empty()) status.Remove(status_key::kBackupProgress);
}

// Step 9.4: the name the volumes keep of this backup.
std::string NewSnapshotName(CycleState& state, BackupRun& run, const std::string& refreshed, AgentMainResult& code) {
  // Names already refreshed by the checks save a second call. Otherwise the appliance is asked,
  // unless verification is off, in which case the name stays empty.
  if (!refreshed.empty()) return refreshed;
  if (!run.snapshotNameVerification) return {};
  try {
    return CallAppliance(state.applianceClient, [](BackupManagerClientEx& c) { return c.getLastSnapshotName(); });
  } catch (const apache::thrift::TException& e) {
    // An appliance without this call leaves the name empty and the code untouched. Any other
    // failure replaces the code, even one set by the completion report just before.
    if (std::string(e.what()) != kUnknownLastSnapshotName) {
      Log().LogRaw(kLogToFile, L"getLastSnapshotName TException: %S \r\n", Outside(e.what()));
      code = kCycleLastNameAfterBackupFailed;
      ++run.applianceErrors;
    }
  }
  return {};
}

// Step 9.5: the volumes missing, failed or in conflict, after a completed backup.
void SendVolumeAlerts(CycleState& state) {
  const SystemInfo& info = *state.systemInformation;
  if (!info.missingVolumes.empty()) {
    Log().LogError(kLogToFile, L"The following volumes were reported as missing during the backup: %S \r\n",
                   Outside(JoinWithConjunction(info.missingVolumes, ",", "and")));
  }
  if (!info.failedVolumes.empty()) {
    Log().LogError(kLogToFile, L"The following volumes failed to load during the backup: %S \r\n",
                   Outside(JoinWithConjunction(info.failedVolumes, ",", "and")));
  }
  try {
    // The backup has already been accepted at this point, so a failure of this call is never
    // turned into an error count or a result code.
    CallAppliance(state.applianceClient, [&](BackupManagerClientEx& c) {
      c.sendVolumeAlerts(info.missingVolumes, info.failedVolumes, info.conflictingVolumes);
    });
    const bool none = info.missingVolumes.empty() && info.failedVolumes.empty();
    Log().LogRaw(kLogToFile, L"Sending missing and failed volumes%s. \r\n", none ? L" is supported" : L"");
  } catch (const apache::thrift::TApplicationException& e) {
    if (e.getType() == apache::thrift::TApplicationException::UNKNOWN_METHOD)
      Log().LogRaw(kLogToFile, L"Sending missing and failed volumes is not supported. \r\n");
  } catch (const apache::thrift::TException& e) {
    Log().LogRaw(kLogToFile, L"sendVolumeAlerts TException: %S. \r\n", Outside(e.what()));
  }
}

// Step 9.
void CompleteSuccess(CycleState& state, BackupRun& run, const std::string& refreshed, std::uint64_t completed,
                     CompletionResult& result) {
  ShowIdle();
  // Cleared before the report, which passes the reason along, so that a successful backup carries
  // no leftover text.
  run.failureReason.clear();
  Log().LogRaw(kLogToFile, L"Telling appliance the backup was successful (snapshot level was %d) \r\n",
               SnapshotLevel(run));
  bool backupCompleted = false;
  const std::int32_t answer = Report(state, run, true);
  if (answer == 0) {
    // Snapshots are released only after the appliance has accepted the backup; with the other
    // answers they stay.
    if (run.snapshotManager) run.snapshotManager->ReleaseSnapshots();
    CConfigFile& config = state.Config();
    // The setting serves one backup. The file is synchronised only when RemoveValue returns true.
    if (config.RemoveValue(setting::kSendDumpsNext)) config.Sync();
    SetTime(status_key::kLastCompletedBackupTime, completed);
    SetTime(status_key::kLastBackupSuccessTime, completed);
    const wchar_t* done = L"Backup job completed successfully\r\n";
    Log().LogInfo(kLogToFile, L"%s", std::wstring(done));
    Log().LogEvent(kCompletedEventId, done, L"%s", std::wstring(done));
    backupCompleted = true;
  } else if (answer == 1) {
    SetTime(status_key::kLastCompletedBackupTime, completed);
    // The success time is left alone here, and applianceErrors makes the final networkStatus 1, so
    // the control files are not settled as those of a clean run.
    result.code = kCycleCompletionReportFailed;
    run.applianceErrors = 1;
  } else {
    SetTime(status_key::kLastCompletedBackupTime, completed);
    Log().LogRaw(kLogToFile, L"Preserving transmitted bitmaps.\r\n");
    // The mark must be set before the control files are settled, because a clean settlement
    // deletes transfer bitmaps that don't carry it.
    run.job.PreserveTransferBitmaps();
  }
  // Asked after the completion report, whatever its answer was, so the name belongs to the state
  // the appliance reached with this backup.
  result.newSnapshotName = NewSnapshotName(state, run, refreshed, result.code);
  // The pointer test is needed because SendVolumeAlerts dereferences the system information
  // without testing it.
  if (backupCompleted && state.systemInformation) SendVolumeAlerts(state);
}

// Step 10.
void CompleteCancel(CycleState& state, BackupRun& run, std::uint64_t completed) {
  // Replaces whatever reason was gathered earlier, so the appliance hears of the cancellation
  // alone.
  run.failureReason = "Backup job canceled by user";
  Log().LogInfo(kLogToFile, L"%S\r\n", run.failureReason);
  (void)Report(state, run, false);
  // Done whatever the report answered, unlike the failure ending, which marks the bitmaps only for
  // some answers.
  run.job.PreserveTransferBitmaps();
  SetTime(status_key::kLastCompletedBackupTime, completed);
  // With verification off, later steps that consult this flag don't handle a snapshot name for a
  // cancelled run.
  run.snapshotNameVerification = false;
  if (run.snapshotManager) run.snapshotManager->ReleaseCurrentSnapshots();
}

// Step 11.
void ReportFailure(CycleState& state, BackupRun& run, std::uint64_t completed, CompletionResult& result) {
  ShowIdle();
  const std::int32_t answer = Report(state, run, false);
  SetTime(status_key::kLastCompletedBackupTime, completed);
  if (answer == 1) {
    result.code = kCycleFailureReportFailed;
    // The added 1 keeps the status above 0 even without earlier errors: 0 errors give 1, 2 give 3.
    // The caller replaces only a status of 0, so this value survives.
    result.networkStatus = run.applianceErrors + 1;
  } else if (answer != 0) {
    Log().LogRaw(kLogToFile, L"Preserving transmitted bitmaps.\r\n");
    run.job.PreserveTransferBitmaps();
  }
  if (run.snapshotManager) run.snapshotManager->ReleaseCurrentSnapshots();
}

}  // namespace

// Expects the monitor's final counts and id in run. The code passed in is the default result; the
// checks or the chosen ending may replace it.
CompletionResult CompleteWithAppliance(CycleState& state, BackupRun& run, AgentMainResult code) {
  CompletionResult result;
  std::string refreshed;
  if (Clean(run)) refreshed = CheckWithAppliance(state, run, code);
  result.code = code;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(winsim::CalendarNow().time_since_epoch());
  // Integer division drops the seconds, so the stored time is the start of the minute: 125 / 60 *
  // 60 gives 120.
  const std::uint64_t completed = static_cast<std::uint64_t>(now.count()) / 60 * 60;

  // Evaluated again because the checks may have raised a count. Cancel is tested before failure,
  // so a cancelled run that also has failures is reported as cancelled.
  if (Clean(run)) {
    CompleteSuccess(state, run, refreshed, completed, result);
  } else if (run.jobMessageId == rezeze::WorkMessageType::CANCEL_BACKUP) {
    CompleteCancel(state, run, completed);
  } else if (run.failureCount > 0) {
    ReportFailure(state, run, completed, result);
  }
  // Anything else (no result yet, a pause, a stopping service, a failed appliance call, a transmitter
  // still running): nothing is reported, the snapshots stay.
  if (result.networkStatus == 0) result.networkStatus = run.applianceErrors;
  // By now networkStatus holds the run's appliance errors, unless the failure ending had already
  // set its own value.
  return result;
}
