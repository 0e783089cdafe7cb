#include "agent/snapshots/snapshot_mgr.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include "agent/snapshots/snapshot_tool.h"
#include "common/logging/module_directory.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/text/utf.h"

namespace {

// The host file of an agent-folder path (a host path, or a Windows-form one through the path mapper).
std::optional<std::string> HostFile(const std::wstring& path) {
  try {
    std::optional<std::filesystem::path> host = winsim::ResolveWindowsPath(winsim::WideToUtf8(path));
    if (!host) return std::nullopt;
    return host->string();
  } catch (const winsim::TextCodecError&) {
    return std::nullopt;
  }
}

}  // namespace

SnapshotMgr::SnapshotMgr() : SnapshotMgr(GetModuleDirectory(), SnapshotToolPath()) {}

SnapshotMgr::SnapshotMgr(std::wstring agentFolder, std::wstring toolPath)
    : agentFolder_(std::move(agentFolder)), toolPath_(std::move(toolPath)) {}

bool SnapshotMgr::LoadSnapshotsListing(std::vector<SnapshotInfo>& out) {
  const int result = RunSnapshotListing(runner_, toolPath_, agentFolder_);
  if (result != 0) {
    lastError_ = "Failed to load snapshots, drevik.exe have returned code " + std::to_string(result);
    return false;
  }
  if (std::optional<std::string> file = HostFile(agentFolder_ + L"snapshots.txt")) {
    std::ifstream in(*file, std::ios::binary);
    ParseSnapshotListing(in, &out);
  }
  return true;
}

bool SnapshotMgr::ParseSnapshotDetailsFile(SnapshotSetInfo& set, const std::wstring& path) {
  set.snapshotLevel = -1;
  SnapshotDetails details;
  if (std::optional<std::string> file = HostFile(path)) ReadSnapshotDetailsFile(*file, &details);
  set.snapshotLevel = details.snapshotLevel;
  if (details.setId.empty()) {
    lastError_ = "Target snapshot wasn't found";
    return false;
  }
  set.setId = details.setId;
  for (const SnapshotInfo& snapshot : listing_) {
    if (snapshot.shadowCopySetId != set.setId) continue;
    set.snapshots.push_back(snapshot);
    if (snapshot.shadowCopyNumber < set.lowestShadowCopyNumber) set.lowestShadowCopyNumber = snapshot.shadowCopyNumber;
    if (snapshot.shadowCopyNumber > set.highestShadowCopyNumber) set.highestShadowCopyNumber = snapshot.shadowCopyNumber;
  }
  if (set.snapshots.size() != details.deviceLines) {
    lastError_ = "Not all required snapshots present in system";
    set.snapshots.clear();
    return false;
  }
  return true;
}
