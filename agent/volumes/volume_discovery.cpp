/*
 * Decides which volumes of a machine are backed up, which are excluded and why, and which failed,
 * and returns all of it in one VolumeSelectionContext. The installation is identified first.
 * LoadVolumes then sends each enumerated volume through a Walk, which fills a VolumeTurn and names
 * an Outcome. Ids are given only after the last volume, since VolumeMarker has to compare all
 * accepted volumes at once. FixIDs then carries the ids of the selected volumes over to the
 * installation's boot and system entries.
 */
#include "agent/volumes/volume_discovery.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "agent/disks/physical_disk.h"
#include "agent/disks/virtual_disks.h"
#include "agent/disks/volume_layout.h"
#include "agent/platform/platform_info.h"
#include "agent/volume_model/unique_handle.h"
#include "agent/volume_model/volume_enumeration.h"
#include "agent/volumes/volume_marker.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "common/util/file_helpers.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/volume_queries.h"

namespace volume_loader {
namespace {

using disk_manager::InstallationInfo;

// Set when the volume itself is compressed, which is not the same as a file system that merely
// supports compressed files.
constexpr std::uint32_t kFileVolumeIsCompressed = 0x8000;
// 2 GiB as a signed 64-bit number, to match the signed offsets it is compared with.
constexpr std::int64_t kBigBootOffset = 0x80000000LL;

// The mount paths as the selection lines print them: each followed by " |".
std::string PathsForLine(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& p : paths) text += p + " |";
  return text;
}

// The object name, its label in parentheses and its mount paths in brackets, for the error lines.
std::wstring Description(const std::wstring& name, const std::string& label, const std::vector<std::string>& paths) {
  // A part with nothing to show is left out with its brackets, so a volume without label and paths
  // gives the bare name. With both, the text ends like " (Data) [D:\, E:\Mnt\]".
  std::wstring text = name;
  if (!label.empty()) text += L" (" + AssignWideFromUtf8(label) + L")";
  if (!paths.empty()) {
    std::string joined;
    for (const std::string& p : paths) joined += (joined.empty() ? "" : ", ") + p;
    text += L" [" + AssignWideFromUtf8(joined) + L"]";
  }
  return text;
}

// The drive letters whose DOS device or volume name is the volume's.
std::vector<std::string> DriveLetterPaths(const std::wstring& volumeName) {
  CLogManager& log = CLogManager::GetInstance();
  std::vector<std::string> paths;
  const std::wstring name = RemoveTrailingBackslash(volumeName);
  // The pattern keeps names of one word character and a colon. The entries carry a prefix of four
  // characters, which substr(4) removes below.
  std::optional<std::vector<std::wstring>> drives = disk_manager::GetDeviceList(L"^\\w:$");
  if (!drives) {
    log.LogWarning(kLogToFile, L"No device lists points for: %s, 0x%x\r\n", volumeName, winsim::kErrorFileNotFound);
    return paths;
  }
  wchar_t volumeDevice[261] = {};
  winsim::WinError error = 0;
  // The DOS device lookup wants the name without its leading "\\?\", so four characters are cut
  // off. The length check comes first because substr throws when it starts past the end.
  const bool haveVolumeDevice =
      name.size() > 4 && winsim::QueryDosDeviceW(name.substr(4).c_str(), volumeDevice, 261, &error) != 0;
  if (!haveVolumeDevice) log.LogWarning(kLogToFile, L"No volume mount points by dos symlinks for: %s, 0x%x\r\n", volumeName, error);
  for (const std::wstring& entry : *drives) {
    const std::wstring drive = entry.substr(4);  // "X:"
    wchar_t driveDevice[261] = {};
    winsim::WinError driveError = 0;
    // Two names that lead to the same device are the same volume, so the second lookup is not
    // needed. Every other drive goes on to the comparison by volume name.
    if (haveVolumeDevice && winsim::QueryDosDeviceW(drive.c_str(), driveDevice, 261, &driveError) != 0 &&
        std::wcscmp(driveDevice, volumeDevice) == 0) {
      paths.push_back(WideToUtf8(drive + L"\\"));
      continue;
    }
    std::wstring guidName;
    // This call needs the closing backslash on the drive. A letter with no volume behind it is
    // logged and passed over, so it does not stop the search.
    driveError = winsim::GetVolumeNameForVolumeMountPointW(drive + L"\\", &guidName);
    if (driveError != winsim::kErrorSuccess) {
      log.LogWarning(kLogToFile, L"No volume guid by path for: %s, 0x%x\r\n", drive + L"\\", driveError);
      continue;
    }
    if (RemoveTrailingBackslash(guidName) == name) paths.push_back(WideToUtf8(drive + L"\\"));
  }
  return paths;
}

// The volume's turn: fills the records and says where the volume went.
enum class Outcome { accepted, excluded, failed, dropped };

// Both records are filled side by side, because whether the volume is accepted or excluded is
// known only at the end. LoadVolumes moves out the one that applies. The extents serve the
// snapshot and size rules and are not kept afterwards.
struct VolumeTurn {
  VolumeEx volume;
  VolumeExcluded excluded;
  std::vector<DiskExtent> extents;
};

}  // namespace

