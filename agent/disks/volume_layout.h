// VolumeDiskExtent and VolumeLayout: where a volume lies on the machine's disks and how it is built,
// and the map of volumes (keyed by narrow volume key, compared without regard to case) that the
// partition tables hide from the appliance's image. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace disk_manager {

// The VolumeStyle values of the appliance interface.
enum VolumeStyleValue : std::int32_t {
  kVolumeStyleUnknown = 0,
  kVolumeStyleSimple = 10,
  kVolumeStyleSpanned = 11,
  kVolumeStyleStriped = 12,
  kVolumeStyleMirrored = 13,
  kVolumeStyleRaid = 14,
};

struct VolumeDiskExtent {
  std::int64_t diskOffset = 0;  // bytes
  std::int64_t length = 0;      // bytes
  std::uint32_t diskNumber = 0;
  std::int32_t order = 0;       // position in the disk-extents answer, from 0
};

struct VolumeLayout {
  std::int32_t style = kVolumeStyleUnknown;
  std::uint32_t stripeSize = 0;
  std::vector<VolumeDiskExtent> extents;  // in the disk-extents answer's order
  std::wstring volumeName;                // "\\?\Volume{...}" without a trailing backslash
};

// Orders ASCII text without regard to case.
struct VolumeKeyLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

using VolumeLayoutMap = std::map<std::string, VolumeLayout, VolumeKeyLess>;

}  // namespace disk_manager
