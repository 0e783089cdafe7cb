// The parts of failover-cluster handling that work on records: the CSV volume descriptions in a
// shared-volume-info value list, the snapshot-name check of a cluster volume, and the patching of the
// discovered volume list with a cluster record. Pure apart from reading the snapshot-name control
// files and logging; safe from any thread on distinct data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/volume_model/volume_records.h"
#include "rezeze_types.h"

namespace cluster_volumes {

inline constexpr std::uint32_t kSyntaxEndMark = 0;
inline constexpr std::uint32_t kSyntaxCsvVolumeInfo = 0x10001;
// A CSV volume description: offset (8 bytes), partition number, fault state and backup state (4
// each), friendly name (260 UTF-16 units), volume name (50 UTF-16 units).
inline constexpr std::uint32_t kCsvVolumeInfoBytes = 8 + 3 * 4 + 260 * 2 + 50 * 2;

// Appends the CSV volumes of a CLUSCTL_RESOURCE_STORAGE_GET_SHARED_VOLUME_INFO answer (values of an
// 8-byte header {syntax, length} and its data, up to the end mark) to `volumes`,
// with ids "<diskId>:<offset>", logging each. A value is read only when its header and its length
// fit in the bytes left, and a description only when its length holds it whole; false, after a log
// line, for an answer that does not.
bool ParseSharedVolumeInfo(std::string_view bytes, const std::string& diskId,
                           std::vector<rezeze::ClusterVolume>* volumes);

// True when the volume's snapshot-name control file exists and its first line has exactly 44
// characters with '@' at index 24. Only an id of the volume-path shape makes a path; any other id has
// no valid file.
bool HasValidSnapshotNameFile(const std::string& volumeId, const std::string& systemGuid);

// The discovered volumes of this node patched with `cluster`: each CSV volume gets its csvId and,
// without a mount path, "<systemRoot>ClusterStorage\<friendly name>" (both written into `volumes`),
// and its cluster volume is enabled (also every cluster volume when `enableAll`); the result leaves
// out the CSVs whose disk is not ATTACHED to this node.
std::vector<VolumeEx> PatchBackupVolumes(rezeze::Cluster& cluster, std::vector<VolumeEx>& volumes,
                                         const std::wstring& systemRoot, bool enableAll);

// Appends each appliance CSV volume that the list lacks, that the cluster record knows, that has a
// valid snapshot-name file and that `isSelected(mount paths)` accepts, with an empty object name.
template <class IsSelected>
void AddOwnedClusterVolumes(const rezeze::Cluster& cluster, std::vector<VolumeEx>& volumes,
                            const std::vector<rezeze::Volume>& applianceVolumes, const std::string& systemGuid,
                            IsSelected&& isSelected);
// Removes every CSV volume whose cluster volume is not on a disk ATTACHED to this node and that has
// no valid snapshot-name file.
void DropForeignClusterVolumes(const rezeze::Cluster& cluster, std::vector<VolumeEx>& volumes,
                               const std::string& systemGuid);

// The cluster volume of `cluster` with `id`, and its disk; null when there is none.
const rezeze::ClusterVolume* FindClusterVolume(const rezeze::Cluster& cluster, const std::string& id,
                                               const rezeze::ClusterDisk** disk = nullptr);

template <class IsSelected>
void AddOwnedClusterVolumes(const rezeze::Cluster& cluster, std::vector<VolumeEx>& volumes,
                            const std::vector<rezeze::Volume>& applianceVolumes, const std::string& systemGuid,
                            IsSelected&& isSelected) {
  for (const rezeze::Volume& appliance : applianceVolumes) {
    if (appliance.csvId.empty()) continue;
    bool listed = false;
    for (const VolumeEx& v : volumes) listed = listed || v.volume.csvId == appliance.csvId;
    if (listed || FindClusterVolume(cluster, appliance.csvId) == nullptr) continue;
    if (!HasValidSnapshotNameFile(appliance.uuid, systemGuid)) continue;
    if (!isSelected(appliance.mountPointNames)) continue;
    VolumeEx added;
    added.volume = appliance;
    volumes.push_back(added);
  }
}

}  // namespace cluster_volumes
