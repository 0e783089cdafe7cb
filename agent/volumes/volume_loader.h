// volume_loader: the volume discovery that the system information runs in every pass, behind the
// IVolumeLoader seam. The process-wide loader is the discovery over the machine's volumes
// (volume_discovery.h); tests that seed a selection install the machine-profile loader
// ("volume_selection" in the profile) with SetVolumeLoader. The free functions run on the caller's
// thread; SetVolumeLoader must not race with a load.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/disks/installation_info.h"
#include "agent/volume_model/volume_records.h"
#include "agent/volumes/backup_volumes.h"

namespace volume_loader {

struct VolumeSelectionContext {
  std::vector<std::string> failedVolumes;
  std::vector<std::string> conflictingVolumes;
  std::vector<VolumeEx> selectedVolumes;
  std::vector<VolumeExcluded> excludedVolumes;
  std::unordered_set<std::string> fileSystemNames;
  std::optional<std::string> osVolumeFileSystem;
  InstallationLayout installationLayout;    // the system information's view of `installation`
  disk_manager::InstallationInfo installation;  // after FixIDs; the profile loader leaves it empty
};

class IVolumeLoader {
 public:
  virtual ~IVolumeLoader() = default;
  // Runs with COM initialised on the calling thread. False when the boot and system volumes cannot
  // be identified.
  virtual bool Load(const CBackupVolumes& settings, const std::string& machineId, bool clusterVolumes,
                    bool largeClusters, VolumeSelectionContext* context) = 0;
};

// The machine-profile loader:
//   "volume_selection": {"selected": [volume..], "excluded": [excluded volume..], "failed": [names],
//     "conflicting": [names], "file_systems": [names], "os_fs": "NTFS", "layout": {..},
//     "cannot_identify": bool}
// with volumes and layouts spelled with the record field names ("objectName" for the object name).
std::unique_ptr<IVolumeLoader> MakeProfileVolumeLoader();
void SetVolumeLoader(std::unique_ptr<IVolumeLoader> loader);

VolumeSelectionContext LoadVolumesWithCom(const CBackupVolumes& settings, const std::string& machineId,
                                          bool clusterVolumes, bool largeClusters);
// Every mount point name of the volumes, in order, after logging them.
std::vector<std::string> LogVolumesToBackUp(const std::vector<VolumeEx>& volumes);
// The configured entries that none of `mountPoints` has, logged as a warning.
std::vector<std::string> ReportMissingConfiguredVolumes(const CBackupVolumes& settings,
                                                        const std::vector<std::string>& mountPoints);

}  // namespace volume_loader
