// Korr mode's run around its volumes (KorrMain itself is declared with the backup cycle in
// agent_cycle.h): the machine's volumes as Korr records, the selection, the snapshots of the kept
// volumes and the ignore patterns, made fresh by every run and released at its end. Functions only;
// they run on the service's worker thread, and what they make is the caller's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/change_detection/agent_korr.h"
#include "agent/change_detection/file_rules.h"
#include "agent/snapshots/snapshot_mgr.h"
#include "agent/volume_model/volume_records.h"
#include "winsim/sync/sync.h"

namespace korr {

// The volume's label, file system, compressed flag and mount points; nothing when its information
// cannot be read (mount points that cannot be read leave the list empty). Logs the raw line "Load
// info for volume. GUID: %s name: %s\n".
std::optional<AgentKorr::VolumeInfo> LoadVolumeInfo(const std::wstring& guidPath);

// Every enumerated volume whose information reads, in enumeration order.
std::vector<AgentKorr::VolumeInfo> LoadVolumes();

// The volumes that the process's volume selection keeps, in order; their mount points are asked in
// UTF-8, as the volume discovery asks them.
std::vector<AgentKorr::VolumeInfo> SelectVolumes(std::vector<AgentKorr::VolumeInfo> volumes);

// The snapshot manager's record of a volume: uuid and object name from the GUID path (without its
// trailing backslash), the file-system name and the compressed flag.
VolumeEx MakeVolumeEx(const AgentKorr::VolumeInfo& volume);

// Checks the VSS writers (INFO "Checking current status of VSS writers...") and takes the snapshots
// of all `volumes` (flags 0, level 1 at most, no excluded writers); the outcome is the manager's.
std::shared_ptr<SnapshotMgr> KorrPrepareSnapshots(const std::vector<AgentKorr::VolumeInfo>& volumes,
                                                  const std::string& systemGuid, const winsim::Event& stopEvent);

// Appends the patterns of the "files" key of the instance `sectionName` over `fileName`, then the
// shadow-storage pattern, compiled respecting case. A pattern that does not compile is left out
// after its WARN; no other line is written.
void LoadKorrIgnoreRegexes(const std::string& sectionName, const std::string& fileName, IgnorePatterns& patterns);

}  // namespace korr
