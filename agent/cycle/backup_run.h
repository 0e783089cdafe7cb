// BackupRun: what one backup run keeps from its set-up through the monitor to the cycle's end steps,
// under the names those steps use: the job message id, the backup flags, the snapshot names, the
// failure reason and counts, the snapshot, disk and writer records, the transfer settings, the open
// files, the ignore patterns, the sleep preventer, the backup job with its transmitters, and the
// monitor's counts. Made empty at the start of every cycle, also one without work, and owned by it;
// used on the cycle's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/change_detection/file_rules.h"
#include "agent/cycle/backup_job.h"
#include "agent/disk_upload/disk_manager.h"
#include "agent/snapshots/snapshot_mgr.h"
#include "agent/snapshots/writer_helper.h"
#include "agent/transfer/transmitter_factory.h"
#include "common/power/sleep_preventer.h"
#include "protocol/buffers/buffer_manager.h"
#include "rezeze_types.h"

struct BackupRun {
  explicit BackupRun(ITransmitterFactory& factory) : job(factory) {}
  BackupRun(const BackupRun&) = delete;
  BackupRun& operator=(const BackupRun&) = delete;

  // The work message's id; the monitor overwrites it with each later answer of getPendingJob.
  std::int32_t jobMessageId = rezeze::WorkMessageType::NO_OP;
  std::uint32_t backupFlags = 0;
  bool snapshotNameVerification = true;  // off once the appliance proves not to know getLastSnapshotName
  std::string lastSnapshotName;
  std::vector<rezeze::SNAPSHOT_NAME> lastSnapshotNames;
  std::string failureReason;
  std::int32_t failureCount = -1;  // -1: no backup result yet; above 0 the appliance hears of a failure
  std::int32_t applianceErrors = 0;
  std::unique_ptr<SleepPreventer> sleepPreventer;
  std::shared_ptr<SnapshotMgr> snapshotManager;
  std::shared_ptr<const disk_manager::DiskManager> diskManager;
  std::optional<TransferSettings> transferSettings;
  std::vector<std::wstring> openFiles;
  std::shared_ptr<writer_parser::CWriterHelper> writerMetadata;
  IgnorePatterns ignorePatterns;
  BackupJob job;

  // The monitor's.
  std::uint64_t elapsedSeconds = 0;  // 64 bits: a long backup never wraps it
  std::int32_t runningCount = 0;     // transmitters in states 0 to 2 at the monitor's last count
  std::int32_t percentage = 0;
};

// The factory the cycle makes its transmitters with: AsyncVolumeTransmitter, unless a test set one.
ITransmitterFactory& CycleTransmitterFactory();
// Test seam: the factory of the following cycles (null restores the real one).
void SetTransmitterFactoryForTesting(ITransmitterFactory* factory);
