/*
 * Turns shared-volume answers into cluster volume records and uses them to decide which discovered
 * volumes this node handles. ParseSharedVolumeInfo gives each volume an ID, and PatchBackupVolumes
 * matches by volume name and copies that ID into the discovered volume. DropForeignClusterVolumes
 * then goes by the ID, so it has to run after the patching. A snapshot-name file on this machine
 * can keep a volume whose disk is not attached here.
 */
#include "agent/clusters/cluster_volumes.h"

#include <cstring>

#include "agent/volume_model/control_files/control_file_names.h"
#include "agent/volumes/volume_marker.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/storage/storage_handle.h"

namespace cluster_volumes {
namespace {

std::uint32_t U32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // memcpy because the offset need not be aligned. The caller must have checked that 4 bytes
  // remain at it.
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// UTF-16 units up to the first NUL or `units`, as UTF-8.
std::string Utf16Field(std::string_view bytes, std::size_t at, std::size_t units) {
  std::wstring text;
  for (std::size_t i = 0; i < units; ++i) {
    // Low byte first: 41 30 gives 0x3041. The unsigned char casts keep bytes of 0x80 and above
    // from spreading their sign into the other half.
    const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[at + 2 * i]) |
                                                static_cast<unsigned char>(bytes[at + 2 * i + 1]) << 8);
    if (unit == 0) break;
    text.push_back(static_cast<wchar_t>(unit));
  }
  try {
    return WideToUtf8(text);
  } catch (const std::exception&) {
    // Text that cannot be converted leaves this field empty instead of failing the whole list.
    return {};
  }
}

}  // namespace

bool ParseSharedVolumeInfo(std::string_view bytes, const std::string& diskId,
                           std::vector<rezeze::ClusterVolume>* volumes) {
  CLogManager& log = CLogManager::GetInstance();
  // Four bytes or fewer at the end count as a finished list, which covers an end mark that has no
  // length after it.
  while (bytes.size() > 4) {
    if (bytes.size() < 8) {
      log.LogError(kLogToFile, L"Malformed shared volume information: %u bytes left for a value header.\r\n",
                   static_cast<unsigned>(bytes.size()));
      return false;
    }
    const std::uint32_t syntax = U32(bytes, 0);
    const std::uint32_t length = U32(bytes, 4);
    if (syntax == kSyntaxEndMark) return true;
    // Subtracting from the size, at least 8 here, avoids the wrap that 8 + length could have in 32
    // bits. With 108 bytes left and a length of 640, 640 > 100 refuses the value.
    if (length > bytes.size() - 8) {
      log.LogError(kLogToFile, L"Malformed shared volume information: a value of %u bytes with %u left.\r\n", length,
                   static_cast<unsigned>(bytes.size() - 8));
      return false;
    }
    const std::string_view data = bytes.substr(8, length);
    if (syntax == kSyntaxCsvVolumeInfo) {
      // A longer description passes, and its extra bytes are skipped with the value.
      if (length < kCsvVolumeInfoBytes) {
        log.LogError(kLogToFile, L"Malformed shared volume information: a volume description of %u bytes.\r\n",
                     length);
        return false;
      }
      rezeze::ClusterVolume volume;
      std::uint64_t offset = 0;
      std::memcpy(&offset, data.data(), sizeof offset);
      volume.offset = static_cast<std::int64_t>(offset);
      volume.partitionNumber = static_cast<std::int32_t>(U32(data, 8));
      volume.faultState = static_cast<rezeze::VolumeFaultState::type>(U32(data, 12));
      volume.backupState = static_cast<rezeze::VolumeBackupState::type>(U32(data, 16));
      volume.volumeFriendlyName = Utf16Field(data, 20, 260);
      // The name starts at 20 + 520 = 540 and its 100 bytes end at 640, exactly the required
      // minimum.
      std::string name = Utf16Field(data, 20 + 520, 50);
      // Discovered object names carry no trailing backslash, and PatchBackupVolumes compares the
      // two for equality.
      if (!name.empty() && name.back() == '\\') name.pop_back();
      volume.volumeName = name;
      // Disk "aaaa-1" with offset 1048576 gives "aaaa-1:1048576".
      volume.id = diskId + ":" + std::to_string(offset);
      log.LogInfo(kLogToFile, L"Volume Friendly Name: %s \r\n", Utf8ToWide(volume.volumeFriendlyName));
      log.LogInfo(kLogToFile, L"Volume Name:          %s \r\n", Utf8ToWide(volume.volumeName));
      log.LogInfo(kLogToFile, L"Volume Id:            %S \r\n", volume.id);
      // Appended at once, so a false return further on can leave entries behind for the caller to
      // clear.
      volumes->push_back(volume);
    } else {
      log.LogInfo(kLogToFile, L"Unexpected syntax.\r\n");
    }
    bytes.remove_prefix(8 + static_cast<std::size_t>(length));
  }
  return true;
}

