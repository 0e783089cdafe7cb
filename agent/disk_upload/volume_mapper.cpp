/*
 * Turns the enumerated volumes into a keyed map of disk layouts in steps that build on each other.
 * The volume list filters the names and asks the volume marker for a key for each; the layout map
 * opens the listed volumes and reads extents, style and stripe size; the per-disk map is cut from
 * that result. The first two live in members and are handed out by reference, while the per-disk
 * map is a fresh copy.
 */
#include "agent/disk_upload/volume_mapper.h"

#include "agent/volume_model/volume_enumeration.h"
#include "agent/volume_model/volume_records.h"
#include "agent/volumes/backup_volumes.h"
#include "agent/volumes/volume_marker.h"
#include "common/logging/log_manager.h"
#include "common/singleton/named_singleton.h"
#include "common/text/text_convert.h"
#include "winsim/storage/volume_queries.h"

namespace disk_manager {

std::vector<VolumeDiskExtent> GetVolumeDiskExtents(const volume_loader::CUniqueHandle& volume,
                                                   winsim::WinError* lastError) {
  std::vector<DiskExtent> read;
  std::vector<VolumeDiskExtent> extents;
  if (!ReadVolumeDiskExtents(volume, read, lastError)) return extents;
  for (std::size_t i = 0; i < read.size(); ++i) {
    extents.push_back({read[i].startingOffset, read[i].extentLength, read[i].diskNumber, static_cast<std::int32_t>(i)});
  }
  return extents;
}

VolumeMapper::VolumeMapper(std::string identity) : identity_(std::move(identity)) {}

const std::vector<std::pair<std::wstring, std::string>>& VolumeMapper::GetVolumeList() {
  // Empty also means not built yet, so after a failed enumeration or marker creation the next call
  // tries again.
  if (!volumes_.empty()) return volumes_;
  std::optional<std::vector<std::wstring>> names = EnumerateVolumes();
  if (!names) return volumes_;
  CLogManager& log = CLogManager::GetInstance();
  std::shared_ptr<const CBackupVolumes> settings = CDeletableSingleton<CBackupVolumes>::GetInstance();
  std::vector<std::wstring> candidates;
  for (const std::wstring& name : *names) {
    if (winsim::GetDriveTypeW(name) != winsim::kDriveFixed) {
      log.LogInfo(kLogToFile, L"[SR] Skipped not fixed %s\r\n", name);
      continue;
    }
    // Without the trailing backslash the path names the volume device; with it, the root
    // directory. A volume that cannot be opened skips the iSCSI test and stays a candidate.
    volume_loader::CUniqueHandle handle = volume_loader::OpenForReading(RemoveTrailingBackslash(name));
    if (handle.IsValid()) {
      std::vector<DiskExtent> extents;
      ReadVolumeDiskExtents(handle, extents);
      if (settings->IsRecoveryIscsiVolume(handle.get(), name, identity_, extents)) {
        log.LogInfo(kLogToFile, L"[SR] Skipped ISCSI  %s\r\n", name);
        continue;
      }
    }
    candidates.push_back(name);
  }
  std::optional<VolumeMarker> marker = VolumeMarker::Create(candidates, identity_, false);
  if (!marker) return volumes_;
  for (const std::wstring& name : candidates) {
    if (std::optional<std::pair<std::wstring, std::string>> id = marker->GetId(name)) {
      std::string key = id->second;
      if (!key.empty() && key.back() == '\\') key.pop_back();
      volumes_.emplace_back(RemoveTrailingBackslash(id->first), key);
    } else {
      // Without an id from the marker the volume still joins the list, with its own name as its
      // key.
      log.LogWarning(kLogToFile, L"[SR] Added conflicted volume %s\r\n", name);
      volumes_.emplace_back(RemoveTrailingBackslash(name), WideToUtf8(RemoveTrailingBackslash(name)));
    }
  }
  return volumes_;
}

const VolumeLayoutMap& VolumeMapper::GetLayouts() {
  if (!layouts_.empty()) return layouts_;
  CLogManager& log = CLogManager::GetInstance();
  for (const auto& [name, key] : GetVolumeList()) {
    volume_loader::CUniqueHandle handle = volume_loader::OpenForReading(name);
    if (!handle.IsValid()) continue;
    VolumeLayout layout;
    layout.style = virtualDisks_.GetVolumeStyle(name);
    layout.stripeSize = virtualDisks_.GetStripeSize(name);
    winsim::WinError extentsError = 0;
    layout.extents = GetVolumeDiskExtents(handle, &extentsError);
    layout.volumeName = name;
    // A simple volume has one extent, so several extents overrule the reported style.
    if (layout.extents.size() > 1 && layout.style == kVolumeStyleSimple) {
      log.LogRaw(kLogToFile, L"%s: Forced as spanned\r\n", name);
      layout.style = kVolumeStyleSpanned;
    }
    // A layout without extents is still stored; only the per-disk map leaves it out.
    if (layout.extents.empty()) {
      log.LogRaw(kLogToFile, L"%s: does not have extents. (0x%08lx)\r\n", name, extentsError);
    }
    layouts_[key] = std::move(layout);
  }
  return layouts_;
}

VolumeLayoutMap VolumeMapper::GetLayoutsOnDisk(std::uint32_t diskNumber) {
  VolumeLayoutMap onDisk;
  for (const auto& [key, layout] : GetLayouts()) {
    VolumeLayout kept = layout;
    kept.extents.clear();
    // Kept extents retain their position in the whole volume: with extents on disks 0, 1, 0,
    // asking for disk 0 gives positions 0 and 2.
    for (const VolumeDiskExtent& extent : layout.extents) {
      if (extent.diskNumber == diskNumber) kept.extents.push_back(extent);
    }
    if (!kept.extents.empty()) onDisk.emplace(key, std::move(kept));
  }
  return onDisk;
}

}  // namespace disk_manager