// Adds the volume's mount paths to `paths`, which should be empty on entry, as the fallback to
// drive letters replaces its content. On failure it returns false and leaves `paths` alone.
// `lastError` may be null, and on success it receives zero.
bool GetMountPaths(const std::wstring& volumeName, std::vector<std::string>* paths, winsim::WinError* lastError) {
  std::vector<std::wstring> found;
  winsim::WinError error = winsim::kErrorSuccess;
  // A false return is reported as out of memory, whatever code the call gave. A code set along
  // with a true return is passed on unchanged.
  if (!GetVolumePathNames(volumeName, found, &error)) error = winsim::kErrorNotEnoughMemory;
  if (lastError) *lastError = error;
  if (error != winsim::kErrorSuccess) return false;
  std::wstring line;
  for (const std::wstring& path : found) line += path + L" | ";
  CLogManager::GetInstance().LogInfo(kLogToFile, L"MP: %s\r\n", line);
  for (const std::wstring& p : found) paths->push_back(WideToUtf8(p));
  // A volume without mount paths is no error. The drive letters are searched instead, and the list
  // may still end up empty.
  if (found.empty()) *paths = DriveLetterPaths(volumeName);
  return true;
}

namespace {

// Carries the state of one pass over the volumes. It holds references to the settings, the system
// id, the installation and the result, so all of them must outlive it. Failures and file system
// names go straight into the result, while accepted and excluded records go back to the caller
// through the turn.
class Walk {
 public:
  Walk(const CBackupVolumes& settings, const std::string& systemGuid, const InstallationInfo& installation,
       bool csvEnabled, bool largeClusters, VolumeSelectionContext& result)
      : settings_(settings), systemGuid_(systemGuid), installation_(installation), csvEnabled_(csvEnabled),
        largeClusters_(largeClusters), result_(result) {}

  // The checks in their order: the volume's information and kind, then those on the opened volume.
  Outcome Check(const std::wstring& name, VolumeTurn& turn);
  const std::vector<std::wstring>& acceptedNames() const { return acceptedNames_; }
  // Called after Check has accepted the volume, so a volume is never compared with itself in the
  // snapshot set rule.
  void Accept(const std::wstring& name) { acceptedNames_.push_back(name); }

 private:
  // Sets only the reason. Sizes and mount paths must already be in the excluded record, so a
  // volume refused before it is opened has no mount paths there.
  Outcome Exclude(VolumeTurn& turn, rezeze::ExclusionReason::type reason) {
    turn.excluded.volume.reason = reason;
    return Outcome::excluded;
  }
  // The name is noted at once, and the volume then appears in neither the selected nor the
  // excluded list.
  Outcome Fail(const std::wstring& name) {
    result_.failedVolumes.push_back(WideToUtf8(name));
    return Outcome::failed;
  }
  Outcome CheckOpenVolume(const std::wstring& name, VolumeTurn& turn);
  // The settings' rules: the ignore list, the selection and the local cache.
  std::optional<Outcome> CheckSelection(const std::vector<std::string>& paths, bool separateSystem, VolumeTurn& turn);
  // The rules for the volume's snapshot: the iSCSI recovery disk, VSS support and the snapshot set.
  std::optional<Outcome> CheckSnapshotRules(const CUniqueHandle& handle, const std::wstring& name,
                                            const std::vector<std::string>& paths, bool separateSystem,
                                            VolumeTurn& turn);
  void ApplySizeRule(const std::wstring& name, bool isBoot, VolumeTurn& turn);

