#include "agent/volumes/backup_volumes.h"

#include <cctype>

#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "common/util/text_helpers.h"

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
