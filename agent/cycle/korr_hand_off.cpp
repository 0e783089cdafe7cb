/*
 * Carries one volume from its newest snapshot to an exported set of changes and then moves its
 * baseline forward. HandOffVolume finds the snapshot, checks that it reads as NTFS and notes
 * whether a baseline exists; HandOff sizes and maps the LSN files, runs the detection and exports
 * the result. Only after a successful export does CommitKorrBaseline replace the old baseline.
 * That order is the central rule: a baseline moved too early would hide changes that were not
 * exported, while one left behind only makes the next run compare with an older state.
 */
#include "agent/cycle/korr_hand_off.h"

#include "agent/change_detection/change_detection_request.h"
#include "agent/transfer/control_state/control_file_operations.h"
#include "agent/volume_model/control_files/control_file_names.h"
#include "agent/volume_model/ntfs/new_ntfs.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "common/util/file_helpers.h"
#include "winsim/files/file_system.h"

namespace korr {
namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }
CConfigFile& Config() { return CConfigFile::GetInstance("default", "rezeze.cfg"); }

// A regular file is at `path` (a folder there is none).
bool IsFile(const std::wstring& path) {
  // A failed Stat counts as no file, whatever the reason for the failure.
  winsim::FileStatus status;
  return winsim::CurrentFileSystem().Stat(WideToUtf8(path), &status) == 0 && status.kind == winsim::FileKind::regular;
}

}  // namespace

std::optional<std::wstring> ExtractBracedId(const std::wstring& guidPath) { return GetVolumeKey(guidPath); }

KorrVolumeFiles MakeKorrVolumeFiles(const std::wstring& id) {
  return {MakeControlFilePath(id, kKindLsn), MakeControlFilePath(id, kKindScratchLsn),
          MakeControlFilePath(id, kKindIgnoreBitmap), MakeControlFilePath(id, kKindIgnoreBitmapLast)};
}

// Serves both the LSN and the scratch LSN file, which hold records of the same width, one for each
// file record of the volume.
bool OpenControlFile(const std::wstring& fileName, std::int64_t recordCount) {
  return SizeControlFile(fileName, kKindLsn, recordCount, static_cast<std::int64_t>(CLsnFile::kWidth),
                         kSizeLinePrefix);
}

bool OpenLsnFile(CLsnFile& lsnFile, const std::wstring& fileName) {
  return OpenControlFileViews(lsnFile, kKindLsn, fileName);
}

void OpenBlockListFile(const char* key, const wchar_t* suffix, const std::wstring& guidPath, CFileList& list) {
  // A null key short-circuits the configuration lookup, which is how the user-files list is always
  // asked for.
  OpenFileList(key == nullptr || FileListWanted(Config(), key), GetModuleDirectory(), WideToUtf8(guidPath), suffix,
               &list, true);
}

// Works in two phases, staging both copies and then committing both. A staging failure therefore
// leaves both targets as they were, and the copy already staged is discarded. If only the last
// commit fails, the ignore bitmap is already the new one while the scratch LSN file is still the
// old one.
bool CommitKorrBaseline(const KorrVolumeFiles& files) {
  const auto failed = [](const std::wstring& from, const std::wstring& to, winsim::WinError error) {
    Log().LogError(kLogToFile, L"Failed to copy %s over %s. (0x%08lx)\r\n", from, to, error);
    return false;
  };
  if (winsim::WinError e = StageFileCopy(files.ignoreBitmap, files.ignoreBitmapLast))
    return failed(files.ignoreBitmap, files.ignoreBitmapLast, e);
  if (winsim::WinError e = StageFileCopy(files.lsn, files.scratchLsn)) {
    DiscardFileCopy(files.ignoreBitmapLast);
    return failed(files.lsn, files.scratchLsn, e);
  }
  // The scratch LSN file is replaced last: until then the next run still compares with the old one.
  if (winsim::WinError e = CommitFileCopy(files.ignoreBitmapLast)) {
    DiscardFileCopy(files.scratchLsn);
    return failed(files.ignoreBitmap, files.ignoreBitmapLast, e);
  }
  if (winsim::WinError e = CommitFileCopy(files.scratchLsn)) return failed(files.lsn, files.scratchLsn, e);
  return true;
}

// korr_ is built from folder_, so folder_ must stay declared before it in the class. USE_ZIROVAD
// counts as on only for the exact text "true".
KorrHandOff::KorrHandOff(SnapshotMgr& snapshots, const IgnorePatterns& patterns, const winsim::Event& stop)
    : folder_(GetModuleDirectory()),
      snapshots_(snapshots),
      patterns_(patterns),
      stop_(stop),
      useZirovad_(Config().GetValue(setting::kUseZirovad) == "true"),
      korr_(folder_) {}

