/*
 * Builds, disk by disk, the extents a backup transmits and the metadata that describes the files
 * made from them. PrepareDiskManagerMetadata hands each fixed disk to ProcessDisk, which gets the
 * volume layouts from mapper_, drops disks with nothing to back up, and appends one entry to
 * extents_ and one to metadata_. The installation data decides which files are marked as system
 * and which boot-related files are added. The free functions query Windows for volume properties;
 * when a query fails they log a warning and return zero or an empty value, so the disk is still
 * described.
 */
#include "agent/disk_upload/disk_manager.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "agent/disks/boot_records.h"
#include "agent/disks/partition_table.h"
#include "agent/volume_model/unique_handle.h"
#include "agent/volumes/volume_discovery.h"
#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "common/util/text_helpers.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/volume_queries.h"

namespace disk_manager {

namespace {

// SpecialFile starts a file with the first value and MarkSystem overwrites it with the second.
constexpr std::int32_t kTypeBasic = 0;
constexpr std::int32_t kTypeSystem = 2;

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts are needed since tolower is undefined for negative char values.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Windows volume queries expect the root path with its final backslash. An empty path becomes a
// single backslash.
std::wstring WithBackslash(std::wstring path) {
  if (path.empty() || path.back() != L'\\') path += L'\\';
  return path;
}

}  // namespace

// Zero is accepted; only negative values are logged and replaced, so -1 with fallback 512 gives
// 512. The fallback itself is not checked.
std::int64_t CheckNonNegative(const std::string& label, std::int64_t value, std::int64_t fallback) {
  if (value >= 0) return value;
  CLogManager::GetInstance().LogError(kLogToFile, L"Negative value for %S. \r\n", label);
  return fallback;
}

std::uint32_t GetVolumeClusterSize(const std::wstring& path) {
  std::wstring name = path;
  // With a final backslash Windows would open the root directory of the volume instead of the
  // volume itself, so it is removed; callers may pass either form.
  if (!name.empty() && name.back() == L'\\') name.pop_back();
  volume_loader::CUniqueHandle handle = volume_loader::OpenForReading(name);
  winsim::NtfsVolumeDataBuffer data;
  // The query runs only on a valid handle. Either failure gives 0, which callers store as the
  // cluster size.
  if (!handle.IsValid() || winsim::QueryNtfsVolumeData(handle.get(), &data) != winsim::kErrorSuccess) {
    CLogManager::GetInstance().LogWarning(kLogToFile, L"Failed to get cluster size for volume %s \r\n", path);
    return 0;
  }
  return data.BytesPerCluster;
}

// Passes the path on unchanged, unlike GetVolumeLabel, so the caller must supply the final
// backslash.
std::string GetVolumeFileSystem(const std::wstring& path) {
  winsim::VolumeInformation info;
  const winsim::WinError error = winsim::GetVolumeInformationW(path, &info);
  if (error != winsim::kErrorSuccess) {
    CLogManager::GetInstance().LogWarning(kLogToFile, L"Attempt to take file system for %s failed (0x%08lx) \r\n", path,
                                          error);
    return {};
  }
  return WideToUtf8(info.fileSystem);
}

std::string GetVolumeLabel(const std::wstring& path) {
  winsim::VolumeInformation info;
  if (winsim::GetVolumeInformationW(WithBackslash(path), &info) != winsim::kErrorSuccess) {
    CLogManager::GetInstance().LogWarning(kLogToFile, L"Attempt to take volume label failed\r\n ");
    return {};
  }
  return WideToUtf8(info.label);
}

// A failed query and a volume without mount points both give an empty list, which
// IsVolumeInBackupList answers with false.
std::vector<std::string> GetMountPointNames(const std::wstring& path) {
  std::vector<std::string> paths;
  if (!volume_loader::GetMountPaths(WithBackslash(path), &paths, nullptr)) {
    CLogManager::GetInstance().LogWarning(kLogToFile, L"Attempt to take volume mount point failed\r\n ");
    return {};
  }
  return paths;
}

// Tells whether the configured selection covers a volume. A volume without mount points is never
// covered, not even when the selection is empty; otherwise an empty selection covers every volume.
bool IsVolumeInBackupList(const std::vector<std::string>& mountPointNames) {
  if (mountPointNames.empty()) return false;
  const std::string selection = CConfigFile::GetInstance("default", "rezeze.cfg").GetValue(setting::kBackupVolumes);
  const std::vector<std::string> pieces = SplitAndTrim(selection, ";,");
  if (pieces.empty()) return true;
  for (const std::string& piece : pieces) {
    // Only the part before the colon counts, in upper case: "c:" becomes "C". A piece without a
    // colon is used whole, as find then returns npos.
    std::string drive = piece.substr(0, piece.find(':'));
    for (char& c : drive) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& name : mountPointNames)
      if (name.find(drive) != std::string::npos) return true;
  }
  return false;
}

