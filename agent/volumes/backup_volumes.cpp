#include "agent/volumes/backup_volumes.h"

#include <cctype>
#include <mutex>

#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "common/util/text_helpers.h"

namespace {
std::mutex g_instanceMutex;
std::shared_ptr<const CBackupVolumes> g_instance;
}  // namespace

CBackupVolumes::CBackupVolumes() {
  CConfigFile& cfg = CConfigFile::GetInstance("default", "rezeze.cfg");
  backupVolumesText_ = cfg.GetValue("BACKUP_VOLUMES");
  for (std::string piece : SplitAndTrim(backupVolumesText_, ";,")) {
    std::string::size_type colon = piece.find(':');
    if (colon != std::string::npos) piece.resize(colon);
    for (char& c : piece) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    selectedEntries_.push_back(piece);
  }
  CLogManager& log = CLogManager::GetInstance();
  log.LogInfo(kLogToFile, L"User configured Volumes to backup: %d \r\n", static_cast<int>(selectedEntries_.size()));
  if (!selectedEntries_.empty()) {
    log.LogInfo(kLogToFile, L"User defined Volumes %S will be backed up. \r\n", JoinStrings(selectedEntries_, ", "));
  }
}

std::shared_ptr<const CBackupVolumes> CBackupVolumes::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (!g_instance) g_instance = std::make_shared<const CBackupVolumes>();
  return g_instance;
}

void CBackupVolumes::DeleteInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  g_instance.reset();
}
