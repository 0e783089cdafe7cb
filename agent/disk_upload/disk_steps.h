// The backup cycle's two disk steps: before the snapshots, the machine's fixed disks described to
// the appliance (LoadAndSendDiskMetadata); after them, the disks' raw regions copied into the
// appliance's disk image files (StartExtentSenders). Both run on the cycle's thread; the manager the
// first gives is only read afterwards and must outlive the second.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/appliance/appliance_features.h"
#include "agent/disk_upload/disk_manager.h"
#include "protocol/buffers/buffer_manager.h"
#include "protocol/connection/backup_manager_client_ex.h"
#include "protocol/connection/safe_client.h"
#include "rezeze_types.h"
#include "winsim/sync/sync.h"

class CConfigFile;

namespace disk_manager {

// When the appliance offers DISK_LAYOUT: the DiskManager of `systemGuid` and `installation`, filled
// for every fixed disk with `excluded` (logExtra when SR_LOG_EXTRA is set), its metadata sent with
// sendDiskMetadata. None without the feature, or after a failure (logged), so that no extents are sent.
std::shared_ptr<const DiskManager> LoadAndSendDiskMetadata(const CApplianceFeatures& features,
                                                           const CSafeClient<BackupManagerClientEx>& client,
                                                           const std::string& systemGuid,
                                                           const InstallationInfo& installation,
                                                           const std::vector<rezeze::ExcludedVolume>& excluded);

// SR_SENDER_COUNT as an unsigned number (0 for text without one; the sender makes 0 one), 5 when absent
// or empty.
std::uint32_t ReadExtentSenderCount(const CConfigFile& config);

// 1 without a manager; otherwise ExtentSender::SendAll over the manager's extents with the pool's
// buffers, SR_LOG_EXTRA and SR_SENDER_COUNT (default 5): 0 all sent, 1 a failure, 2 the connection
// was lost (the cycle fails the backup only then).
std::int32_t StartExtentSenders(const std::shared_ptr<const DiskManager>& manager, BufferManager& pool,
                                std::optional<winsim::Event> stopEvent);

}  // namespace disk_manager
