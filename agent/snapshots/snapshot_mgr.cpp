/*
 * Carries a backup's snapshot sets through their life, with the details files as the record of
 * each set's role. Indexes 0 and 1 of the file names are the current ordinary and shared-volume
 * sets, 2 and 3 their predecessors; a set is released by renaming its file to the release prefix,
 * and DeleteReleasedSets deletes the sets such files name. Construct creates or resumes the
 * current sets, loads the listing, matches the two, pairs the sets with their predecessors and
 * groups the snapshots by volume. Details files are matched against listing_, so the listing must
 * be loaded first.
 */
#include "agent/snapshots/snapshot_mgr.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include "agent/snapshots/agent_files.h"
#include "agent/snapshots/snapshot_tool.h"
#include "agent/volume_model/control_files/control_file_names.h"
#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/registry/registry_access.h"
#include "common/text/text_convert.h"
#include "winsim/clock/clock.h"
#include "winsim/process/child_process.h"
#include "winsim/storage/file_operations.h"

namespace {

constexpr wchar_t kNotToSnapshotKey[] = L"SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToSnapshot";
constexpr wchar_t kNotToBackupKey[] = L"SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup";
constexpr wchar_t kReleasePrefix[] = L"snapshotDetails_release_";
constexpr char kSetIdLine[] = "SET SHADOW_SET_ID={";
constexpr int kFileAttempts = 5;
constexpr std::uint32_t kFileWaitMs = 10000;
// Release names tried before giving up (each taken name counts one up).
constexpr int kReleaseNameAttempts = 10000;

bool IsSet(const winsim::Event* stop) { return stop != nullptr && stop->Wait(0) == winsim::kWaitObject0; }

std::string Narrow(const std::wstring& text) { return WideToUtf8(text); }

// "{8-4-4-4-12}" of hexadecimal digits.
bool IsBracedGuid(const std::string& id) {
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    // With the opening brace at 0, the digit groups fill 1-8, 10-13, 15-18, 20-23 and 25-36, which
    // leaves the dashes at 9, 14, 19 and 24.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

std::wstring ReleaseName(std::uint64_t number) {
  wchar_t low[16];
  // Ten digits hold the largest 32-bit value, 4294967295, so the padding keeps the two halves
  // apart: 4294967301 is 1 in the high half and 5 in the low one, and its name holds
  // "10000000005".
  std::swprintf(low, 16, L"%010u", static_cast<unsigned>(number & 0xFFFFFFFFu));
  return kReleasePrefix + std::to_wstring(number >> 32) + low + L".txt";
}

}  // namespace

SnapshotMgr::SnapshotMgr(std::wstring agentFolder, std::wstring toolPath)
    : agentFolder_(std::move(agentFolder)), toolPath_(std::move(toolPath)) {
  creationToolPath_ = SnapshotCreationToolPath(agentFolder_, toolPath_);
  ReadSettings();
}

SnapshotMgr::SnapshotMgr(const Request& request) : agentFolder_(GetModuleDirectory()), toolPath_(SnapshotToolPath()) {
  // These three must be set before Construct runs: creating the sets reads the parser, the
  // exclusions and the backup type from the members.
  parser_ = request.parser;
  writerExclusions_ = request.writerExclusions;
  backupType_ = request.backupType;
  Construct(request);
}

std::uint16_t ReadVetoRetries(const CConfigFile& config) {
  const IntegerSetting retries = config.GetIntegerIn("VSS_VETO_RETRIES_NUMBER", 0, 0xFFFF);
  // A value not reported as valid becomes 20. A 0 is kept and means that level 1 makes no run at
  // all.
  return retries.status == IntegerSetting::Status::kValid ? static_cast<std::uint16_t>(retries.value) : 20;
}

void SnapshotMgr::ReadSettings() {
  CConfigFile& cfg = CConfigFile::GetInstance("default", "rezeze.cfg");
  useZirovad_ = cfg.GetValue(setting::kUseZirovad) == "true";
  keepSnapshots_ = cfg.GetValue("KEEP_SNAPSHOTS") == "true";
  vetoRetries_ = ReadVetoRetries(cfg);
  forcedProvider_ = cfg.GetValue("VSS_PROVIDER");
}

// created_ is set to 1 only after every expected set was matched with the listing; each earlier
// return leaves it as it was.
void SnapshotMgr::Construct(const Request& request) {
  CLogManager& log = CLogManager::GetInstance();
  RegisterControlFiles(request);
  ReadSettings();
  std::vector<VolumeEx> ordinary, shared;
  for (const VolumeEx& volume : request.volumes) (volume.volume.csvId.empty() ? ordinary : shared).push_back(volume);
  setCount_ = shared.empty() ? 1 : 2;

  if ((request.flags & kSnapshotResume) == 0) {
    // Details files of an earlier run are moved away first, or WaitForDetailsFile could take a
    // stale one for the set about to be made. A resumed run skips this block because it works from
    // the files already there.
    ReleasePair(0, 1);
    creationToolPath_ = SnapshotCreationToolPath(agentFolder_, toolPath_);
    exclusionOptions_.clear();
    for (const std::wstring& writer : writerExclusions_) exclusionOptions_ += WriterExclusionOption(writer);
    // Reset once for both sets, not between them: the shared volumes' set then begins at level 2
    // if the ordinary one needed it.
    snapshotLevel_ = -1;
    if (IsSet(request.stop)) return;
    if (CreateSnapshotSet(ordinary, request.highestLevel, kDetailsFileNames[0], kSoftwareProviderId, request.stop) != 0 ||
        IsSet(request.stop))
      return;
    if (setCount_ == 2 &&
        CreateSnapshotSet(shared, request.highestLevel, kDetailsFileNames[1], kCsvProviderId, request.stop) != 0)
      return;
  }

  for (std::uint32_t i = 0; i < setCount_; ++i) {
    if (WaitForDetailsFile(static_cast<int>(i), request.stop)) continue;
    log.LogError(kLogToFile, L"%s doesn't exist \r\n", std::wstring(kDetailsFileNames[i]));
    lastError_ = Narrow(kDetailsFileNames[i]) + " doesn't exist";
    return;
  }
  if (!LoadSnapshotsListing(listing_)) {
    log.LogError(kLogToFile, L"Failed to load snapshots present on the system \r\n");
    if (lastError_.empty()) lastError_ = "Failed to load snapshots present on the system";
    return;
  }
  if (listing_.empty()) {
    log.LogError(kLogToFile, L"There aren't any snapshots in this system \r\n");
    lastError_ = "There aren't any snapshots in this system";
    return;
  }
  // Parsing appends to a record and stretches its lowest and highest numbers, so each must start
  // fresh.
  currentSets_.assign(setCount_, SnapshotSetInfo{});
  for (std::uint32_t i = 0; i < setCount_; ++i) {
    if (ParseSnapshotDetailsFile(currentSets_[i], DetailsPath(static_cast<int>(i)))) continue;
    log.LogError(kLogToFile, L"A problem occured while trying to open and parse %s or snapshot count doesn't match \r\n",
                 std::wstring(kDetailsFileNames[i]));
    if (lastError_.empty())
      lastError_ = "A problem occured while trying to open and parse " + Narrow(kDetailsFileNames[i]) +
                   " or snapshot count doesn't match";
    ReleasePair(0, 1);
    return;
  }
  snapshotLevel_ = -1;
  total_ = 0;
  for (const SnapshotSetInfo& set : currentSets_) {
    // The backup counts as taken at the highest level among its sets: 1 and 2 give 2.
    snapshotLevel_ = std::max(snapshotLevel_, static_cast<int>(set.snapshotLevel));
    total_ += static_cast<std::uint32_t>(set.snapshots.size());
  }
  log.LogInfo(kLogToFile, L"The VSS snapshot being used for this backup was taken at snapshot level %d \r\n", snapshotLevel_);
  created_ = 1;

  PairPreviousSets(request);
  for (const SnapshotSetInfo& set : currentSets_)
    backupSnapshots_.insert(backupSnapshots_.end(), set.snapshots.begin(), set.snapshots.end());
  const bool foreign = std::any_of(backupSnapshots_.begin(), backupSnapshots_.end(), [](const SnapshotInfo& s) {
    return s.providerId != kSoftwareProviderId && s.providerId != kCsvProviderId;
  });
  if (foreign) {
    log.LogRaw(kLogToFile, L"Can't use fast algorithm: another VSS provider is being used \r\n");
    // With another provider the pairing just made is undone: previousSets_ equals currentSets_
    // again, and backupSnapshots_ drops the earlier snapshots and keeps the current ones.
    previousSets_ = currentSets_;
    backupSnapshots_ = GetSnapshots();
  }
  BuildVolumeMap();
}

void SnapshotMgr::RegisterControlFiles(const Request& request) const {
  // The flag leaves out the last entry of kControlFileKinds, so the order of that table matters
  // here.
  const std::size_t kinds = std::size(kControlFileKinds) - ((request.flags & kSnapshotSingleHashFile) != 0 ? 1 : 0);
  for (const VolumeEx& volume : request.volumes) {
    std::wstring id;
    try {
      id = Utf8ToWide(volume.volume.uuid);
    } catch (const std::range_error&) {
      continue;
    }
    const std::wstring base = MakeControlFileBase(id, request.systemGuid);
    for (std::size_t k = 0; k < kinds; ++k) {
      const std::wstring name = MakeControlFileName(base, kControlFileKinds[k]);
      const std::wstring path = MakeControlFilePath(base, kControlFileKinds[k]);
      // A failed write leaves the file to be snapshotted, which costs space, not correctness.
      WriteRegistryString(kNotToSnapshotKey, name, path, true);
      WriteRegistryString(kNotToBackupKey, name, path, true);
    }
  }
}

bool SnapshotMgr::WaitForDetailsFile(int index, const winsim::Event* stop) const {
  CLogManager& log = CLogManager::GetInstance();
  const std::optional<std::string> host = snapshot_files::HostFile(DetailsPath(index));
  // Five tries with ten seconds after each, so a file that never opens costs 50 seconds. Read and
  // write access is asked for because ReadSnapshotDetailsFile demands the same.
  for (int attempt = 0; attempt < kFileAttempts; ++attempt) {
    if (host && std::fstream(*host, std::ios::in | std::ios::out | std::ios::binary).is_open()) return true;
    log.LogInfo(kLogToFile, L"Waiting file %s...\r\n", std::wstring(kDetailsFileNames[index]));
    const bool stopped = stop != nullptr ? stop->Wait(kFileWaitMs) == winsim::kWaitObject0 : (winsim::Sleep(kFileWaitMs), false);
    if (stopped) {
      log.LogWarning(kLogToFile, L"Service was stopped.\r\n");
      return false;
    }
  }
  return false;
}

// An entry of previousSets_ that equals the current set means no earlier set was accepted, and
// every entry starts that way. It is replaced only when the earlier set is complete in the listing
// and both levels are at most 1; an earlier details file that opens but fails these tests is
// released.
void SnapshotMgr::PairPreviousSets(const Request& request) {
  CLogManager& log = CLogManager::GetInstance();
  previousSets_ = currentSets_;
  if ((request.flags & kSnapshotFullBackup) != 0) {
    log.LogRaw(kLogToFile, L"No need to use fast algorithm: this is a full backup \r\n");
    ReleasePair(2, 3);
    return;
  }
  if (!useZirovad_) return;
  for (std::uint32_t i = 0; i < setCount_; ++i) {
    // Set 0 has its predecessor's file at index 2, set 1 at index 3.
    const int last = static_cast<int>(i) + 2;
    const std::wstring name = kDetailsFileNames[last];
    if (!WaitForDetailsFile(last, request.stop)) {
      log.LogRaw(kLogToFile, L"Can't use fast algorithm for: %s \r\n", name);
      continue;
    }
    SnapshotSetInfo previous;
    if (!ParseSnapshotDetailsFile(previous, DetailsPath(last))) {
      log.LogRaw(kLogToFile,
                 L"Can't use fast algorithm for: %s. A problem occured while trying to open and parse its script file or "
                 L"snapshot count doesn't match \r\n",
                 name);
      ReleaseDetailsFile(last);
      continue;
    }
    if (previous.snapshotLevel <= 1 && currentSets_[i].snapshotLevel <= 1) {
      backupSnapshots_.insert(backupSnapshots_.end(), previous.snapshots.begin(), previous.snapshots.end());
      previousSets_[i] = std::move(previous);
      continue;
    }
    log.LogRaw(kLogToFile,
               L"Can't use fast algorithm for: %s. Previous snapshot level %i or current snapshot level %i are not "
               L"compatible\r\n",
               name, static_cast<int>(previous.snapshotLevel), static_cast<int>(currentSets_[i].snapshotLevel));
    ReleaseDetailsFile(last);
  }
}

void SnapshotMgr::BuildVolumeMap() {
  // Sorting before grouping makes each volume's list run from the lowest number to the highest:
  // 14, 9 and 11 become 9, 11, 14, whichever set they came from.
  std::stable_sort(backupSnapshots_.begin(), backupSnapshots_.end(),
                   [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.shadowCopyNumber < b.shadowCopyNumber; });
  snapshotsByVolume_.clear();
  for (const SnapshotInfo& snapshot : backupSnapshots_) {
    std::wstring volume;
    try {
      volume = Utf8ToWide(snapshot.sourceVolumeName);
    } catch (const std::range_error&) {
      continue;
    }
    snapshotsByVolume_[volume].push_back(snapshot);
  }
}

std::vector<SnapshotInfo> SnapshotMgr::GetSnapshots() const {
  std::vector<SnapshotInfo> all;
  for (const SnapshotSetInfo& set : currentSets_) all.insert(all.end(), set.snapshots.begin(), set.snapshots.end());
  return all;
}

// Takes a new listing, leaving listing_ alone, and compares shadow copy numbers only. False also
// when the listing fails; with an empty backupSnapshots_ a listing that succeeds is enough for
// true.
bool SnapshotMgr::VerifySnapshotsPresent() {
  std::vector<SnapshotInfo> now;
  if (!LoadSnapshotsListing(now)) return false;
  return std::all_of(backupSnapshots_.begin(), backupSnapshots_.end(), [&](const SnapshotInfo& s) {
    return std::any_of(now.begin(), now.end(), [&](const SnapshotInfo& n) { return n.shadowCopyNumber == s.shadowCopyNumber; });
  });
}

// Renames the file so that its set id stays on disk for DeleteReleasedSets. The number in the new
// name starts at the current system time and counts up past names in use; a name taken between the
// check and the move is reported as already existing and counts up too. Another move error ends
// the attempt. False as well when there is no file to release.
bool SnapshotMgr::ReleaseDetailsFile(int index) {
  const std::wstring path = DetailsPath(index);
  if (!winsim::PathFileExists(path)) return false;
  std::uint64_t number = winsim::GetSystemTimeAsFileTime();
  for (int attempt = 0; attempt < kReleaseNameAttempts; ++attempt, ++number) {
    const std::wstring target = agentFolder_ + ReleaseName(number);
    if (winsim::PathFileExists(target)) continue;
    const winsim::WinError error = winsim::MoveFileExW(path, target, winsim::kMoveFileWriteThrough);
    if (error == winsim::kErrorSuccess) return true;
    if (error != winsim::kErrorAlreadyExists) return false;
  }
  return false;
}

bool SnapshotMgr::ReleasePair(int first, int second) {
  // Both calls are finished before their results are joined, so a failure of the first does not
  // keep the second file from being released.
  const bool a = ReleaseDetailsFile(first);
  const bool b = ReleaseDetailsFile(second);
  return a && b;
}

bool SnapshotMgr::DeleteReleasedSets() {
  CLogManager& log = CLogManager::GetInstance();
  std::vector<std::wstring> files;
  winsim::FindData data;
  winsim::FileFind find;
  if (winsim::FindFirstFileW(agentFolder_ + kReleasePrefix + L"*.txt", &data, &find) == winsim::kErrorSuccess) {
    do {
      if (!data.directory) files.push_back(agentFolder_ + data.fileName);
    } while (winsim::FindNextFileW(find, &data) == winsim::kErrorSuccess);
    winsim::FindClose(find);
  }
  // The names were gathered and the search closed beforehand, because this loop deletes files from
  // the folder that was searched.
  for (const std::wstring& file : files) {
    snapshot_files::ForEachLine(snapshot_files::ReadBytes(file).value_or(""), false, [&](const std::string& line) {
      if (line.rfind(kSetIdLine, 0) != 0) return;
      const std::size_t open = line.find('{');
      const std::size_t close = line.rfind('}');
      // The brace opens at 18 and a well-formed id closes at 55, which gives 55 + 1 - 18 = 38
      // characters. Without a closing brace `close + 1` wraps to 0 and the length to a huge value,
      // so the rest of the line is taken and IsBracedGuid refuses it.
      const std::string id = line.substr(open, close + 1 - open);
      // The id goes onto a command line: only a set id of the tool's own form is taken.
      if (!IsBracedGuid(id)) {
        log.LogWarning(kLogToFile, L"Skipped a malformed snapshot set id in %s: %S\r\n", file, ValidUtf8Copy(id));
        return;
      }
      RunSnapshotSetDeletion(runner_, toolPath_, Utf8ToWide(id));
      log.LogInfo(kLogToFile, L"%S\r\n", ValidUtf8Copy(runner_.output));
    });
    winsim::DeleteFileW(file);
  }
  return true;
}

bool SnapshotMgr::ReleaseSnapshots() {
  // The predecessors' files go first: the moves below replace existing files, and a set whose file
  // was overwritten would have no id left on disk for DeleteReleasedSets.
  bool ok = ReleasePair(2, 3);
  // With Zirovad the current sets become the next backup's predecessors, 0 moving to 2 and 1 to 3;
  // without it they are released at once.
  if (useZirovad_) {
    for (int i = 0; i < 2; ++i)
      ok = winsim::MoveFileExW(DetailsPath(i), DetailsPath(i + 2),
                               winsim::kMoveFileReplaceExisting | winsim::kMoveFileWriteThrough) == winsim::kErrorSuccess &&
           ok;
  } else {
    ok = ReleasePair(0, 1) && ok;
  }
  if (!keepSnapshots_) DeleteReleasedSets();
  return ok;
}

bool SnapshotMgr::ReleaseCurrentSnapshots() {
  ReleasePair(0, 1);
  // When either setting is on, the renamed files stay until a later DeleteReleasedSets takes them
  // up.
  if (!useZirovad_ && !keepSnapshots_) DeleteReleasedSets();
  return true;
}

bool SnapshotMgr::LoadSnapshotsListing(std::vector<SnapshotInfo>& out) {
  const int result = RunSnapshotListing(runner_, toolPath_, agentFolder_);
  if (result != 0) {
    lastError_ = "Failed to load snapshots, drevik.exe have returned code " + std::to_string(result);
    return false;
  }
  // A path that does not resolve leaves `out` as it was and still returns true; Construct catches
  // this by testing for an empty listing.
  if (std::optional<std::string> file = snapshot_files::HostFile(agentFolder_ + L"snapshots.txt")) {
    std::ifstream in(*file, std::ios::binary);
    ParseSnapshotListing(in, &out);
  }
  return true;
}

// Fills the set with the snapshots of listing_ that carry its id. A file that cannot be read
// leaves the id empty and ends as not found. The count must equal the device lines: three lines
// but two snapshots mean that part of the set is gone, so its snapshots are cleared and false is
// returned.
bool SnapshotMgr::ParseSnapshotDetailsFile(SnapshotSetInfo& set, const std::wstring& path) {
  set.snapshotLevel = -1;
  SnapshotDetails details;
  if (std::optional<std::string> file = snapshot_files::HostFile(path)) ReadSnapshotDetailsFile(*file, &details);
  set.snapshotLevel = details.snapshotLevel;
  if (details.setId.empty()) {
    lastError_ = "Target snapshot wasn't found";
    return false;
  }
  set.setId = details.setId;
  for (const SnapshotInfo& snapshot : listing_) {
    if (snapshot.shadowCopySetId != set.setId) continue;
    set.snapshots.push_back(snapshot);
    // The record starts at INT_MAX and 0, so the first snapshot sets both ends; numbers 12 and 13
    // give 12 and 13.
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