  const CBackupVolumes& settings_;
  const std::string& systemGuid_;
  const InstallationInfo& installation_;
  bool csvEnabled_;
  bool largeClusters_;
  VolumeSelectionContext& result_;
  disk_manager::VirtualDisks virtualDisks_;
  // Kept in the order of enumeration. Later volumes are checked against it, and the marker step
  // takes the same list.
  std::vector<std::wstring> acceptedNames_;
};

Outcome Walk::Check(const std::wstring& name, VolumeTurn& turn) {
  CLogManager& log = CLogManager::GetInstance();
  rezeze::Volume& volume = turn.volume.volume;
  log.LogInfo(kLogToFile, L"==========================================\r\n");
  log.LogInfo(kLogToFile, L"Volume OS Object: %s \r\n", name);

  std::uint64_t freeToCaller = 0, total = 0;
  // The sizes go into the excluded record now, because the next checks may already end the turn. A
  // failure is tolerated here, as a volume that gets further is asked again and fails there.
  if (winsim::GetDiskFreeSpaceExW(name, &freeToCaller, &total, nullptr) == winsim::kErrorSuccess) {
    turn.excluded.volume.capacity = static_cast<std::int64_t>(total);
    turn.excluded.volume.freeSpace = static_cast<std::int64_t>(freeToCaller);
  }

  winsim::VolumeInformation info;
  // The error is kept and not acted on yet. The drive type comes first, so a removable drive that
  // cannot be read is excluded instead of counted as failed.
  const winsim::WinError infoError = winsim::GetVolumeInformationW(name, &info);
  if (infoError == winsim::kErrorSuccess) {
    volume.label = WideToUtf8(info.label);
    volume.fileSystemName = WideToUtf8(info.fileSystem);
    volume.isCompressed = (info.flags & kFileVolumeIsCompressed) != 0;
    log.LogInfo(kLogToFile, L"    Label: %S \r\n", volume.label);
    log.LogInfo(kLogToFile, L"    FS: %S \r\n", volume.fileSystemName);
    log.LogInfo(kLogToFile, L"    SerNo: %lu \r\n", info.serial);
    // Collected before any rule is applied, so the names of volumes excluded later are in the set
    // too.
    result_.fileSystemNames.insert(volume.fileSystemName);
  }

  if (winsim::GetDriveTypeW(name) != winsim::kDriveFixed) {
    log.LogInfo(kLogToFile, L"    Ignoring volume as it doesn't seem to be a fixed media or is removable: %s \r\n", name);
    return Exclude(turn, rezeze::ExclusionReason::DefaultExcludeUsb);
  }
  if (infoError != winsim::kErrorSuccess) {
    log.LogInfo(kLogToFile, L"Unable to get volume information: %s, (0x%08lx) \r\n", name, infoError);
    return Fail(name);
  }
  if (!csvEnabled_ && volume.fileSystemName == "CSVFS") {
    log.LogInfo(kLogToFile, L"    Ignoring CSVFS volume as CSV support is currently disabled: %s.\r\n", name);
    return Exclude(turn, rezeze::ExclusionReason::Incompatible);
  }
  return CheckOpenVolume(name, turn);
}

Outcome Walk::CheckOpenVolume(const std::wstring& name, VolumeTurn& turn) {
  CLogManager& log = CLogManager::GetInstance();
  rezeze::Volume& volume = turn.volume.volume;
  CUniqueHandle handle = OpenForReading(RemoveTrailingBackslash(name));
  if (!handle.IsValid()) {
    log.LogInfo(kLogToFile, L"    Could not open volume: %s.\r\n", name);
    // A volume that cannot be opened is neither failed nor excluded. The log line is its only
    // trace.
    return Outcome::dropped;
  }

  std::vector<std::string> paths;
  winsim::WinError mountError = 0;
  if (!GetMountPaths(name, &paths, &mountError)) {
    log.LogError(kLogToFile, L"%s: unable to get mount point names. (0x%08lx) \r\n",
                 Description(name, volume.label, paths), mountError);
    return Fail(name);
  }
  volume.mountPointNames = paths;
  turn.excluded.volume.mountPointNames = paths;

  // The installation's object names have no closing backslash while the enumerated ones do, so the
  // name is stripped before it is compared.
  const std::wstring bare = RemoveTrailingBackslash(name);
  const bool isSystem = bare == installation_.system.objectName;
  // A system volume apart from the boot volume's disk is let through the file system, cluster
  // size, selection, local cache, shadow copy and snapshot set rules. The ignore list and the
  // recovery disk rule still apply to it.
  const bool separateSystem = isSystem && installation_.kind == InstallationInfo::kDifferentDisks;

  winsim::NtfsVolumeDataBuffer ntfs;
  // The query doubles as the file system test: a volume that does not answer it is incompatible,
  // whatever name it reports. A CSVFS volume passes if it does answer.
  const winsim::WinError ntfsError = winsim::QueryNtfsVolumeData(handle.get(), &ntfs);
  if (ntfsError != winsim::kErrorSuccess && !separateSystem) {
    if (volume.fileSystemName == "CSVFS") {
      log.LogInfo(kLogToFile, L"    Ignoring volume as it doesn't seem to be a compatible CSVFS: %s. (0x%08lx) \r\n", name,
                  ntfsError);
    } else {
      log.LogInfo(kLogToFile, L"    Ignoring volume as it doesn't seem to be NTFS: %s. (%S) \r\n", name,
                  volume.fileSystemName);
    }
    return Exclude(turn, rezeze::ExclusionReason::Incompatible);
  }
  const std::uint32_t bytesPerCluster = ntfs.BytesPerCluster;
  // Clusters of exactly 65536 bytes pass, and larger ones need largeClusters_. For a separate
  // system volume the query may have failed, so its cluster size is not allowed to decide.
  if (bytesPerCluster > 65536 && !largeClusters_ && !separateSystem) {
    log.LogInfo(kLogToFile, L"    Ignoring volume since cluster size is not supported: %lu.\r\n", bytesPerCluster);
    return Exclude(turn, rezeze::ExclusionReason::Incompatible);
  }

  // The user's rules run before the free space and extent queries, so an ignored or unselected
  // volume cannot turn into a failed one through an error there.
  if (std::optional<Outcome> outcome = CheckSelection(paths, separateSystem, turn)) return *outcome;

  std::uint64_t freeToCaller = 0, total = 0;
  const winsim::WinError freeError = winsim::GetDiskFreeSpaceExW(name, &freeToCaller, &total, nullptr);
  if (freeError != winsim::kErrorSuccess) {
    log.LogError(kLogToFile, L"%s: unable to get free space. (0x%08lx) \r\n", Description(name, volume.label, paths),
                 freeError);
    return Fail(name);
  }
  // A first value for the capacity. ApplySizeRule may replace it at the end, while the free space
  // stays.
  volume.capacity = static_cast<std::int64_t>(total);
  volume.freeSpace = static_cast<std::int64_t>(freeToCaller);

  // A system volume on the boot volume's disk is not a backup volume of its own. The test follows
  // the user's rules, so if it is also on the ignore list it carries that reason instead.
  if (isSystem && installation_.kind == InstallationInfo::kSameDisk) {
    log.LogInfo(kLogToFile, L"Ignoring volume as it is system volume and has separate boot volume: %s \r\n", name);
    return Exclude(turn, rezeze::ExclusionReason::System);
  }
  if (isSystem) log.LogInfo(kLogToFile, L"    System volume\r\n");

  winsim::WinError extentsError = 0;
  // The extents are needed from here on: the recovery disk rule looks at their disks and
  // ApplySizeRule at their lengths.
  if (!QueryVolumeDiskExtents(handle, turn.extents, &extentsError)) {
    log.LogError(kLogToFile, L"%s: unable to get disk extents. (0x%08lx) \r\n", Description(name, volume.label, paths),
                 extentsError);
    return Fail(name);
  }
  if (std::optional<Outcome> outcome = CheckSnapshotRules(handle, name, paths, separateSystem, turn)) return *outcome;

  const bool isBoot = bare == installation_.boot.objectName;
  if (isBoot) {
    log.LogInfo(kLogToFile, L"    Boot volume\r\n");
    volume.isBootable = true;
    // The start offset is filled in only when the system disk is not GPT, the same condition under
    // which ApplySizeRule uses it.
    if (!installation_.systemOnGpt) volume.volumeStartOffset = installation_.boot.offset;
    result_.osVolumeFileSystem = volume.fileSystemName;
  }
  ApplySizeRule(name, isBoot, turn);
  return Outcome::accepted;
}

std::optional<Outcome> Walk::CheckSelection(const std::vector<std::string>& paths, bool separateSystem,
                                            VolumeTurn& turn) {
  CLogManager& log = CLogManager::GetInstance();
  const std::string pathsText = PathsForLine(paths);
  // The order of the three rules settles the reason when several apply: a volume that is ignored
  // and also not selected is reported as Excluded. This rule has no exemption for a separate
  // system volume. An empty result means that the next checks go on.
  if (settings_.IsIgnored(paths, true)) {
    log.LogInfo(kLogToFile, L"Volume %S will NOT be backed up as its in the ignore list \r\n", pathsText);
    return Exclude(turn, rezeze::ExclusionReason::Excluded);
  }
  if (!settings_.IsVolumeSelected(paths, true) && !separateSystem) {
    log.LogInfo(kLogToFile, L"Volume %S will NOT be backed up as its not in the list \r\n", pathsText);
    return Exclude(turn, rezeze::ExclusionReason::NotSelected);
  }
  if (settings_.IsLocalCacheVolume(paths) && !separateSystem) {
    log.LogInfo(kLogToFile, L"Volume %S will NOT be backed up as it is used as local cache storage \r\n", pathsText);
    return Exclude(turn, rezeze::ExclusionReason::DefaultExcludeLocalCache);
  }
  return std::nullopt;
}

std::optional<Outcome> Walk::CheckSnapshotRules(const CUniqueHandle& handle, const std::wstring& name,
                                                const std::vector<std::string>& paths, bool separateSystem,
                                                VolumeTurn& turn) {
  CLogManager& log = CLogManager::GetInstance();
  const std::string pathsText = PathsForLine(paths);
  if (settings_.IsRecoveryIscsiVolume(handle.get(), name, systemGuid_, turn.extents)) {
    log.LogInfo(kLogToFile, L"Volume %S will NOT be backed up as it is iSCSI device with protected system backed up data \r\n",
                pathsText);
    return Exclude(turn, rezeze::ExclusionReason::DefaultExcludeRecovery);
  }
  // The exemption stands first, so the support question is not asked when its answer would not
  // count.
  if (!separateSystem && settings_.IsUnsupportedByVss(paths)) {
    log.LogInfo(kLogToFile, L"Volume %S will NOT be backed up as it is not supported by Volume Shadow Copy Service \r\n",
                pathsText);
    return Exclude(turn, rezeze::ExclusionReason::Excluded);
  }
  // Only volumes accepted so far are compared, so of two that cannot share a snapshot set the one
  // enumerated later is left out.
  if (!separateSystem && settings_.IsInSnapshotSetConflict(name, acceptedNames_)) {
    log.LogInfo(kLogToFile, L"Volume %S will NOT be backed up as it can not be in the same VSS Snapshot Set \r\n",
                pathsText);
    return Exclude(turn, rezeze::ExclusionReason::Excluded);
  }
  return std::nullopt;
}

void Walk::ApplySizeRule(const std::wstring& name, bool isBoot, VolumeTurn& turn) {
  CLogManager& log = CLogManager::GetInstance();
  rezeze::Volume& volume = turn.volume.volume;
  const std::int32_t style = virtualDisks_.GetVolumeStyle(name);
  // These volumes keep the total reported by the file system. Their extents also cover copies or
  // parity: a 10 GiB mirror on two disks would add up to 20 GiB.
  if (style == disk_manager::kVolumeStyleMirrored || style == disk_manager::kVolumeStyleRaid) {
    log.LogInfo(kLogToFile, L"    Volume %s is dynamic, use new size calculation algorithm (GetDiskFreeSpaceExW).\r\n", name);
    return;
  }
  if (isBoot && !installation_.systemOnGpt) {
    // An offset of exactly 2 GiB still takes the extent-based way below.
    if (installation_.boot.offset > kBigBootOffset) {
      log.LogInfo(kLogToFile,
                  L"    Volume %s is boot and has big offset, use new size calculation algorithm (GetDiskFreeSpaceExW).\r\n",
                  name);
      return;
    }
    log.LogInfo(kLogToFile,
                L"    Volume %s is boot and has offset less 2G, use old size calculation algorithm (extents-based).\r\n",
                name);
    // The capacity is counted from the start of the disk, not of the volume. With an offset of
    // 1048576 and a first extent of 10485760 it becomes 11534336. Further extents are not added,
    // and without any extent the offset alone remains.
    volume.capacity = installation_.boot.offset + (turn.extents.empty() ? 0 : turn.extents.front().extentLength);
    return;
  }
  log.LogInfo(kLogToFile, L"    Volume %s is not dynamic, use old size calculation algorithm (extents-based).\r\n", name);
  std::int64_t sum = 0;
  // Two extents of 65536 bytes give 131072. The sum replaces the file system's total, and an empty
  // list gives zero.
  for (const DiskExtent& e : turn.extents) sum += e.extentLength;
  volume.capacity = sum;
}

// The system partition of a UEFI machine that sits on a disk of its own and is not enumerated.
void AddSystemVolumeByHand(const InstallationInfo& installation, VolumeSelectionContext& result) {
  CLogManager& log = CLogManager::GetInstance();
  const std::wstring& name = installation.system.objectName;
  // The volume queries take the root path with its closing backslash, while the record and the
  // installation keep the name without it.
  const std::wstring root = name + L"\\";
  log.LogVerbose(kLogToFile, L"Cannot find system volume %s. Add it manually\r\n", name);
  log.LogInfo(kLogToFile, L"==========================================\r\n");
  log.LogInfo(kLogToFile, L"Volume OS Object: %s \r\n", name);
  VolumeEx record;
  winsim::VolumeInformation info;
  const winsim::WinError infoError = winsim::GetVolumeInformationW(root, &info);
  if (infoError == winsim::kErrorSuccess) {
    record.volume.label = WideToUtf8(info.label);
    record.volume.fileSystemName = WideToUtf8(info.fileSystem);
    record.volume.isCompressed = (info.flags & kFileVolumeIsCompressed) != 0;
    result.fileSystemNames.insert(record.volume.fileSystemName);
  } else {
    log.LogInfo(kLogToFile, L"Unable to get volume information: %s, (0x%08lx) \r\n", name, infoError);
    // A failed query is noted, yet the record is still added with its default values. The same
    // holds for the free space below.
    result.failedVolumes.push_back(WideToUtf8(root));
  }
  std::uint64_t freeToCaller = 0, total = 0;
  const winsim::WinError freeError = winsim::GetDiskFreeSpaceExW(root, &freeToCaller, &total, nullptr);
  if (freeError == winsim::kErrorSuccess) {
    record.volume.capacity = static_cast<std::int64_t>(total);
    record.volume.freeSpace = static_cast<std::int64_t>(freeToCaller);
  } else {
    log.LogError(kLogToFile, L"%s: unable to get free space. (0x%08lx) \r\n", name, freeError);
    result.failedVolumes.push_back(WideToUtf8(root));
  }
  log.LogInfo(kLogToFile, L"    System volume\r\n");
  // The id comes from the installation and no marker is read or written for this volume, so it
  // takes no part in the conflict check.
  volume_ex::SetUuid(record, installation.system.id);
  volume_ex::SetObjectName(record, name);
  result.selectedVolumes.push_back(std::move(record));
}

}  // namespace