std::string RemoteExtentText(const RemoteExtent& e) {
  std::string text = "RemoteExtent(Here(skip=" + std::to_string(e.here.skip) + ",size=" + std::to_string(e.here.size) + ")";
  if (e.here.bytes) {
    text += "{size = " + std::to_string(e.here.bytes->size()) + ", ";
    // At most the first 16 bytes are printed, which keeps log lines short; the size before them is
    // the full one.
    for (std::size_t i = 0; i < std::min<std::size_t>(16, e.here.bytes->size()); ++i) {
      // Room for two hex digits, a space and the terminating null.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x ", (*e.here.bytes)[i]);
      text += hex;
    }
    text += "...}";
  }
  text += ",There(skip=" + std::to_string(e.there.skip) + ",size=" + std::to_string(e.there.size) + "),name=" + e.name +
          ",disk=" + std::to_string(e.disk) + ")";
  return text;
}

std::string RemoteExtentListText(const std::string& title, const std::vector<RemoteExtent>& list) {
  std::string text = title + "{";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ',';
    text += RemoteExtentText(list[i]);
  }
  return text + "}";
}

// mapper_ must read systemId before it is moved from. Members are initialised in the order of
// their declaration, not of this list, so mapper_ has to stay declared ahead of systemId_.
DiskManager::DiskManager(std::string systemId, InstallationInfo installation)
    : mapper_(systemId), systemId_(std::move(systemId)), installation_(std::move(installation)) {}

std::string DiskManager::MakeFileName(const std::string& text) const { return systemId_ + "_" + text; }

// Takes the text between the first "{" and the last "}" and replaces hyphens: with system id S,
// "Volume{1a-2b}" gives "S_1a_2b". Without braces the whole id is used, and without a closing one
// the text runs to the end.
std::string DiskManager::MakeVolumeFileName(const std::string& volumeId) const {
  const std::size_t open = volumeId.find('{');
  const std::size_t close = volumeId.rfind('}');
  const std::size_t from = open == std::string::npos ? 0 : open + 1;
  const std::size_t to = close == std::string::npos || close < from ? volumeId.size() : close;
  std::string q = volumeId.substr(from, to - from);
  std::replace(q.begin(), q.end(), '-', '_');
  return systemId_ + "_" + q;
}

std::string DiskManager::MakeBootFileName(const std::string& text) const {
  return MakeVolumeFileName(installation_.boot.id) + "_" + text;
}

// Records the place of the system partition on its disk, not of the file itself, so a larger file
// can be marked and still show where the partition lies.
void DiskManager::MarkSystem(rezeze::VolumeFile& file) const {
  file.type = static_cast<rezeze::VolumeType::type>(kTypeSystem);
  file.systemSize = CheckNonNegative("system size", installation_.system.length, 0);
  file.systemOffset = CheckNonNegative("system offset", installation_.system.offset, 0);
}

// Describes a plain byte range of the disk that does not come from a volume layout, such as the
// boot record or the space before the boot volume.
rezeze::VolumeFile DiskManager::SpecialFile(const std::string& name, std::int64_t offset, std::int64_t size) const {
  rezeze::VolumeFile file;
  file.name = name;
  file.offset = offset;
  file.size = size;
  file.style = static_cast<rezeze::VolumeStyle::type>(kVolumeStyleSimple);
  file.type = static_cast<rezeze::VolumeType::type>(kTypeBasic);
  return file;
}

