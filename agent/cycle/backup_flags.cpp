/*
 * Builds the flag word of a run from the job message, the appliance's feature and the
 * configuration, and records in the configuration that a full backup was chosen.
 */
#include "agent/cycle/backup_flags.h"

#include "agent/transfer/volume_transmitter.h"
#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "rezeze_types.h"

std::uint32_t ComputeBackupFlags(std::int32_t messageId, bool singleBinSupported) {
  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  std::uint32_t flags = BackupFlags::kTransmitVolume;
  if (singleBinSupported) flags |= BackupFlags::kSingleHashFile;
  if (config.HasNonEmptyValue(setting::kForceFullBackup)) flags |= BackupFlags::kFullBackup;
  switch (messageId) {
    case rezeze::WorkMessageType::NOLSN_PARTIAL_BACKUP: flags |= BackupFlags::kResetLsn; break;
    case rezeze::WorkMessageType::FULL_BACKUP: flags |= BackupFlags::kFullBackup; break;
    case rezeze::WorkMessageType::RESUME_BACKUP: flags |= BackupFlags::kResume; break;
    default: break;
  }
  // Tests the flag, not the message, so a forced full backup counts too: a forced RESUME_BACKUP
  // without single-bin support gives 0x20 | 0x02 | 0x04 | 0x08 = 0x2E.
  if (flags & BackupFlags::kFullBackup) {
    flags |= BackupFlags::kDiscardControlFiles;
    config.SetValue(setting::kSendDumpsNext, "true");
    config.Sync();
  }
  return flags;
}