// Returns an empty context both when no volume can be listed and when the markers cannot be
// settled. In the second case the failures and file system names gathered so far are thrown away
// as well.
VolumeSelectionContext CVolumeLoader::LoadVolumes(const InstallationInfo& installation, bool csvEnabled,
                                                  bool largeClusters) const {
  CLogManager& log = CLogManager::GetInstance();
  VolumeSelectionContext result;
  Walk walk(settings_, systemGuid_, installation, csvEnabled, largeClusters, result);
  std::optional<std::vector<std::wstring>> names = EnumerateVolumes();
  if (!names || names->empty()) return VolumeSelectionContext{};

  // Keyed by name, so the selected and excluded lists come out sorted by volume name and not in
  // the order of enumeration.
  std::map<std::wstring, VolumeEx> accepted;
  std::map<std::wstring, VolumeExcluded> excluded;
  bool systemEnumerated = false;
  for (const std::wstring& name : *names) {
    // Noted before the checks and whatever their outcome, so a system volume that was listed but
    // refused is not added again by hand.
    if (RemoveTrailingBackslash(name) == installation.system.objectName) systemEnumerated = true;
    VolumeTurn turn;
    switch (walk.Check(name, turn)) {
      case Outcome::accepted:
        walk.Accept(name);
        accepted.emplace(name, std::move(turn.volume));
        break;
      case Outcome::excluded:
        excluded.emplace(name, std::move(turn.excluded));
        break;
      case Outcome::failed:
      case Outcome::dropped:
        break;
    }
  }

  // Runs after the loop because a shared id shows only when all accepted volumes are compared. The
  // last argument allows new ids to be written to the volumes.
  std::optional<VolumeMarker> marker = VolumeMarker::Create(walk.acceptedNames(), systemGuid_, true);
  if (!marker) {
    log.LogVerbose(kLogToFile, L"volume_loader::CVolumeLoader::LoadVolumes: failed to create VolumeMarker instance.\r\n");
    return VolumeSelectionContext{};
  }
  for (auto& [name, record] : accepted) {
    std::optional<std::pair<std::wstring, std::string>> id = marker->GetId(name);
    // Without an id the volume lost a conflict. It goes into neither list, and only the disputed
    // id is reported further down.
    if (!id) continue;
    // The marker's id can differ from the volume's current path, so the record takes the id as its
    // uuid and keeps the path as its object name.
    volume_ex::SetUuid(record, id->second);
    volume_ex::SetObjectName(record, id->first);
    log.LogInfo(kLogToFile, L"Added Volume GUID: obj: %s --> id: %S \r\n", name, id->second);
    result.selectedVolumes.push_back(std::move(record));
  }
  // Has to come before the excluded volumes and FixIDs, as both search the selected list.
  if (installation.kind == InstallationInfo::kDifferentDisks && installation.isUefi && !systemEnumerated) {
    AddSystemVolumeByHand(installation, result);
  }
  for (auto& [name, record] : excluded) {
    // An excluded volume has no marker consulted, so its own path serves as its uuid.
    volume_ex::SetUuid(record, WideToUtf8(name));
    volume_ex::SetObjectName(record, name);
    const std::string& uuid = record.volume.uuid;  // a lambda of clang 14 cannot name a structured binding
    const bool protectedUuid = std::any_of(result.selectedVolumes.begin(), result.selectedVolumes.end(),
                                           [&](const VolumeEx& v) { return v.volume.uuid == uuid; });
    // A selected volume may carry this volume's path as its id. If D's marker holds C's path and C
    // is excluded, C's record is left out here, so that one uuid does not stand in both lists.
    if (protectedUuid) {
      log.LogInfo(kLogToFile, L"Detect conflicted excluded Volume obj: %s\r\n", name);
      continue;
    }
    log.LogInfo(kLogToFile, L"Excluded Volume GUID: %S \r\n", record.volume.uuid);
    result.excludedVolumes.push_back(std::move(record));
  }
  const std::vector<std::string> conflicting = marker->GetConflictingIds();
  if (!conflicting.empty()) {
    log.LogWarning(kLogToFile, L"There are volumes with conflicting IDs that have been excluded from backup.\r\n");
    result.conflictingVolumes = conflicting;
  }
  // The layout is built from the corrected copy, as the one passed in may still hold ids that no
  // selected volume has.
  result.installation = FixIDs(installation, result.selectedVolumes);
  result.installationLayout = disk_manager::ToInstallationLayout(result.installation);
  return result;
}

