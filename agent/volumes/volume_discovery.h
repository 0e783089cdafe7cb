// Volume discovery: the walk over every volume Windows knows that decides for each whether it is
// protected, left out (with its reason) or failed, and the ids that occur on more than one volume.
// CVolumeLoader is built by the caller for one run; everything runs on the calling thread.
// MakeDiscoveryVolumeLoader is the process-wide IVolumeLoader of the system information.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/disks/installation_info.h"
#include "agent/volume_model/volume_records.h"
#include "agent/volumes/backup_volumes.h"
#include "agent/volumes/volume_loader.h"

namespace volume_loader {

class CVolumeLoader {
 public:
  // `systemGuid`: the protected system's id text, which names the marker files.
  CVolumeLoader(const CBackupVolumes& settings, std::string systemGuid)
      : settings_(settings), systemGuid_(std::move(systemGuid)) {}

  // The walk; its result carries `installation` after FixIDs (and the layout made from it).
  VolumeSelectionContext LoadVolumes(const disk_manager::InstallationInfo& installation, bool csvEnabled,
                                     bool largeClusters) const;

 private:
  const CBackupVolumes& settings_;
  std::string systemGuid_;
};

// The installation record for firmware `isUefi`, then the walk; without a record the error
// "Cannot identify installation." and the empty result.
VolumeSelectionContext LoadVolumesForInstallation(const CVolumeLoader& loader, bool csvEnabled, bool largeClusters,
                                                  bool isUefi);
// The same with the firmware of the process-wide platform record.
VolumeSelectionContext LoadVolumesForInstallation(const CVolumeLoader& loader, bool csvEnabled, bool largeClusters);

// The boot and system ids taken from the protected volumes of the same object names.
disk_manager::InstallationInfo FixIDs(disk_manager::InstallationInfo installation, const std::vector<VolumeEx>& volumes);

// The volume's mount paths (UTF-8, each with its trailing backslash), with the drive letters found
// through the DOS device names when the system lists none. False when the lookup fails.
bool GetMountPaths(const std::wstring& volumeName, std::vector<std::string>* paths, winsim::WinError* lastError);

// The discovery above behind the IVolumeLoader seam.
std::unique_ptr<IVolumeLoader> MakeDiscoveryVolumeLoader();

}  // namespace volume_loader
