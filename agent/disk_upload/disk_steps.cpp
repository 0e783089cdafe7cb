/*
 * Brings the describing of the disks and the copying of their regions down to two calls joined by
 * one DiskManager. LoadAndSendDiskMetadata hands the manager out only after the appliance call has
 * returned without throwing, and StartExtentSenders turns a missing manager into result 1. Both
 * take their switches from the same rezeze.cfg instance.
 */
#include "agent/disk_upload/disk_steps.h"

#include <thrift/Thrift.h>

#include <cerrno>
#include <exception>

#include "agent/disk_upload/extent_sender.h"
#include "common/config/config_file.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"

namespace disk_manager {

namespace {

CConfigFile& Config() { return CConfigFile::GetInstance("default", "rezeze.cfg"); }
bool LogExtra() { return Config().HasNonEmptyValue("SR_LOG_EXTRA"); }

}  // namespace

std::uint32_t ReadExtentSenderCount(const CConfigFile& config) { return config.GetUnsignedOr("SR_SENDER_COUNT", 5); }

std::shared_ptr<const DiskManager> LoadAndSendDiskMetadata(const CApplianceFeatures& features,
                                                           const CSafeClient<BackupManagerClientEx>& client,
                                                           const std::string& systemGuid,
                                                           const InstallationInfo& installation,
                                                           const std::vector<rezeze::ExcludedVolume>& excluded) {
  if (!features.contains(rezeze::ApplianceFeature::DISK_LAYOUT)) return nullptr;
  CLogManager& log = CLogManager::GetInstance();
  try {
    auto manager = std::make_shared<DiskManager>(systemGuid, installation);
    // The disk scan runs before the ClientLock is taken, so the client is held for the send alone.
    volume_loader::PrepareDiskMetadata(*manager, LogExtra(), excluded);
    try {
      ClientLock<BackupManagerClientEx> appliance(client);
      // Not a TException, so it passes the inner handler and is logged by the outer one; the
      // caller gets null either way.
      if (appliance.get() == nullptr) throw std::runtime_error("no appliance connection");
      appliance->sendDiskMetadata(manager->metadata());
    } catch (const apache::thrift::TException& e) {
      log.LogRaw(kLogToFile, L"SendDiskMetadata TException: %S \r\n", voduzo::EscapeOutsideText(e.what()));
      return nullptr;
    }
    return manager;
  } catch (const std::exception& e) {
    log.LogError(kLogToFile, L"CAgentMain::LoadAndSendDiskMetadata: exception thrown: %S.\r\n",
                 voduzo::EscapeOutsideText(e.what()));
  } catch (...) {
    log.LogError(kLogToFile, L"CAgentMain::LoadAndSendDiskMetadata: unexpected exception thrown. (0x%08lx)\r\n",
                 static_cast<unsigned long>(errno));
  }
  return nullptr;
}

std::int32_t StartExtentSenders(const std::shared_ptr<const DiskManager>& manager, BufferManager& pool,
                                std::optional<winsim::Event> stopEvent) {
  if (!manager) return 1;
  const std::uint32_t senders = ReadExtentSenderCount(Config());
  // The sender refers to the manager's lists without copying them. SendAll joins its threads
  // before it returns, so the manager has to live only through this call.
  ExtentSender sender(manager->extents(), pool, pool.blockSize());
  return sender.SendAll(LogExtra(), std::move(stopEvent), senders);
}

}  // namespace disk_manager