// Works on its own copy of the installation, so the caller's stays unchanged. Volumes are matched
// by object name and only the ids are replaced. An entry without a selected volume keeps its id:
// that is an error for the boot volume but merely noted for the system volume, which may be hidden
// or excluded.
disk_manager::InstallationInfo FixIDs(disk_manager::InstallationInfo installation, const std::vector<VolumeEx>& volumes) {
  CLogManager& log = CLogManager::GetInstance();
  auto find = [&](const std::wstring& objectName) {
    return std::find_if(volumes.begin(), volumes.end(), [&](const VolumeEx& v) { return v.objectName == objectName; });
  };
  auto boot = find(installation.boot.objectName);
  if (boot == volumes.end()) {
    log.LogError(kLogToFile, L"FixIDs: Cannot find boot volume %s\r\n", installation.boot.objectName);
  } else if (boot->volume.uuid != installation.boot.id) {
    log.LogWarning(kLogToFile, L"Changed boot id %S --> %S\r\n", installation.boot.id, boot->volume.uuid);
    installation.boot.id = boot->volume.uuid;
  }
  auto system = find(installation.system.objectName);
  if (system == volumes.end()) {
    log.LogInfo(kLogToFile, L"FixIDs: Cannot find system volume %s. (Most likely hidden by OS)\r\n",
                installation.system.objectName);
  } else if (system->volume.uuid != installation.system.id) {
    log.LogWarning(kLogToFile, L"Changed system id %S --> %S\r\n", installation.system.id, system->volume.uuid);
    installation.system.id = system->volume.uuid;
  }
  return installation;
}