// Adds one file for each extent the volume has on this disk. The name and the volume's properties
// are the same for all of them and are queried once; offset, size and order are set per extent.
void DiskManager::AppendVolumeFiles(const std::string& key, const VolumeLayout& layout, std::uint32_t disk,
                                    std::int64_t seek, std::vector<rezeze::VolumeFile>& files) const {
  CLogManager& log = CLogManager::GetInstance();
  rezeze::VolumeFile file;
  file.name = MakeVolumeFileName(key);
  file.style = static_cast<rezeze::VolumeStyle::type>(layout.style);
  file.stripeSize = static_cast<std::int32_t>(layout.stripeSize);
  const std::wstring path = WithBackslash(layout.volumeName);
  file.cluster_size = static_cast<std::int32_t>(GetVolumeClusterSize(path));
  file.label = GetVolumeLabel(path);
  file.mountPointNames = GetMountPointNames(path);
  file.isProtected = IsVolumeInBackupList(file.mountPointNames);
  file.file_system_type = GetVolumeFileSystem(path);
  const VolumeLocation& system = installation_.system;
  for (const VolumeDiskExtent& extent : layout.extents) {
    // Extents on other disks are added when ProcessDisk reaches those disks.
    if (extent.diskNumber != disk) continue;
    file.offset = CheckNonNegative("offset for " + file.name, extent.diskOffset, 0);
    file.size = CheckNonNegative("size for " + file.name, extent.length, 0);
    file.seek = CheckNonNegative("seek for " + file.name, seek, 0);
    file.order = extent.order;
    // Marks an extent that lies wholly inside the system partition: with offset 1000 and length
    // 500, an extent from 1000 to 1500 is marked and one from 1000 to 1600 is not. For a GPT
    // system on the same disk as the boot volume nothing is marked here, because ProcessDisk marks
    // the head or tail file instead.
    if ((!installation_.systemOnGpt || installation_.kind != InstallationInfo::kSameDisk) &&
        extent.diskNumber == system.diskNumber && system.offset <= extent.diskOffset &&
        extent.diskOffset + extent.length <= system.offset + system.length) {
      MarkSystem(file);
      log.LogInfo(kLogToFile, L"Volume %S was marked as system or it contains system partition\r\n", file.name);
      log.LogVerbose(kLogToFile, L"System partition offset = %lli, size = %lli\r\n",
                     static_cast<long long>(system.offset), static_cast<long long>(system.length));
    }
    // The template keeps what an earlier extent set, as the appliance expects.
    files.push_back(file);
  }
}

