// The snapshot tool's two texts as the agent reads them: the listing of every snapshot on the system
// ("snapshots.txt", the "-q" output; its reader is shared with Zirovad in common/snapshots) and the
// details file of one created set ("-script="). Plain records and pure functions over a stream or a
// file; safe from any thread.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "common/snapshots/snapshot_listing.h"

struct SnapshotSetInfo {
  std::string setId;
  std::int32_t lowestShadowCopyNumber = INT_MAX;
  std::int32_t highestShadowCopyNumber = 0;
  std::int32_t snapshotLevel = -1;
  std::vector<SnapshotInfo> snapshots;
};

// What a details file says.
struct SnapshotDetails {
  std::string setId;  // empty when the file names none
  std::size_t deviceLines = 0;
  std::int32_t snapshotLevel = -1;
};

// Reads a details file; false when it cannot be opened for reading and writing.
bool ReadSnapshotDetailsFile(const std::string& path, SnapshotDetails* details);
