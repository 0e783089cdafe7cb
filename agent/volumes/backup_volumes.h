// CBackupVolumes: the user's volume selection settings read from rezeze.cfg (instance "default").
// This unit holds the explicit BACKUP_VOLUMES list; the ignore, local cache and VSS rules are added
// by the volume selection code. One instance per process at a time, through
// CDeletableSingleton<CBackupVolumes> (GetInstance makes it on first use, DeleteInstance makes the
// next call read the settings afresh; both thread-safe); the object itself is immutable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/singleton/named_singleton.h"

class CBackupVolumes {
 public:
  static constexpr wchar_t kInstanceMutexName[] = L"CDeletableSingleton<class CBackupVolumes>::GetInstance";

  // Reads the settings.
  CBackupVolumes();

  // The BACKUP_VOLUMES entries: each piece cut before its first ':' and in upper case.
  std::vector<std::string> GetSelectedEntries() const { return selectedEntries_; }
  const std::string& backupVolumesText() const { return backupVolumesText_; }

 private:
  std::string backupVolumesText_;
  std::vector<std::string> selectedEntries_;
};