// Either skips the disk before anything is stored or appends to both extents_ and metadata_, so
// the entries at one index belong to the same disk.
void DiskManager::ProcessDisk(PhysicalDisk& disk, bool logExtra, const std::vector<rezeze::ExcludedVolume>& excluded) {
  CLogManager& log = CLogManager::GetInstance();
  const std::uint32_t n = static_cast<std::uint32_t>(disk.GetDiskIndex());
  const VolumeLayoutMap layouts = mapper_.GetLayoutsOnDisk(n);
  VolumeLayoutMap excludedOnDisk;
  // Volumes excluded for the System reason are left out of this map and are therefore still sent.
  // The ids are compared without regard to case.
  for (const auto& [key, layout] : layouts)
    for (const rezeze::ExcludedVolume& volume : excluded)
      if (volume.reason != rezeze::ExclusionReason::System && SameText(key, volume.uuid)) excludedOnDisk[key] = layout;
  const bool bootDisk = n == installation_.boot.diskNumber;
  const bool systemDisk = n == installation_.system.diskNumber;
  if (!bootDisk && !systemDisk) {
    // Boot and system disks never get here. Any other disk is dropped only if every volume on it
    // is both simple and excluded; an excluded volume of another style keeps the disk in.
    const bool allExcludedSimple = std::all_of(layouts.begin(), layouts.end(), [&](const auto& entry) {
      return entry.second.style == kVolumeStyleSimple && excludedOnDisk.count(entry.first) != 0;
    });
    if (layouts.empty() || allExcludedSimple) {
      log.LogInfo(kLogToFile, L"Disk %s skipped, because no volumes were included into backup.\r\n", disk.GetName());
      return;
    }
  }
  // Keeps what follows the last backslash: "\\.\PhysicalDrive0" gives "PhysicalDrive0". Without a
  // backslash rfind returns npos, adding 1 wraps to 0, and the whole name is used.
  const std::string diskFile = MakeFileName(WideToUtf8(disk.GetName().substr(disk.GetName().rfind(L'\\') + 1)));
  std::vector<RemoteExtent> list;
  std::vector<RemoteExtent> original;
  // Two sets are made for partitioned disks: one that takes the exclusions into account, and one
  // under the original suffix built with no exclusions.
  switch (disk.GetStyle()) {
    case kPartitionStyleMbr:
      list = disk.MakeMbrExtents(diskFile, excludedOnDisk);
      original = disk.MakeMbrExtents(diskFile + kOriginalSuffix, {});
      break;
    case kPartitionStyleGpt:
      list = disk.MakeGptExtents(diskFile, excludedOnDisk);
      original = disk.MakeGptExtents(diskFile + kOriginalSuffix, {});
      break;
    default:
      list = disk.MakeRawExtents(diskFile);
      original = disk.MakeRawExtents(diskFile + kOriginalSuffix);
  }
  list.insert(list.end(), original.begin(), original.end());
  // Has to come before the list is moved into extents_.
  if (logExtra) log.LogVerbose(kLogToFile, L"Transmit extents: %S.\r\n", RemoteExtentListText("Transmit", list));
  extents_.push_back(std::move(list));

  rezeze::DiskMetadata metadata;
  metadata.name = WideToUtf8(disk.GetName());
  metadata.index = static_cast<std::int32_t>(n);
  metadata.sectorSize = static_cast<std::int32_t>(disk.GetSectorSize());
  metadata.style = static_cast<rezeze::PartitionStyle::type>(disk.GetStyle());
  metadata.isSystem = systemDisk;
  metadata.version = 1;
  std::vector<rezeze::VolumeFile>& files = metadata.files;
  const std::wstring& bootObject = installation_.boot.objectName;
  // Start of the volume's first listed extent on this disk, or 0 if it has none here.
  const auto firstOffset = [&](const VolumeLayout& layout) -> std::int64_t {
    for (const VolumeDiskExtent& e : layout.extents)
      if (e.diskNumber == n) return e.diskOffset;
    return 0;
  };
  if (systemDisk && disk.GetStyle() == kPartitionStyleMbr) {
    // The master boot record is the first 512 bytes of the disk.
    files.push_back(SpecialFile(MakeBootFileName("MBRBackup.bin"), 0, 512));
    const std::int64_t bootOffset = static_cast<std::int64_t>(disk.FindMBRBootOffset());
    for (const auto& [key, layout] : layouts) {
      const std::int64_t offset = firstOffset(layout);
      // The boot volume is recognised by its name or by starting where the table's boot partition
      // starts. Its files get that offset as seek: a start at 1048576 gives seek 1048576, while
      // other volumes get 0.
      const bool boot = layout.volumeName == bootObject || offset == bootOffset;
      AppendVolumeFiles(key, layout, n, boot ? offset : 0, files);
    }
  } else if (systemDisk && disk.GetStyle() == kPartitionStyleGpt) {
    if (const auto* gpt = dynamic_cast<const GPTPartitionTable*>(disk.GetTable())) {
      const std::array<Here, 4>& blocks = gpt->GetBlocks();
      // In a GPT the primary header comes before its partition array, but at the end of the disk
      // the array comes before the backup header. The range therefore starts at the header for the
      // primary copy and at the array for the backup. A 512-byte header with a 16384-byte array
      // gives 16896 bytes. A missing header gives an empty file, which keeps the entry's place in
      // the list.
      const auto backupFile = [&](const char* name, const Here& header, const Here& array, bool primary) {
        if (header.size == 0) return rezeze::VolumeFile();
        return SpecialFile(MakeBootFileName(name), primary ? header.skip : array.skip, header.size + array.size);
      };
      files.push_back(backupFile("GPTEFIBackup.bin", blocks[0], blocks[1], true));
      files.push_back(backupFile("GPTBKPBackup.bin", blocks[2], blocks[3], false));
    }
    std::optional<rezeze::VolumeFile> head;
    const std::string headName = MakeFileName(WideToUtf8(kHeadDumpName));
    for (const auto& [key, layout] : layouts) {
      AppendVolumeFiles(key, layout, n, 0, files);
      if (layout.volumeName != bootObject) continue;
      // The head runs from the start of the disk to the boot volume. When the system partition is
      // on the same disk and not after the boot volume, it falls in this range, so the head is
      // marked as system.
      head = SpecialFile(headName, 0, CheckNonNegative("size for " + headName, firstOffset(layout), 0));
      if (installation_.kind == InstallationInfo::kSameDisk && !installation_.systemAfterBoot) MarkSystem(*head);
    }
    // If the boot volume is not on this disk, an empty file takes the head's place.
    files.push_back(head.value_or(rezeze::VolumeFile()));
    const std::string tailName = MakeFileName(WideToUtf8(kTailDumpName));
    std::int64_t tailOffset = CheckNonNegative("offset for " + tailName, static_cast<std::int64_t>(disk.GetUsedSize()), 0);
    // The tail normally starts where the used space ends. A system partition behind the boot
    // volume moves the start to that partition, so the tail includes it and is marked below.
    if (installation_.systemAfterBoot) tailOffset = installation_.system.offset;
    rezeze::VolumeFile tail = SpecialFile(
        tailName, tailOffset,
        CheckNonNegative("size for " + tailName, static_cast<std::int64_t>(disk.GetDiskSize()) - tailOffset, 512));
    if (installation_.systemAfterBoot) MarkSystem(tail);
    files.push_back(tail);
  } else {
    if (disk.GetStyle() == kPartitionStyleRaw)
      log.LogRaw(kLogToFile, L"Disk %s has RAW partition style, sending only volume data.\r\n", disk.GetName());
    for (const auto& [key, layout] : layouts) AppendVolumeFiles(key, layout, n, 0, files);
  }
  // No layout describes a system partition without a volume, so its file is built from the
  // installation data.
  if (installation_.systemOnGpt && installation_.systemHasNoVolume && systemDisk) {
    const VolumeLocation& system = installation_.system;
    rezeze::VolumeFile file = SpecialFile(MakeVolumeFileName(system.id), system.offset, system.length);
    // On the same disk the head or tail file carries the system mark, so this file stays basic
    // with zero system fields.
    if (installation_.kind == InstallationInfo::kSameDisk) {
      file.systemSize = 0;
      file.systemOffset = 0;
    } else {
      MarkSystem(file);
      file.systemSize = system.length;
    }
    file.cluster_size = static_cast<std::int32_t>(GetVolumeClusterSize(WithBackslash(system.objectName)));
    file.label = GetVolumeLabel(system.objectName);
    file.file_system_type = "FAT32";
    files.push_back(file);
  }
  // Printed before the move below, which also empties the list that files refers to.
  if (logExtra) {
    std::ostringstream printed;
    metadata.printTo(printed);
    log.LogVerbose(kLogToFile, L"Disk metadata: %S.\r\n", printed.str());
  }
  metadata_.push_back(std::move(metadata));
}

// Results follow the order of the fixed disks. Each call appends to what the manager already
// holds, so a second call on the same manager would add every disk again.
void PrepareDiskManagerMetadata(DiskManager& manager, bool logExtra, const std::vector<rezeze::ExcludedVolume>& excluded) {
  CLogManager& log = CLogManager::GetInstance();
  log.LogRaw(kLogToFile, L"Prepare disk metadata.\r\n");
  PhysicalDiskList disks;
  for (const std::shared_ptr<PhysicalDisk>& disk : disks.GetFixedDisks()) {
    if (logExtra)
      log.LogVerbose(kLogToFile, L"Processing disk %lu: %s.\r\n", static_cast<unsigned long>(disk->GetDiskIndex()),
                     disk->GetName());
    manager.ProcessDisk(*disk, logExtra, excluded);
  }
}

}  // namespace disk_manager
