// The backup cycle's reports to the appliance beyond check-in and work: the agent configuration,
// the last snapshot names before and after a backup, the completion of a backup and the local cache
// verification statistics. Each function makes its calls through the guarded client, holding the
// process-wide client lock for exactly one call, and turns every failure into a logged result.
// Functions only, keeping no state; for the cycle's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/local_cache/local_cache_verifier.h"
#include "agent/volume_model/volume_records.h"
#include "protocol/connection/backup_manager_client_ex.h"
#include "protocol/connection/safe_client.h"
#include "rezeze_types.h"

class CAgentMain {
 public:
  struct SnapshotNames {
    bool ok = true;
    std::vector<rezeze::SNAPSHOT_NAME> names;
  };
  struct RefreshedNames {
    bool ok = true;
    std::string text;
  };

  // "Sending agent configuration.", then sendAgentConfiguration with the map; a failure is logged
  // (ERROR) and otherwise ignored.
  static void SendAgentConfiguration(const CSafeClient<BackupManagerClientEx>& client,
                                     std::map<std::string, std::string> configuration);
  // The appliance's per-volume names when it has LAST_SNAPSHOT_NAME (`featurePresent`); ok is false
  // after a Thrift failure.
  static SnapshotNames GetLastSnapshotNames(const CSafeClient<BackupManagerClientEx>& client, bool featurePresent);
  // Records the run's snapshot names with setLastSnapshotNames when the feature is present; ok is
  // false after a Thrift failure.
  static RefreshedNames RefresLastSnapshotNames(const CSafeClient<BackupManagerClientEx>& client,
                                                const std::vector<VolumeEx>& volumes, bool featurePresent);
  // backupComplete: 0 accepted, 3 refused. A Thrift exception is thrown on with `rethrow`, else 1; a
  // standard exception is thrown on with `rethrow`, else 3.
  static std::int32_t CallBackupComplete(const CSafeClient<BackupManagerClientEx>& client, bool success,
                                         const std::string& reason, bool rethrow);
  // The completion report: the reason translated, logged at its level with its notification, then
  // sent with backupComplete (`rollback`) or backupComplete2. 0 accepted; 1 the appliance could not
  // be reached or answered with a Thrift error; 2 the backup was made for the single-bin-file scheme
  // but was reported failed, as the appliance cannot complete it without rolling back; 3 refused or
  // another failure.
  static std::int32_t CompleteBackup(const CSafeClient<BackupManagerClientEx>& client, bool success, bool resuming,
                                     const std::string& reason, bool rollback);
};

// The previous snapshot name of `volume`: with the feature, the name of the first entry for its
// uuid when that name is not empty; otherwise `lastName`.
std::string SelectPreviousSnapshotName(const VolumeEx& volume, const std::vector<rezeze::SNAPSHOT_NAME>& names,
                                       const std::string& lastName, bool featurePresent);

// backupComplete2; an appliance without it gets backupComplete when the backup succeeded. Other
// application exceptions, and every other exception, are thrown on.
bool CallBackupComplete2(const CSafeClient<BackupManagerClientEx>& client, bool success, const std::string& reason);

// After a finished verification run: its statistics to the status file (when a local cache is
// configured) and to the appliance; the saved state is reset only once the appliance took them, so
// a failed send offers them again in the next cycle.
void SendLocalCacheVerificationStats(LocalCache::LocalCacheVerifier& verifier,
                                     const CSafeClient<BackupManagerClientEx>& client);
