// Zirovad's snapshot list: the snapshot tool's listing "snapshots.txt" in a directory, produced by
// running the tool with "-q" when the file is not there, and read with the listing reader the agent
// uses (common/snapshots). Also the choice of the tool's executable for this machine. Functions of
// one call; Zirovad's one thread.
#pragma once

#include <string>
#include <vector>

#include "common/snapshots/snapshot_listing.h"

namespace zirovad {

// The tool's file name for this Windows version and native processor architecture (no folder: it is
// found in the working directory), such as "drevik-2008-r2-x64.exe"; false after a log line when
// the machine has none.
bool SnapshotToolName(std::string* name);

// Appends the records of `directory` + "snapshots.txt" to `list` (`directory` ends in a separator).
// An existing file is read as it is, however old; a missing one is made first by the tool. False
// after a log line when the tool cannot be chosen or run, or when the file cannot be read to its end
// (a file that cannot be opened reads as empty).
bool LoadSnapshotList(const std::string& directory, std::vector<SnapshotInfo>* list);

}  // namespace zirovad
