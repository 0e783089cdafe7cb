/*
 * Takes the cycle from the checked-in appliance to the decision whether a backup runs.
 * RunDispatchSteps sends the configuration map when the appliance has that feature, stores the
 * limits in the cycle state, then fetches the pending message. DispatchWork is a plain table from
 * message id to outcome; it touches no state, and RunDispatchSteps applies its answer to the
 * status file, the mode text and the log. A result of 0 lets the backup start.
 */
#include "agent/cycle/cycle_dispatch.h"

#include "agent/cycle/appliance_call.h"
#include "agent/cycle/appliance_reporting.h"
#include "agent/cycle/backup_policy.h"
#include "agent/status/service_status.h"
#include "common/config/setting_names.h"
#include "common/local_cache_config/local_cache_secure_config.h"
#include "common/logging/log_manager.h"

namespace {

// Settings only this step reads.
constexpr char kMaxReadMbPerVolume[] = "MAX_READ_MB_PER_VOLUME";
constexpr char kMaxReadMbPerVolumeForFull[] = "MAX_READ_MB_PER_VOLUME_FOR_FULL";

// The notification event of a resumed backup job.
constexpr unsigned kResumedEventId = 103;

CLogManager& Log() { return CLogManager::GetInstance(); }

// Step 30: the limits from the appliance's policy, else from rezeze.cfg.
void ReadThrottling(CycleState& state) {
  state.backupPolicy = ReadBackupPolicy(state.applianceClient);
  // One source serves all three limits: with a policy, rezeze.cfg is not consulted, not even for a
  // single value.
  state.policyInUse = state.backupPolicy.has_value();
  if (state.policyInUse) {
    state.diskLimit = PolicyGetInt("disk", *state.backupPolicy);
    state.fullBackupDiskLimit = PolicyGetInt("disk_full", *state.backupPolicy);
    state.networkLimit = PolicyGetDouble("network", *state.backupPolicy);
  } else {
    CConfigFile& config = state.Config();
    // A missing setting becomes 0, which the log lines below show as unlimited.
    state.diskLimit = config.GetIntOr(kMaxReadMbPerVolume, 0);
    state.fullBackupDiskLimit = config.GetIntOr(kMaxReadMbPerVolumeForFull, 0);
    state.networkLimit = config.GetDoubleOr(setting::kNetworkMbps, 0.0);
  }
  Log().LogRaw(kLogToFile, L"Throttling parameters retrieved from %s: \r\n", state.policyInUse ? L"server" : L"config file");
  Log().LogRaw(kLogToFile, L"Volume reading speed limit: %d MBps%s.\r\n", state.diskLimit, UnlimitedSuffix(state.diskLimit));
  Log().LogRaw(kLogToFile, L"Volume reading speed limit for full backup: %d MBps%s.\r\n", state.fullBackupDiskLimit,
               UnlimitedSuffix(state.fullBackupDiskLimit));
  Log().LogRaw(kLogToFile, L"Network speed limit: %0.1f Mbps%s.\r\n", state.networkLimit, UnlimitedSuffix(state.networkLimit));
}

}  // namespace

std::map<std::string, std::string> MakeAgentConfiguration(CycleState& state) {
  // A copy, so the removals and defaults below change what is sent and leave the loaded
  // configuration as it is.
  std::map<std::string, std::string> map = state.Config().values();
  // A secret left in rezeze.cfg (by an older agent or by hand) never leaves the machine.
  std::erase_if(map, [](const auto& entry) { return IsSecretKey(entry.first); });
  // try_emplace acts on an absent key only; a value set in rezeze.cfg stays, even an empty one.
  map.try_emplace(setting::kEnableCsv, "false");
  map.try_emplace(setting::kLocalCacheVerifyEnabled, "true");
  CConfigFile* secure = state.registrator->LoadSecureConfig(false);
  // The key's presence decides, not its content, and the assignment replaces a name copied from
  // rezeze.cfg. With neither source, that copied name stays.
  if (secure != nullptr && secure->HasKey(setting::kLocalCacheUserName)) {
    map[setting::kLocalCacheUserName] = secure->GetValue(setting::kLocalCacheUserName);
  } else if (std::optional<std::string> name = CLocalCacheSecureConfig().GetUserName()) {
    map[setting::kLocalCacheUserName] = *name;
  }
  return map;
}

const wchar_t* UnlimitedSuffix(double limit) { return limit <= 0 ? L" (Unlimited)" : L""; }

WorkDispatch DispatchWork(std::int32_t msgId) {
  using Type = rezeze::WorkMessageType;
  switch (msgId) {
    case Type::NO_OP: return {std::nullopt, L"", L"Didn't get any work\r\n", kCycleNoWork};
    case Type::FULL_BACKUP: return {BackupStatus::Running, L"Full", nullptr, 0};
    case Type::PARTIAL_BACKUP: return {BackupStatus::Running, L"Incremental", nullptr, 0};
    case Type::PAUSED_BACKUP: return {BackupStatus::Paused, L"", L"Didn't get any work backup paused\r\n", kCycleNoWork};
    case Type::RESUME_BACKUP: return {BackupStatus::Running, L"", nullptr, 0};
    case Type::NOLSN_PARTIAL_BACKUP: return {BackupStatus::Running, L"No LSN Incremental", nullptr, 0};
    case Type::CANCEL_BACKUP: return {BackupStatus::Idle, L"", L"Cancel backup\r\n", kCycleCancelled};
    // An unknown id still returns 0, so the backup goes ahead with the old status text, an empty
    // mode and no log line here.
    default: return {std::nullopt, L"", nullptr, 0};  // the appliance decides what is backed up
  }
}

AgentMainResult RunDispatchSteps(CycleState& state) {
  if (state.applianceFeatures.contains(rezeze::ApplianceFeature::SEND_AGENT_CONFIG))
    CAgentMain::SendAgentConfiguration(state.applianceClient, MakeAgentConfiguration(state));
  ReadThrottling(state);

  // A failed call ends the cycle before the status and the mode text are touched.
  if (!ApplianceStep(state.applianceClient, [&](BackupManagerClientEx& c) { state.workMessage = c.getPendingJob(); }))
    return kCycleGetPendingJobFailed;
  const std::int32_t msgId = state.workMessage.msgId;
  const WorkDispatch dispatch = DispatchWork(msgId);
  if (dispatch.status) ServiceStatus::Instance().SetString(status_key::kBackupStatus, BackupStatusName(*dispatch.status));
  state.modeText = dispatch.modeText;
  // The order of the branches counts. RESUME_BACKUP also carries a status, so it must be caught
  // before the last branch, which would log a start with an empty mode. FULL_BACKUP has no verbose
  // line and reaches that last branch with "Full".
  if (dispatch.verboseLine != nullptr) {
    Log().LogVerbose(kLogToFile, L"%s", std::wstring(dispatch.verboseLine));
  } else if (msgId == rezeze::WorkMessageType::RESUME_BACKUP) {
    Log().LogInfo(kLogToFile, L"Previously running backup job is being resumed\r\n");
    Log().LogEvent(kResumedEventId, L"Backup job is being resumed\r\n",
                   L"The previously running backup job is being resumed\r\n");
  } else if (dispatch.status) {
    Log().LogInfo(kLogToFile, L"Starting Backup - Mode: %s\r\n", state.modeText);
  }
  return dispatch.result;
}
