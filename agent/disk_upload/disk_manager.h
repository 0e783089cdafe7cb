// disk_manager::DiskManager: the per-backup description of the machine's fixed disks for the
// appliance (rezeze::DiskMetadata with its volume files) and, for each disk kept, the RemoteExtents
// the extent sender copies into the disk's image file and its ".orig" twin. Made and filled on the
// backup cycle's thread (volume_loader::PrepareDiskMetadata), then only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/disk_upload/volume_mapper.h"
#include "agent/disks/disk_io_base.h"
#include "agent/disks/installation_info.h"
#include "agent/disks/physical_disk.h"
#include "rezeze_types.h"

namespace disk_manager {

class DiskManager {
 public:
  DiskManager(std::string systemId, InstallationInfo installation);

  const std::vector<rezeze::DiskMetadata>& metadata() const { return metadata_; }
  const std::vector<std::vector<RemoteExtent>>& extents() const { return extents_; }

  // systemId + "_" + text.
  std::string MakeFileName(const std::string& text) const;
  // systemId + "_" + the id between its first '{' and last '}' with '-' as '_'.
  std::string MakeVolumeFileName(const std::string& volumeId) const;
  // MakeVolumeFileName(boot id) + "_" + text.
  std::string MakeBootFileName(const std::string& text) const;

 private:
  friend void PrepareDiskManagerMetadata(DiskManager& manager, bool logExtra,
                                         const std::vector<rezeze::ExcludedVolume>& excluded);
  void ProcessDisk(PhysicalDisk& disk, bool logExtra, const std::vector<rezeze::ExcludedVolume>& excluded);
  void AppendVolumeFiles(const std::string& key, const VolumeLayout& layout, std::uint32_t disk, std::int64_t seek,
                         std::vector<rezeze::VolumeFile>& files) const;
  rezeze::VolumeFile SpecialFile(const std::string& name, std::int64_t offset, std::int64_t size) const;
  void MarkSystem(rezeze::VolumeFile& file) const;

  VolumeMapper mapper_;
  std::string systemId_;
  InstallationInfo installation_;
  std::vector<std::vector<RemoteExtent>> extents_;
  std::vector<rezeze::DiskMetadata> metadata_;
};

void PrepareDiskManagerMetadata(DiskManager& manager, bool logExtra, const std::vector<rezeze::ExcludedVolume>& excluded);

// The value when 0 or more; otherwise logs "Negative value for <label>" and gives the fallback.
std::int64_t CheckNonNegative(const std::string& label, std::int64_t value, std::int64_t fallback);
std::uint32_t GetVolumeClusterSize(const std::wstring& path);
std::string GetVolumeFileSystem(const std::wstring& path);
std::string GetVolumeLabel(const std::wstring& path);
std::vector<std::string> GetMountPointNames(const std::wstring& path);
// Some upper-cased BACKUP_VOLUMES piece (the text before its ':') occurs in one of the names; every
// volume with a mount path when BACKUP_VOLUMES is empty; never for an empty list.
bool IsVolumeInBackupList(const std::vector<std::string>& mountPointNames);
// "RemoteExtent(Here(skip=..,size=..){size = n, xx ...},There(skip=..,size=..),name=..,disk=..)".
std::string RemoteExtentText(const RemoteExtent& extent);
std::string RemoteExtentListText(const std::string& title, const std::vector<RemoteExtent>& list);

}  // namespace disk_manager

namespace volume_loader {
// Fills the manager's extents and metadata for every fixed disk.
inline void PrepareDiskMetadata(disk_manager::DiskManager& manager, bool logExtra,
                                const std::vector<rezeze::ExcludedVolume>& excluded) {
  disk_manager::PrepareDiskManagerMetadata(manager, logExtra, excluded);
}
}  // namespace volume_loader
