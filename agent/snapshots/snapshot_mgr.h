// SnapshotMgr: the VSS snapshots of one backup, taken and read back through the snapshot tool. This
// unit holds the listing and details-file reading; the object belongs to the backup cycle's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/snapshots/snapshot_listing.h"
#include "common/processes/run_command.h"

class SnapshotMgr {
 public:
  // The tool of this platform beside the agent.
  SnapshotMgr();
  // `agentFolder` ends with its separator; the tool's working files ("snapshots.txt") go there.
  SnapshotMgr(std::wstring agentFolder, std::wstring toolPath);
  virtual ~SnapshotMgr() = default;
  SnapshotMgr(const SnapshotMgr&) = delete;
  SnapshotMgr& operator=(const SnapshotMgr&) = delete;

  // Runs the tool's listing into "<agent folder>snapshots.txt" and appends its records to `out`;
  // false (with the last error) when the tool fails. True also when the listing is empty.
  bool LoadSnapshotsListing(std::vector<SnapshotInfo>& out);
  // Reads one details file into `set` and matches it with the listing held (see listing()).
  bool ParseSnapshotDetailsFile(SnapshotSetInfo& set, const std::wstring& path);

  std::wstring GetSnapshotToolPath() const { return toolPath_; }
  const std::string& lastError() const { return lastError_; }
  std::vector<SnapshotInfo>& listing() { return listing_; }
  RunCommand& runner() { return runner_; }

 private:
  std::vector<SnapshotInfo> listing_;
  RunCommand runner_;
  std::string lastError_;
  std::wstring agentFolder_;
  std::wstring toolPath_;
};
