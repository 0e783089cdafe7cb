// The backup flags of one run (BackupFlags in agent/transfer/volume_transmitter.h names the bits),
// made once per run from the job, the appliance's SINGLE_BIN_FILE support and FORCE_FULL_BKP. A
// function over the process's rezeze.cfg, called on the backup cycle's thread.
#pragma once

#include <cstdint>

// 0x20 always; 0x40 with SINGLE_BIN_FILE supported; 0x02 for FULL_BACKUP (message id 1) or any
// non-empty FORCE_FULL_BKP, always with 0x08; 0x04 for RESUME_BACKUP (4); 0x10 for
// NOLSN_PARTIAL_BACKUP (5). A full backup also sets SEND_DUMPS_NEXT to "true" and saves rezeze.cfg.
std::uint32_t ComputeBackupFlags(std::int32_t messageId, bool singleBinSupported);
