// Seeds of the status file target: files the agent's ServiceStatus wrote with the keys a backup
// sets, and a hand-edited one with a comment and a number where a text belongs.
#include <filesystem>

#include "agent/status/service_status.h"
#include "common/status/service_status_file.h"
#include "fuzz/support/fuzz_support.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  ServiceStatus status(ScratchFolder() / "seed-status.json");
  status.SetString(status_key::kAgentVersion, "8.1.0.4711");
  status.SetString(status_key::kBackupStatus, BackupStatusName(BackupStatus::Running));
  status.SetString(status_key::kBackupProgress, "42");
  status.SetNumber(status_key::kLastCompletedBackupTime, 1798000000);
  status.SetBool(status_key::kIsConnectedBm, true);
  sink.Add("running", status.Serialize());
  sink.Add("edited", "// by hand\n{\"backup_status\": \"Idle\", \"backup_progress\": 7, \"is_connected_bm\": \"yes\"}\n");
}