bool HasValidSnapshotNameFile(const std::string& volumeId, const std::string& systemGuid) {
  if (!IsVolumeIdShape(volumeId)) return false;
  const std::wstring path =
      MakeControlFilePath(MakeControlFileBase(Utf8ToWide(volumeId), Utf8ToWide(systemGuid)), kKindSnapshotName);
  winsim::StorageHandle file;
  if (winsim::CreateFileW(path, winsim::kGenericRead, winsim::kFileShareRead | winsim::kFileShareWrite,
                          winsim::kOpenExisting, 0, &file) != winsim::kErrorSuccess) {
    return false;
  }
  // The expected line is 44 characters plus its line end. A longer first line fills the buffer and
  // fails the length test.
  char buffer[128];
  std::uint32_t done = 0;
  const bool read = winsim::ReadFile(file, buffer, sizeof buffer, &done) == winsim::kErrorSuccess;
  // Closed before the result is looked at, so a failed read does not leave the file open.
  winsim::CloseHandle(file);
  if (!read) return false;
  std::string_view line(buffer, done);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The length is tested first, which keeps index 24 in range. 24 characters, '@' and 19 more make
  // 44.
  return line.size() == 44 && line[24] == '@';
}

const rezeze::ClusterVolume* FindClusterVolume(const rezeze::Cluster& cluster, const std::string& id,
                                               const rezeze::ClusterDisk** disk) {
  for (const rezeze::ClusterDisk& d : cluster.disks) {
    for (const rezeze::ClusterVolume& v : d.volumes) {
      if (v.id != id) continue;
      // Written only on a match, so callers start with null. Both pointers lead into the cluster's
      // vectors and end with any change to those.
      if (disk) *disk = &d;
      return &v;
    }
  }
  return nullptr;
}

std::vector<VolumeEx> PatchBackupVolumes(rezeze::Cluster& cluster, std::vector<VolumeEx>& volumes,
                                         const std::wstring& systemRoot, bool enableAll) {
  CLogManager& log = CLogManager::GetInstance();
  if (!cluster.disks.empty()) log.LogInfo(kLogToFile, L"Patching backup volumes to account Cluster information.\r\n");
  std::vector<VolumeEx> kept;
  for (VolumeEx& volume : volumes) {
    bool foreign = false;
    for (rezeze::ClusterDisk& disk : cluster.disks) {
      // No early exit after a match, because enableAll has to reach the remaining cluster volumes
      // too.
      for (rezeze::ClusterVolume& csv : disk.volumes) {
        if (Utf8ToWide(csv.volumeName) == volume.objectName) {
          volume.volume.csvId = csv.id;
          csv.enabled = true;
          if (volume.volume.mountPointNames.empty()) {
            // Gives for example "C:\ClusterStorage\Volume1"; systemRoot must bring its own
            // backslash.
            volume.volume.mountPointNames.push_back(WideToUtf8(systemRoot) + "ClusterStorage\\" +
                                                    csv.volumeFriendlyName);
          }
          // Relies on the enum's order: OFFLINE and ONLINE lie below ATTACHED.
          if (disk.status < rezeze::ClusterDiskStatus::ATTACHED) foreign = true;
        }
        if (enableAll) csv.enabled = true;
      }
    }
    if (foreign) {
      log.LogInfo(kLogToFile, L"Volume %S will NOT be backed up because this is not owner node \r\n",
                  volume.volume.uuid);
      continue;
    }
    // Copied, not moved, because the caller's list keeps the patched volume, foreign ones
    // included.
    kept.push_back(volume);
  }
  return kept;
}

void DropForeignClusterVolumes(const rezeze::Cluster& cluster, std::vector<VolumeEx>& volumes,
                               const std::string& systemGuid) {
  std::vector<VolumeEx> kept;
  for (VolumeEx& volume : volumes) {
    if (!volume.volume.csvId.empty()) {
      const rezeze::ClusterDisk* disk = nullptr;
      // disk is set only when the volume was found, so the lookup must stay on the left of the &&.
      const bool attached = FindClusterVolume(cluster, volume.volume.csvId, &disk) != nullptr &&
                            disk->status >= rezeze::ClusterDiskStatus::ATTACHED;
      // The file is read only for volumes not attached here. An ID the record no longer knows
      // counts as not attached.
      if (!attached && !HasValidSnapshotNameFile(volume.volume.uuid, systemGuid)) continue;
    }
    kept.push_back(std::move(volume));
  }
  volumes = std::move(kept);
}

}  // namespace cluster_volumes
