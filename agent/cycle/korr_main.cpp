/*
 * Runs one Korr pass from configuration to released snapshots. The volumes are enumerated,
 * narrowed to the selection and snapshotted together, the two ignore lists are gathered into one,
 * and KorrHandOff then takes the volumes in turn. A single result gathers their outcomes and also
 * decides at the end which release the snapshot manager is asked for. That release sits in a
 * destructor, so early returns and exceptions pass through it too.
 */
#include "agent/cycle/korr_main.h"

#include <iterator>

#include "agent/cycle/agent_cycle.h"
#include "agent/cycle/ignore_lists.h"
#include "agent/cycle/korr_hand_off.h"
#include "agent/snapshots/snapshot_tool.h"
#include "agent/snapshots/writer_status.h"
#include "agent/volume_model/volume_enumeration.h"
#include "agent/volumes/backup_volumes.h"
#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "common/util/file_helpers.h"
#include "winsim/storage/volume_queries.h"

namespace korr {
namespace {

// This volume flag says that the volume as a whole is compressed. Support for compressing single
// files is a different flag and does not set it.
constexpr std::uint32_t kFileVolumeIsCompressed = 0x8000;

CLogManager& Log() { return CLogManager::GetInstance(); }

}  // namespace

std::optional<AgentKorr::VolumeInfo> LoadVolumeInfo(const std::wstring& guidPath) {
  winsim::VolumeInformation info;
  if (winsim::GetVolumeInformationW(guidPath, &info) != winsim::kErrorSuccess) return std::nullopt;
  std::vector<std::wstring> mountPoints;
  GetVolumePathNames(guidPath, mountPoints);
  Log().LogRaw(kLogToFile, L"Load info for volume. GUID: %s name: %s\n", guidPath, info.label);
  return AgentKorr::VolumeInfo(guidPath, info.fileSystem, info.label, std::move(mountPoints),
                               (info.flags & kFileVolumeIsCompressed) != 0);
}

std::vector<AgentKorr::VolumeInfo> LoadVolumes() {
  std::vector<AgentKorr::VolumeInfo> volumes;
  // A failed enumeration gives an empty list, and a volume whose information cannot be read is
  // passed over without ending the loop.
  for (const std::wstring& name : EnumerateVolumes().value_or(std::vector<std::wstring>{}))
    if (std::optional<AgentKorr::VolumeInfo> volume = LoadVolumeInfo(name)) volumes.push_back(std::move(*volume));
  return volumes;
}

// Takes the list by value so that the kept records can be moved out of it rather than copied.
std::vector<AgentKorr::VolumeInfo> SelectVolumes(std::vector<AgentKorr::VolumeInfo> volumes) {
  const std::shared_ptr<CBackupVolumes> selection = CDeletableSingleton<CBackupVolumes>::GetInstance();
  std::vector<AgentKorr::VolumeInfo> kept;
  for (AgentKorr::VolumeInfo& volume : volumes) {
    std::vector<std::string> mountPaths;
    for (const std::wstring& mount : volume.mountPoints) mountPaths.push_back(WideToUtf8(mount));
    if (selection->IsVolumeSelected(mountPaths, true)) kept.push_back(std::move(volume));
  }
  return kept;
}

VolumeEx MakeVolumeEx(const AgentKorr::VolumeInfo& volume) {
  VolumeEx record;
  volume_ex::SetUuid(record, WideToUtf8(volume.streamId));
  volume_ex::SetObjectName(record, volume.streamId);
  record.volume.fileSystemName = WideToUtf8(volume.fileSystemName);
  record.volume.isCompressed = volume.compressed;
  return record;
}

std::shared_ptr<SnapshotMgr> KorrPrepareSnapshots(const std::vector<AgentKorr::VolumeInfo>& volumes,
                                                  const std::string& systemGuid, const winsim::Event& stopEvent) {
  Log().LogInfo(kLogToFile, L"Checking current status of VSS writers...\r\n");
  SnapshotMgr::Request request;
  request.parser = std::make_shared<writer_parser::CWriterStatusParser>();
  // The writers are checked before the request is handed over, so the manager receives a parser
  // that already holds this run's check.
  request.parser->CheckWriters(SnapshotToolPath());
  for (const AgentKorr::VolumeInfo& volume : volumes) request.volumes.push_back(MakeVolumeEx(volume));
  request.flags = 0;
  request.systemGuid = Utf8ToWide(ValidUtf8Copy(systemGuid));
  request.highestLevel = 1;
  request.stop = &stopEvent;
  return std::make_shared<SnapshotMgr>(request);
}

void LoadKorrIgnoreRegexes(const std::string& sectionName, const std::string& fileName, IgnorePatterns& patterns) {
  std::vector<std::string> texts;
  IgnorePatterns loaded =
      CompileIgnorePatterns(CConfigFile::GetInstance(sectionName, fileName).GetValue("files"), texts);
  // Appends where LoadIgnoreRegexes replaces, so that the two calls in KorrMain add up. Each call
  // brings its own shadow-storage pattern: lists of 3 and 2 valid expressions give 3 + 1 + 2 + 1 =
  // 7 patterns.
  patterns.insert(patterns.end(), std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
}

}  // namespace korr

bool KorrMain(const winsim::Event& stopRequest) {
  // Also when a step raises: the selection is read afresh by the next run, and snapshots taken for
  // a run that did not hand every volume off are given up, so that the next run's changes are taken
  // from the snapshots of the last run that did.
  struct EndOfRun {
    std::shared_ptr<SnapshotMgr> manager;
    // Stays false until the volume loop has finished, so a step that raises leads to
    // ReleaseCurrentSnapshots.
    bool allHandedOff = false;
    ~EndOfRun() {
      if (manager) allHandedOff ? (void)manager->ReleaseSnapshots() : (void)manager->ReleaseCurrentSnapshots();
      CDeletableSingleton<CBackupVolumes>::DeleteInstance();
    }
  } end;

  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  if (!config.Load()) {
    korr::Log().LogError(kLogToFile, L"Configuration file rezeze.cfg missing or invalid: no volume was handed off\r\n");
    return false;
  }
  const std::vector<AgentKorr::VolumeInfo> volumes = korr::SelectVolumes(korr::LoadVolumes());
  // With nothing selected the run counts as a success. No manager has been made yet, so the
  // destructor only deletes the selection.
  if (volumes.empty()) return true;
  end.manager = korr::KorrPrepareSnapshots(volumes, config.GetValue(setting::kGuid), stopRequest);

  IgnorePatterns patterns;
  korr::LoadKorrIgnoreRegexes("ignoreFiles", "rezeze_ignore.cfg", patterns);
  korr::LoadKorrIgnoreRegexes("customignoreFiles", "custom_ignore.cfg", patterns);

  // The hand-off object keeps references to the manager and the patterns. Being declared after
  // both, it is destroyed first, and the snapshots are released only when it is gone.
  korr::KorrHandOff handOff(*end.manager, patterns, stopRequest);
  bool result = true;
  // The call stands left of && so that a failure does not short-circuit the volumes after it: if
  // the second of three fails, the third is still handed off and the result stays false.
  for (const AgentKorr::VolumeInfo& volume : volumes) result = handOff.HandOffVolume(volume) && result;
  end.allHandedOff = result;
  return result;
}
