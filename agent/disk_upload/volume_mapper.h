// disk_manager::VolumeMapper: the machine's fixed volumes that take part in the backup, each with its
// layout (disk extents, VDS style and stripe flags), and the same map restricted to one disk. Owned by
// the disk manager; the list and the map are built on first use and kept. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/disks/virtual_disks.h"
#include "agent/disks/volume_layout.h"
#include "agent/volume_model/unique_handle.h"

namespace disk_manager {

// The volume's disk extents with their positions in the answer; empty on failure. Reads any number of
// extents (the answer buffer grows); `*lastError` gets the query's code.
std::vector<VolumeDiskExtent> GetVolumeDiskExtents(const volume_loader::CUniqueHandle& volume,
                                                   winsim::WinError* lastError = nullptr);

class VolumeMapper {
 public:
  // `identity`: the protected system's id text, which names the volumes' marker files.
  explicit VolumeMapper(std::string identity);

  // (volume name, volume key), both without trailing backslash, in enumeration order: the fixed
  // volumes that are not the appliance's recovery iSCSI disk.
  const std::vector<std::pair<std::wstring, std::string>>& GetVolumeList();
  const VolumeLayoutMap& GetLayouts();
  // The volumes with an extent on `diskNumber`, each with only those extents.
  VolumeLayoutMap GetLayoutsOnDisk(std::uint32_t diskNumber);

 private:
  std::string identity_;
  VirtualDisks virtualDisks_;
  std::vector<std::pair<std::wstring, std::string>> volumes_;
  VolumeLayoutMap layouts_;
};

}  // namespace disk_manager