namespace {

// Empty only when the installation cannot be identified. A run that finds no volumes still gives a
// value, an empty context.
std::optional<VolumeSelectionContext> LoadWithInstallation(const CVolumeLoader& loader, bool csvEnabled,
                                                           bool largeClusters, bool isUefi) {
  std::optional<InstallationInfo> installation = disk_manager::GetInstallationInfo(isUefi);
  if (!installation) return std::nullopt;
  return loader.LoadVolumes(*installation, csvEnabled, largeClusters);
}

// Keeps no state: each call builds a fresh CVolumeLoader from its arguments, and that temporary
// lives until the whole expression has been evaluated.
class DiscoveryVolumeLoader : public IVolumeLoader {
 public:
  bool Load(const CBackupVolumes& settings, const std::string& machineId, bool clusterVolumes, bool largeClusters,
            VolumeSelectionContext* context) override {
    std::optional<VolumeSelectionContext> loaded = LoadWithInstallation(
        CVolumeLoader(settings, machineId), clusterVolumes, largeClusters, CPlatformInfo::GetInstance().isUefi());
    // On failure `context` is left as it was. A true result does not promise any volumes.
    if (!loaded) return false;
    *context = std::move(*loaded);
    return true;
  }
};

}  // namespace

// Unlike Load, this gives an empty context when the installation is not found, so the log line is
// what tells that case from a machine without volumes.
VolumeSelectionContext LoadVolumesForInstallation(const CVolumeLoader& loader, bool csvEnabled, bool largeClusters,
                                                  bool isUefi) {
  std::optional<VolumeSelectionContext> loaded = LoadWithInstallation(loader, csvEnabled, largeClusters, isUefi);
  if (!loaded) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Cannot identify installation.\r\n");
    return VolumeSelectionContext{};
  }
  // Moved out explicitly, because returning the dereferenced optional would copy the whole
  // context.
  return std::move(*loaded);
}

VolumeSelectionContext LoadVolumesForInstallation(const CVolumeLoader& loader, bool csvEnabled, bool largeClusters) {
  return LoadVolumesForInstallation(loader, csvEnabled, largeClusters, CPlatformInfo::GetInstance().isUefi());
}

std::unique_ptr<IVolumeLoader> MakeDiscoveryVolumeLoader() { return std::make_unique<DiscoveryVolumeLoader>(); }

}  // namespace volume_loader
