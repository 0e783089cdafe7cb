/*
 * Works out where Windows and its boot manager lie on disk and how the two places relate.
 * GetInstallationInfo gets the boot volume from the Windows directory and the system partition
 * from the registry, turns both into disk number, offset and length through GetFirstExtent, then
 * classifies the pair and asks for the partition style. Lookups that fail return an empty
 * optional, and without both locations no record is produced. ToInstallationLayout reshapes a
 * finished record for the system information. Nothing is kept between calls.
 */
#include "agent/disks/installation_info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "agent/platform/platform_info.h"
#include "agent/volume_model/unique_handle.h"
#include "agent/volume_model/volume_enumeration.h"
#include "common/logging/log_manager.h"
#include "common/registry/registry_access.h"
#include "common/text/text_convert.h"
#include "common/util/file_helpers.h"
#include "winsim/storage/byte_layout.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/volume_queries.h"

namespace disk_manager {
namespace {

// Windows lists its loaded hives under this key, with the hive's registry path as value name and
// its backing file as data, so the data of the BCD hive names the device it was loaded from.
constexpr wchar_t kHiveListKey[] = L"SYSTEM\\CurrentControlSet\\Control\\hivelist";
constexpr wchar_t kBootConfigurationHive[] = L"\\REGISTRY\\MACHINE\\BCD00000000";
constexpr wchar_t kSetupKey[] = L"SYSTEM\\Setup";

// The first three GUID fields are stored little-endian and the last eight bytes are printed in
// stored order. The text is lowercase and 48 characters long, so it fits the buffer with its
// terminator.
std::string VolumeGuidText(const winsim::storage::GuidBytes& g) {
  using winsim::storage::GetLe;
  char text[64];
  std::snprintf(text, sizeof text, "\\\\?\\Volume{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                GetLe<std::uint32_t>(g.data(), 0), GetLe<std::uint16_t>(g.data(), 4), GetLe<std::uint16_t>(g.data(), 6),
                g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

// The device of the system partition from the registry; empty when neither value is there.
std::wstring SystemPartitionDevice() {
  CLogManager& log = CLogManager::GetInstance();
  // The data is a file path on a device, for example "\Device\HarddiskVolume1\Boot\BCD". The part
  // before the third backslash is the device, here the first 23 characters.
  const std::wstring hive = ReadRegistryValueText(kHiveListKey, kBootConfigurationHive);
  std::size_t cut = std::wstring::npos;
  for (std::size_t i = 0, seen = 0; i < hive.size(); ++i) {
    if (hive[i] == L'\\' && ++seen == 3) {
      cut = i;
      break;
    }
  }
  // With fewer than three backslashes `cut` is still npos and the whole text is kept. A missing
  // value gives an empty text here and leads to the fallback below.
  std::wstring device = RemoveTrailingBackslash(hive.substr(0, cut));
  if (!device.empty()) return device;
  log.LogVerbose(kLogToFile,
                 L"Registry at \\MACHINE\\BCD00000000 doesn't exist, falling back to SYSTEM\\Setup\\SystemPartition\r\n");
  device = RemoveTrailingBackslash(ReadRegistryValueText(kSetupKey, L"SystemPartition"));
  if (device.empty()) {
    // The registry helpers give no code; a value that is missing or empty is what the read met.
    log.LogError(kLogToFile, L"Read registry for system volume failed (0x%08lx)\r\n", winsim::kErrorFileNotFound);
  }
  return device;
}

}  // namespace

// Opens the volume and reduces its extent list to the first entry. The caller fills `id` and
// `objectName`, which stay empty here.
std::optional<VolumeLocation> GetFirstExtent(const std::wstring& volumeName) {
  CLogManager& log = CLogManager::GetInstance();
  // With a trailing backslash the name would mean the root directory of the volume instead of the
  // volume device, which is what the extent query needs.
  const std::wstring name = RemoveTrailingBackslash(volumeName);
  winsim::WinError error = 0;
  volume_loader::CUniqueHandle handle = volume_loader::OpenForReading(name, &error);
  std::vector<DiskExtent> extents;
  bool listed = false;
  if (!handle.IsValid()) {
    log.LogError(kLogToFile, L"GetVolumeHandle failed for: %s. (0x%08lx)\r\n", name, error);
  } else if (!QueryVolumeDiskExtents(handle, extents, &error)) {
    log.LogError(kLogToFile, L"GetVolumeDiskExtents failed for: %s. (0x%08lx)\r\n", name, error);
  } else {
    listed = true;
  }
  // Both failures above have logged their error code; this line adds the common message, so a
  // failed call leaves two error lines.
  if (!listed) {
    log.LogError(kLogToFile, L"Cannot get extents for: %s\r\n", name);
    return std::nullopt;
  }
  if (extents.empty()) {
    log.LogError(kLogToFile, L"Extents is empty for: %s\r\n", name);
    return std::nullopt;
  }
  // A volume spread over several extents is still accepted, but the result then describes its
  // first extent alone, not the full size of the volume.
  if (extents.size() > 1) {
    log.LogWarning(kLogToFile, L"Dynamic volume %s with %i extents\r\n", name, static_cast<int>(extents.size()));
  }
  VolumeLocation location;
  location.diskNumber = extents.front().diskNumber;
  location.offset = extents.front().startingOffset;
  location.length = extents.front().extentLength;
  return location;
}

// Expects a path that starts with its drive letter: "C:\Windows" gives "C:\". The backslash stays,
// because the mount point lookup needs it.
std::optional<std::wstring> GetDriveRoot(const std::wstring& path) {
  if (path.find(L":\\") == std::wstring::npos) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Cannot found disk separate at %s\r\n", path);
    return std::nullopt;
  }
  return path.substr(0, 3);
}

std::optional<std::wstring> GetVolumeGuidForMountPoint(const std::wstring& mountPoint) {
  CLogManager& log = CLogManager::GetInstance();
  std::wstring root = mountPoint;
  // GetVolumeNameForVolumeMountPointW requires a trailing backslash on the mount point, and the
  // volume name it returns carries one too, which is removed at the end.
  if (root.empty() || root.back() != L'\\') root += L'\\';
  std::wstring name;
  const winsim::WinError error = winsim::GetVolumeNameForVolumeMountPointW(root, &name);
  if (error != winsim::kErrorSuccess) {
    log.LogRaw(kLogToFile, L"GetVolumeNameForVolumeMountPointW failed for %s. (0x%08lx)\r\n", root, error);
    log.LogError(kLogToFile, L"Cannot get volume guid for mount point: %s\r\n", root);
    return std::nullopt;
  }
  return RemoveTrailingBackslash(name);
}

// Compares the DOS device target of the enumerated volumes with `device`. The comparison is exact,
// including case, so `device` must be in the form Windows reports, without a trailing backslash.
std::optional<std::wstring> FindVolumeForDevice(const std::wstring& device) {
  std::optional<std::vector<std::wstring>> volumes = EnumerateVolumes();
  if (!volumes) return std::nullopt;
  for (const std::wstring& volume : *volumes) {
    const std::wstring name = RemoveTrailingBackslash(volume);
    // QueryDosDeviceW wants the bare "Volume{...}" name, so the four characters "\\?\" are checked
    // here and cut off below. A name without that prefix is passed over.
    if (name.compare(0, 4, L"\\\\?\\") != 0) continue;
    wchar_t target[261] = {};
    winsim::WinError error = 0;
    // A volume that cannot be queried does not end the search; the next one may still match.
    if (winsim::QueryDosDeviceW(name.substr(4).c_str(), target, 261, &error) == 0) continue;
    if (device == target) return name;
  }
  return std::nullopt;
}

// A device path from the registry cannot be opened as it stands through the Win32 file functions.
// "\Device\HarddiskVolume1" becomes "\\?\GlobalRoot\Device\HarddiskVolume1"; a text without
// "\Device" comes back unchanged.
std::wstring ToGlobalRootPath(const std::wstring& device) {
  std::wstring path = device;
  const std::size_t at = path.find(L"\\Device");
  if (at != std::wstring::npos) path.replace(at, 7, L"\\\\?\\GlobalRoot\\Device");
  return path;
}

std::optional<PartitionInformation> GetPartitionInfo(const std::wstring& path) {
  const std::wstring name = RemoveTrailingBackslash(path);
  volume_loader::CUniqueHandle handle = volume_loader::OpenForReading(name);
  if (!handle.IsValid()) return std::nullopt;
  // The answer has the layout of PARTITION_INFORMATION_EX: style at 0, starting offset at 8,
  // length at 16 and, for GPT, the unique partition GUID at 48.
  unsigned char answer[winsim::storage::kPartitionInformationSize] = {};
  std::uint32_t returned = 0;
  const winsim::WinError error = winsim::DeviceIoControl(handle.get(), winsim::kIoctlDiskGetPartitionInfoEx, nullptr, 0,
                                                         answer, sizeof answer, &returned);
  if (error != winsim::kErrorSuccess) {
    CLogManager::GetInstance().LogError(kLogToFile, L"GetPartitionInfo failed for: %s. (0x%08lx)\r\n", name, error);
    return std::nullopt;
  }
  using winsim::storage::GetLe;
  PartitionInformation info;
  info.style = GetLe<std::uint32_t>(answer, 0);
  info.offset = GetLe<std::int64_t>(answer, 8);
  info.length = GetLe<std::int64_t>(answer, 16);
  // Copied whatever the style is. On a partition that is not GPT these bytes are no GUID, so check
  // `style` before using `gptId`.
  std::memcpy(info.gptId.data(), answer + 48, 16);
  return info;
}

std::optional<std::string> GetPartitionId(const std::wstring& path) {
  CLogManager& log = CLogManager::GetInstance();
  std::optional<PartitionInformation> info = GetPartitionInfo(path);
  if (!info) {
    log.LogError(kLogToFile, L"Cannot get partition info for: %s.\r\n", path);
    return std::nullopt;
  }
  if (info->style == winsim::storage::kPartitionStyleGpt) return VolumeGuidText(info->gptId);
  log.LogWarning(kLogToFile, L"Unexpected generate id for not found system volume\r\n");
  // Without a GPT GUID, the offset fills the first eight bytes and the length the last eight, both
  // little-endian. Offset 0x100000 and length 0x1F400000 give
  // "\\?\Volume{00100000-0000-0000-0000-401f00000000}". The id is stable while the partition is
  // neither moved nor resized.
  winsim::storage::GuidBytes made{};
  for (int i = 0; i < 8; ++i) {
    made[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(info->offset) >> (8 * i));
    made[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(info->length) >> (8 * i));
  }
  return VolumeGuidText(made);
}

// `fallback` is the answer when the partition cannot be queried; a query that succeeds overrides
// it.
bool IsGptPartition(const std::wstring& path, bool fallback) {
  std::optional<PartitionInformation> info = GetPartitionInfo(path);
  if (info) return info->style == winsim::storage::kPartitionStyleGpt;
  CLogManager::GetInstance().LogError(kLogToFile, L"Cannot get partition info for: %s.\r\n", path);
  return fallback;
}

// Goes from the Windows directory to its drive root, from there to the volume GUID name and then
// to the first extent. Each step needs the result of the one before, so the first failure ends the
// lookup.
std::optional<VolumeLocation> GetBootVolumeLocation() {
  CLogManager& log = CLogManager::GetInstance();
  const auto [haveDirectory, directory] = GetWindowsDirectoryText();
  if (!haveDirectory) {
    log.LogError(kLogToFile, L"Cannot get windows directory\r\n");
    return std::nullopt;
  }
  std::optional<std::wstring> root = GetDriveRoot(directory);
  if (!root) {
    log.LogError(kLogToFile, L"Cannot get mount point for directory: %s\r\n", directory);
    return std::nullopt;
  }
  std::optional<std::wstring> volume = GetVolumeGuidForMountPoint(*root);
  if (!volume) return std::nullopt;
  std::optional<VolumeLocation> location = GetFirstExtent(*volume);
  if (!location) {
    log.LogError(kLogToFile, L"Cannot get extent for: %s\r\n", *volume);
    return std::nullopt;
  }
  // Both fields hold the same GUID path, once as UTF-8 and once as wide text.
  location->id = WideToUtf8(*volume);
  location->objectName = *volume;
  return location;
}

std::optional<VolumeLocation> GetSystemPartitionLocation() {
  CLogManager& log = CLogManager::GetInstance();
  const std::wstring device = SystemPartitionDevice();
  if (device.empty()) return std::nullopt;
  const std::wstring global = ToGlobalRootPath(device);
  // The extent is read through the device path, not a volume name, so it is found even when no
  // enumerated volume belongs to the partition.
  std::optional<VolumeLocation> location = GetFirstExtent(global);
  if (!location) {
    log.LogError(kLogToFile, L"Cannot get extent for: %s\r\n", device);
    return std::nullopt;
  }
  if (std::optional<std::wstring> volume = FindVolumeForDevice(device)) {
    location->id = WideToUtf8(*volume);
    location->objectName = *volume;
    return location;
  }
  log.LogVerbose(kLogToFile, L"Cannot find volume for system's device: %s\r\n", device);
  // Without a volume the id is built from the partition itself, while `objectName` stays the
  // GlobalRoot path, which can still be opened.
  std::optional<std::string> id = GetPartitionId(global);
  if (!id) {
    log.LogError(kLogToFile, L"Cannot detect id for: %s\r\n", device);
    return std::nullopt;
  }
  location->id = *id;
  location->objectName = global;
  return location;
}

std::optional<InstallationInfo> GetInstallationInfo(bool isUefi) {
  CLogManager& log = CLogManager::GetInstance();
  InstallationInfo info;
  info.isUefi = isUefi;
  std::optional<VolumeLocation> boot = GetBootVolumeLocation();
  if (!boot) {
    log.LogError(kLogToFile, L"Cannot detect boot volume\r\n");
    return std::nullopt;
  }
  std::optional<VolumeLocation> system = GetSystemPartitionLocation();
  if (!system) {
    log.LogError(kLogToFile, L"Cannot detect system volume\r\n");
    return std::nullopt;
  }
  info.boot = *boot;
  info.system = *system;
  // With a volume, id and object name are the same text. They differ after the partition fallback,
  // where the id starts with "\\?\Volume{" and the object name is a device path.
  info.systemHasNoVolume = info.system.id != WideToUtf8(info.system.objectName);
  // `kind` keeps its default kSamePartition when disk number and offset both agree. With boot at
  // 0x10000000 and system at 0x100000 on disk 0 it becomes kSameDisk, and `systemAfterBoot` stays
  // false.
  if (info.boot.diskNumber != info.system.diskNumber) {
    info.kind = InstallationInfo::kDifferentDisks;
  } else if (info.boot.offset != info.system.offset) {
    info.kind = InstallationInfo::kSameDisk;
  }
  info.systemAfterBoot = info.kind == InstallationInfo::kSameDisk && info.boot.offset < info.system.offset;
  // `isUefi` is also the fallback, so a failed query counts as the usual pairing of GPT with UEFI
  // and does not raise the warning below.
  info.systemOnGpt = IsGptPartition(info.system.objectName, isUefi);
  if (info.systemOnGpt != isUefi) {
    log.LogWarning(kLogToFile, L"Loader with undocument partition table (Mostly MBR on UEFI).\r\n");
  }
  return info;
}

std::optional<InstallationInfo> GetInstallationInfo() {
  return GetInstallationInfo(CPlatformInfo::GetInstance().isUefi());
}

// Copies the record field by field without further queries. Negative lengths become 0 before the
// cast, as they would otherwise turn into huge unsigned values.
InstallationLayout ToInstallationLayout(const InstallationInfo& info) {
  InstallationLayout layout;
  layout.kind = info.kind;
  layout.bootVolumeName = info.boot.id;
  layout.bootDevice = info.boot.objectName;
  layout.bootDiskId = info.boot.diskNumber;
  layout.bootStartOffset = static_cast<std::uint64_t>(info.boot.offset);
  layout.bootLength = static_cast<std::uint64_t>(std::max<std::int64_t>(info.boot.length, 0));
  layout.systemVolumeName = info.system.id;
  layout.systemDevice = info.system.objectName;
  layout.systemDiskId = info.system.diskNumber;
  layout.systemStartOffset = static_cast<std::uint64_t>(info.system.offset);
  layout.systemLength = static_cast<std::uint64_t>(std::max<std::int64_t>(info.system.length, 0));
  layout.isGpt = info.systemOnGpt;
  layout.isUefi = info.isUefi;
  // Set when both lie on one disk and the boot volume has the lower offset.
  layout.bootBehindSystem = info.systemAfterBoot;
  layout.keepSystemPartitionEntry = info.systemOnGpt;
  return layout;
}

}  // namespace disk_manager
