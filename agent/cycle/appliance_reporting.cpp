/*
 * Reports the agent configuration, snapshot names, backup completion and cache statistics to the
 * appliance, turning Thrift failures into log lines and result values except where a helper throws
 * them on to its caller. The calls go through CallAppliance, which raises a TTransportException
 * for an empty client handle, so a lost connection takes the same path as a Thrift error answer.
 * CompleteBackup has the longest route: it translates and logs the reason, then sends
 * backupComplete or backupComplete2, with a plain failure report as its fallback.
 */
#include "agent/cycle/appliance_reporting.h"

#include <thrift/TApplicationException.h>

#include <cerrno>
#include <exception>

#include "agent/cycle/appliance_call.h"
#include "agent/cycle/log_translator.h"
#include "agent/local_cache/verification_files.h"
#include "agent/status/service_status.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

// The last error shown by the "unexpected exception" lines.
unsigned long LastError() { return static_cast<unsigned long>(errno); }

std::string Outside(std::string_view text) { return voduzo::EscapeOutsideText(text); }

// Step 3 of the completion: the translation's line at its level.
void LogTranslation(const TranslatedMessage& translated) {
  // Without a wide text nothing is logged, but CompleteBackup still sends the translated message
  // to the appliance.
  if (!translated.wideMessage) return;
  const std::wstring& text = *translated.wideMessage;
  switch (translated.level) {
    case kTranslationInfo: Log().LogInfo(kLogToFile, L"%s\r\n", text); break;
    case kTranslationWarning: Log().LogWarning(kLogToFile, L"%s\r\n", text); break;
    case kTranslationError: Log().LogError(kLogToFile, L"%s\r\n", text); break;
    // An unknown level still logs the text, as a warning, so the message is not lost.
    default: Log().LogWarning(kLogToFile, L"Log translator message level is incorrect. Message: %s.\r\n", text);
  }
}

}  // namespace

void CAgentMain::SendAgentConfiguration(const CSafeClient<BackupManagerClientEx>& client,
                                        std::map<std::string, std::string> configuration) {
  Log().LogRaw(kLogToFile, L"Sending agent configuration.\r\n");
  try {
    // No exception leaves this method, so a cycle goes on even when the appliance did not take the
    // configuration.
    CallAppliance(client, [&](BackupManagerClientEx& c) { c.sendAgentConfiguration(configuration); });
  } catch (const apache::thrift::TException& e) {
    Log().LogError(kLogToFile, L"CAgentMain::SendAgentConfiguration: Thrift exception thrown. (%S)\r\n", Outside(e.what()));
  } catch (const std::exception& e) {
    Log().LogError(kLogToFile, L"CAgentMain::SendAgentConfiguration: std exception thrown. (%S)\r\n", Outside(e.what()));
  } catch (...) {
    Log().LogError(kLogToFile, L"CAgentMain::SendAgentConfiguration: unexpected exception thrown. (0x%08lx)\r\n",
                   LastError());
  }
}

CAgentMain::SnapshotNames CAgentMain::GetLastSnapshotNames(const CSafeClient<BackupManagerClientEx>& client,
                                                          bool featurePresent) {
  SnapshotNames result;
  // A missing feature is not a failure: ok stays true and the list is empty, which makes
  // SelectPreviousSnapshotName fall back to the single last name.
  if (!featurePresent) return result;
  try {
    // Only Thrift exceptions become ok = false; any other exception reaches the caller.
    result.names = CallAppliance(client, [](BackupManagerClientEx& c) { return c.getLastSnapshotNames(); });
  } catch (const apache::thrift::TException& e) {
    Log().LogRaw(kLogToFile, L"GetLastSnapshotNames TException: %S \r\n", Outside(e.what()));
    result.ok = false;
  }
  return result;
}

std::string SelectPreviousSnapshotName(const VolumeEx& volume, const std::vector<rezeze::SNAPSHOT_NAME>& names,
                                       const std::string& lastName, bool featurePresent) {
  if (!featurePresent) return lastName;
  for (const rezeze::SNAPSHOT_NAME& entry : names) {
    if (entry.volume_uuid != volume.volume.uuid) continue;
    // The first entry with the volume's uuid decides. If its name is empty the result is lastName,
    // even when a later entry for the same uuid has a name.
    return entry.snapshot_name.empty() ? lastName : entry.snapshot_name;
  }
  return lastName;
}

CAgentMain::RefreshedNames CAgentMain::RefresLastSnapshotNames(const CSafeClient<BackupManagerClientEx>& client,
                                                              const std::vector<VolumeEx>& volumes,
                                                              bool featurePresent) {
  RefreshedNames result;
  if (!featurePresent) return result;
  std::vector<rezeze::Volume> records;
  records.reserve(volumes.size());
  // Copies just the protocol part of each VolumeEx, since setLastSnapshotNames takes plain Volume
  // records.
  for (const VolumeEx& volume : volumes) records.push_back(volume.volume);
  try {
    result.text = CallAppliance(client, [&](BackupManagerClientEx& c) { return c.setLastSnapshotNames(records); });
  } catch (const apache::thrift::TException& e) {
    Log().LogRaw(kLogToFile, L"RefresLastSnapshotNames TException: %S \r\n", Outside(e.what()));
    result.ok = false;
  }
  return result;
}

