/*
 * Turns the snapshot settings in rezeze.cfg into a SnapshotMgr request and, once sets exist,
 * builds the writer-file collection over them. PrepareSnapshots runs the readers and parsers here
 * in turn, checks the writers and then constructs the manager, whose constructor takes the sets.
 * MapWriterMetadata comes afterwards, since it needs the snapshot records that the manager holds.
 * Apart from the process-wide configuration and log, no state is kept between calls. Unusable
 * setting text is replaced or defaulted and does not stop the run.
 */
#include "agent/snapshots/snapshot_preparation.h"

#include <climits>

#include "agent/platform/platform_info.h"
#include "agent/snapshots/snapshot_tool.h"
#include "agent/snapshots/writer_query.h"
#include "agent/snapshots/writer_status.h"
#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "common/util/file_helpers.h"
#include "common/util/text_helpers.h"

namespace {

constexpr char kBackupTypeKey[] = "BACKUP_TYPE";
constexpr char kSnapshotCreationLevelKey[] = "SNAPSHOT_CREATION_LEVEL";
constexpr int kDefaultSnapshotLevel = 3;
// The VSS writers whose metadata no backup uses, besides those of WRITERS_EXCLUDE (ids without braces).
constexpr const wchar_t* kBuiltInExcludedWriters[] = {L"e8132975-6f93-4464-a53e-1050253ae220",
                                                      L"2707761b-2324-473d-88eb-eb007a359533",
                                                      L"d46bf321-fdba-4a35-8ec3-454df03bc86a"};

CConfigFile& Config() { return CConfigFile::GetInstance("default", "rezeze.cfg"); }
CLogManager& Log() { return CLogManager::GetInstance(); }

// A setting's text as wide text; a value that is not UTF-8 cannot end the backup.
std::wstring WideSetting(const char* key) { return Utf8ToWide(ValidUtf8Copy(Config().GetValue(key))); }

}  // namespace

void ResetShadowStorageLimit(const std::vector<VolumeEx>& volumes, const winsim::Event* stop) {
  const std::wstring tool = SnapshotToolPath();
  RunCommand runner;
  for (const VolumeEx& volume : volumes) {
    // Tested before each volume, so a stop leaves the remaining volumes untouched; a non-zero tool
    // result only skips its own volume.
    if (stop != nullptr && IsEventSignaled(*stop)) return;
    if (RunUnlimitShadowStorage(runner, tool, volume.objectName, stop) != 0) continue;
    const std::string mount = volume.volume.mountPointNames.empty() ? "" : volume.volume.mountPointNames[0];
    Log().LogInfo(kLogToFile,
                  L"Volume Shadow Services configuration has been changed. Shadow Storage size limit has been reset "
                  L"to UNLIMITED for volume %S - %S\r\n",
                  mount, volume.volume.uuid);
  }
}

void ReadWritersExclude(std::wstring& writersExclude, std::wstring& backupType, std::string& snapshotLevelText) {
  writersExclude = WideSetting(setting::kWritersExclude);
  backupType = WideSetting(kBackupTypeKey);
  // Left as raw bytes, because the level parser works on narrow text and escapes it itself before
  // logging.
  snapshotLevelText = Config().GetValue(kSnapshotCreationLevelKey);
}

void ParseWritersExclude(const std::wstring& text, std::vector<std::wstring>& list) {
  list.clear();
  if (text.empty()) return;
  list = SplitAndTrimWide(text, L";,");
  for (const std::wstring& writer : list)
    Log().LogInfo(kLogToFile, L"Configured to exclude VSS writer %s. \r\n", writer);
}

int ReadSnapshotCreationLevel(const std::string& text) {
  if (text.empty()) return kDefaultSnapshotLevel;
  // The full int range is accepted here so that only text that is no usable number logs an error.
  // "2" gives 2, "7" parses and falls back to 3 silently below, and "abc" logs and gives 3.
  const IntegerSetting level = ParseIntegerIn(text, INT_MIN, INT_MAX);
  if (level.status != IntegerSetting::Status::kValid) {
    Log().LogError(kLogToFile, L"Invalid SNAPSHOT_CREATION_LEVEL configuration: %S \r\n",
                   voduzo::EscapeOutsideText(text));
    return kDefaultSnapshotLevel;
  }
  return level.value < 1 || level.value > 3 ? kDefaultSnapshotLevel : static_cast<int>(level.value);
}

int PrepareSnapshots(std::shared_ptr<SnapshotMgr>& manager, const std::vector<VolumeEx>& volumes,
                     std::uint32_t backupFlags, const std::string& systemGuid, const winsim::Event* stopEvent) {
  SnapshotMgr::Request request;
  std::wstring writersExclude;
  std::string levelText;
  ReadWritersExclude(writersExclude, request.backupType, levelText);
  ParseWritersExclude(writersExclude, request.writerExclusions);
  request.highestLevel = ReadSnapshotCreationLevel(levelText);

  Log().LogInfo(kLogToFile, L"Checking current status of VSS writers...\r\n");
  request.parser = std::make_shared<writer_parser::CWriterStatusParser>();
  // The check has to finish before the manager is constructed, because the constructor takes the
  // snapshots with this parser already in its request.
  request.parser->CheckWriters(SnapshotToolPath());
  request.parser->SaveInstalledWriters();

  // The comparison is exact and case-sensitive; a volume with any other file system name gets no
  // snapshot and no log line here.
  for (const VolumeEx& volume : volumes)
    if (volume.volume.fileSystemName == "NTFS") request.volumes.push_back(volume);
  request.flags = backupFlags;
  request.systemGuid = Utf8ToWide(ValidUtf8Copy(systemGuid));
  // Only the pointer is stored, so the event must outlive the manager's use of it.
  request.stop = stopEvent;
  // The new manager is fully constructed, snapshots included, before the assignment lets go of the
  // earlier one.
  manager = std::make_shared<SnapshotMgr>(request);
  // This is the level asked for, even when creation failed or settled lower; created() and
  // snapshotLevel() tell what happened.
  return request.highestLevel;
}

void ReadExcludedWriterIds(writer_parser::CWriterHelper& collection) {
  collection.AddPaths({std::begin(kBuiltInExcludedWriters), std::end(kBuiltInExcludedWriters)});
  // Takes the setting's text afresh from the configuration, not the list ParseWritersExclude made
  // for the manager.
  collection.AddPathText(Config().GetValue(setting::kWritersExclude));
}

std::shared_ptr<writer_parser::CWriterHelper> MapWriterMetadata(const std::vector<VolumeEx>& volumes,
                                                                std::vector<std::wstring> openFiles,
                                                                const std::vector<SnapshotInfo>& snapshots) {
  auto collection = std::make_shared<writer_parser::CWriterHelper>();
  // Exclusions go in before the writer files are loaded, and mapping comes last so that it covers
  // the files of every source added in between.
  ReadExcludedWriterIds(*collection);
  collection->LoadWriterFiles(CPlatformInfo::GetInstance().GetOsVersionCode(), SnapshotToolPath());
  collection->AddFiles(openFiles);
  collection->AddRegistryHiveFiles(GetSystemFolderPath());
  collection->AddBootStatFiles(GetWindowsFolderPath());
  collection->LoadForceIncludeFile(writer_parser::JoinPathLong(GetModuleDirectory(), L"force_include.cfg"));
  Log().LogRaw(kLogToFile, L"Mapping writer metadata with snapshot objects...\r\n");
  collection->MapToSnapshots(volumes, snapshots);
  return collection;
}