bool KorrHandOff::HandOffVolume(const AgentKorr::VolumeInfo& volume) {
  const std::vector<SnapshotInfo> snapshots = snapshots_.snapshotsByVolume()[volume.streamId];
  if (snapshots.empty()) return false;
  // The last record is the newest snapshot, the one whose state is compared and exported.
  const std::wstring device = Utf8ToWide(ValidUtf8Copy(snapshots.back().shadowCopyDeviceName));
  newNTFS reader(device);
  // A zero here means that the reader found no usable volume. The record count sizes the LSN files
  // and the cluster size converts the bitmap to ranges, so neither may be zero further on.
  if (reader.volumeData().BytesPerCluster == 0 || reader.recordCount() == 0) {
    Log().LogError(kLogToFile,
                   L"%s: no NTFS volume could be read on its snapshot %s; its changes are not handed off\r\n",
                   volume.streamId, device);
    return false;
  }
  const std::optional<std::wstring> id = ExtractBracedId(volume.streamId);
  if (!id) return false;
  const KorrVolumeFiles files = MakeKorrVolumeFiles(*id);
  // Asked before HandOff, which creates the scratch LSN file when it is absent; asked later, the
  // answer would be false even on a first run.
  const bool firstRun = !IsFile(files.scratchLsn);
  // The mapped views and lists are locals of HandOff, so they are gone by the time the scratch LSN
  // file is deleted below.
  if (HandOff(volume, snapshots, reader, device, files, firstRun)) return true;
  // The scratch LSN file made for a first run that failed would make the next run a later one.
  if (firstRun) (void)DeleteControlFile(files.scratchLsn);
  return false;
}

bool KorrHandOff::HandOff(const AgentKorr::VolumeInfo& volume, const std::vector<SnapshotInfo>& snapshots,
                          newNTFS& reader, const std::wstring& device, const KorrVolumeFiles& files, bool firstRun) {
  const auto records = static_cast<std::int64_t>(reader.recordCount());
  // Both files get the same record count, so that a record has its place in the old and in the new
  // LSNs alike.
  if (!OpenControlFile(files.lsn, records) || !OpenControlFile(files.scratchLsn, records)) return false;
  CLsnFile scratchLsn, lsn;
  if (!OpenLsnFile(scratchLsn, files.scratchLsn) || !OpenLsnFile(lsn, files.lsn)) return false;
  CFileList ignored, skipped, staged, userFiles;
  OpenBlockListFile(kListIgnoredKey, kListIgnoredSuffix, volume.streamId, ignored);
  OpenBlockListFile(kListSkippedKey, kListSkippedSuffix, volume.streamId, skipped);
  OpenBlockListFile(kListStagedKey, kListStagedSuffix, volume.streamId, staged);
  OpenBlockListFile(nullptr, kListUserFilesSuffix, volume.streamId, userFiles);

  // The scratch LSN file is the baseline the records are compared with; the LSN file takes the new ones.
  ChangeDetectionRequest request(volume.streamId, WideToUtf8(volume.streamId), scratchLsn, lsn, &writers_, patterns_,
                                 true, &stop_);
  request.agentFolder = folder_;
  const ChangeDetectionResult detected = request.DetectChangedBlocks(
      {.reader = reader,
       .snapshots = snapshots,
       .ignorePath = files.ignoreBitmap,
       .previousIgnorePath = files.ignoreBitmapLast,
       .lists = {.skipped = &skipped, .staged = &staged, .ignored = &ignored, .userFiles = &userFiles},
       .reportsToKeep = 1,
       .useZirovad = useZirovad_,
       .verifyZirovad = false,
       .wantUsed = false});
  // A stop during the detection leaves a partial bitmap, which must not become a baseline.
  if (!detected.ok || !detected.changed || IsEventSignaled(stop_)) return false;
  const AgentKorr::Ranges ranges = AgentKorr::BitmapToRanges(*detected.changed, reader.volumeData().BytesPerCluster);
  // A refused export returns before the commit, so the same changes are found again next time. If
  // the export succeeds but the commit fails, the next run still compares with the old scratch LSN
  // file.
  if (!korr_.ExportChanges(volume, device, ranges, firstRun, &stop_)) return false;
  // Every record is on the disk once the views are closed.
  lsn.CloseViews();
  scratchLsn.CloseViews();
  return CommitKorrBaseline(files);
}

}  // namespace korr