std::int32_t CAgentMain::CallBackupComplete(const CSafeClient<BackupManagerClientEx>& client, bool success,
                                            const std::string& reason, bool rethrow) {
  Log().LogRaw(kLogToFile, L"Completing backup with BackupComplete.\r\n");
  try {
    // The appliance's answer true becomes 0 and false becomes 3, so a refusal stays distinct from
    // 1, the code for a Thrift error.
    return CallAppliance(client, [&](BackupManagerClientEx& c) { return c.backupComplete(success, reason); }) ? 0 : 3;
  } catch (const apache::thrift::TException&) {
    // With rethrow the original exception goes on unlogged, and CompleteBackup's outer handlers
    // log it and choose the code.
    if (rethrow) throw;
    return 1;
  } catch (const std::exception&) {
    if (rethrow) throw;
    return 3;
  } catch (...) {
    // An exception outside the standard hierarchy ends here as 3 even with rethrow set.
    Log().LogError(kLogToFile, L"CAgentMain::CallBackupComplete: unexpected exception thrown. (0x%08lx)\r\n",
                   LastError());
    return 3;
  }
}

bool CallBackupComplete2(const CSafeClient<BackupManagerClientEx>& client, bool success, const std::string& reason) {
  Log().LogRaw(kLogToFile, L"Completing backup with BackupComplete2.\r\n");
  try {
    return CallAppliance(client, [&](BackupManagerClientEx& c) { return c.backupComplete2(success, reason); });
  } catch (const apache::thrift::TApplicationException& e) {
    // Only a successful backup meeting UNKNOWN_METHOD goes on to the older call below. A failed
    // backup's UNKNOWN_METHOD is thrown on, and CompleteBackup then reports the failure through
    // backupComplete itself.
    if (e.getType() != apache::thrift::TApplicationException::UNKNOWN_METHOD || !success) throw;
  }
  Log().LogRaw(kLogToFile, L"BackupComplete2 unavailable. Using regular BackupComplete.\r\n");
  return CallAppliance(client, [&](BackupManagerClientEx& c) { return c.backupComplete(success, reason); });
}

// Exceptions raised while translating, logging or reporting are all turned into codes here, so the
// caller needs to check only the result. The inner try handles application errors from
// backupComplete2; transport and other Thrift errors pass it by and end as 1 in the outer handler.
std::int32_t CAgentMain::CompleteBackup(const CSafeClient<BackupManagerClientEx>& client, bool success, bool resuming,
                                        const std::string& reason, bool rollback) {
  Log().LogRaw(kLogToFile, L"Completing backup with: success = %s, rollback = %s%s%S.\r\n",
               success ? L"true" : L"false", rollback ? L"true" : L"false", reason.empty() ? L"" : L", reason = ",
               Outside(reason));
  try {
    const TranslatedMessage translated = LogTranslator::Translate(resuming, reason);
    LogTranslation(translated);
    if (translated.notification) {
      const TranslatedNotification& n = *translated.notification;
      // The text is passed as an argument to "%s", so percent signs in it are not read as format
      // directives.
      Log().LogEvent(n.eventId, n.title.c_str(), L"%s", n.text);
    }
    // Rethrow is on so that a Thrift failure gets the CompleteBackup log line below before it
    // becomes 1.
    if (rollback) return CallBackupComplete(client, success, translated.message, true);
    try {
      return CallBackupComplete2(client, success, translated.message) ? 0 : 3;
    } catch (const apache::thrift::TApplicationException&) {
      // The appliance cannot take the single-bin-file completion: report the run failed instead.
      const std::int32_t fallback = CallBackupComplete(client, false, reason, false);
      // The fallback report itself failed: 1 for a Thrift error, 3 for a refusal or another
      // failure. Code 2 is kept for a fallback the appliance accepted, so it means that the run is
      // recorded there as failed.
      if (fallback != 0) return fallback;
      Log().LogError(kLogToFile,
                     L"Backup was processed with single bin file but is unable to complete backup without rolling "
                     L"back appliance snapshots.\r\n");
      return 2;
    }
  } catch (const apache::thrift::TException& e) {
    Log().LogRaw(kLogToFile, L"CompleteBackup TException: %S \r\n", Outside(e.what()));
    return 1;
  } catch (const std::exception& e) {
    Log().LogError(kLogToFile, L"CAgentMain::CompleteBackup: exception thrown: %S.\r\n", Outside(e.what()));
    return 3;
  } catch (...) {
    Log().LogError(kLogToFile, L"CAgentMain::CompleteBackup: unexpected exception thrown. (0x%08lx)\r\n", LastError());
    return 3;
  }
}

void SendLocalCacheVerificationStats(LocalCache::LocalCacheVerifier& verifier,
                                     const CSafeClient<BackupManagerClientEx>& client) {
  // An unfinished verification has no final statistics to send, so the saved state is left alone.
  if (!LocalCache::IsLastVerificationFinished()) return;
  const LocalCache::OptionalVerificationStats stats = LocalCache::LoadVerificationStats();
  if (!stats) {
    Log().LogWarning(kLogToFile, L"Failed to send LocalCache verification stats. Stats was not found.\r\n");
    return;
  }
  ServiceStatus& status = ServiceStatus::Instance();
  if (!status.GetString(status_key::kLocalCachePath).empty()) {
    status.SetBool(status_key::kLocalCacheStatusIsSuccess, stats->status == rezeze::LocalCacheVerificationStatus::Success);
    // The appliance record holds the free share while the status holds the used share: 30 percent
    // free is stored as 70.
    status.SetNumber(status_key::kLocalCacheStorageUtilization, 100 - stats->localCacheStorageFreeSizePercents);
  }
  try {
    // The status values above are set before the send, so they stay updated even if the appliance
    // rejects the statistics.
    CallAppliance(client, [&](BackupManagerClientEx& c) { c.sendLocalCacheVerificationStats(*stats); });
  } catch (const apache::thrift::TException& e) {
    Log().LogWarning(kLogToFile,
                     L"Failed to send LocalCache verification stats. %S. Feature is not supported by Appliance?\r\n",
                     Outside(e.what()));
    // Returning here skips ResetState, which keeps the finished run's state for another attempt.
    return;
  }
  verifier.ResetState();
}
