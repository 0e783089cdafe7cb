// The installation record: where the boot volume (the volume of the Windows folder) and the system
// partition (the one the firmware starts the boot manager from) lie, and how the two relate. It is
// computed afresh at each request and nothing is cached. Functions only; they run on the caller's
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/volume_model/volume_records.h"
#include "winsim/storage/disk_layout.h"

namespace disk_manager {

// A volume's or partition's place: disk number, offset and length of the first extent Windows reports.
struct VolumeLocation {
  std::string id;          // UTF-8
  std::wstring objectName;  // a volume GUID path, or a GLOBALROOT device path when no volume was found
  std::uint32_t diskNumber = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct InstallationInfo {
  enum Kind : std::int32_t { kSamePartition = 0, kSameDisk = 1, kDifferentDisks = 2 };
  std::int32_t kind = kSamePartition;
  VolumeLocation boot;
  VolumeLocation system;
  bool isUefi = false;
  bool systemHasNoVolume = false;  // identified through its partition, not through a volume
  bool systemAfterBoot = false;    // kind 1 and the boot volume's offset below the system partition's
  bool systemOnGpt = false;
};

struct PartitionInformation {
  std::uint32_t style = winsim::storage::kPartitionStyleRaw;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  winsim::storage::GuidBytes gptId{};  // GPT partitions: the unique GUID
};

std::optional<VolumeLocation> GetFirstExtent(const std::wstring& volumeName);
// The first three characters of `path` when it holds ":\".
std::optional<std::wstring> GetDriveRoot(const std::wstring& path);
// The volume GUID name of a mount point, without trailing backslash.
std::optional<std::wstring> GetVolumeGuidForMountPoint(const std::wstring& mountPoint);
// The enumerated volume (without trailing backslash) whose DOS device is exactly `device`.
std::optional<std::wstring> FindVolumeForDevice(const std::wstring& device);
// The first "\Device" replaced by "\\?\GlobalRoot\Device".
std::wstring ToGlobalRootPath(const std::wstring& device);
std::optional<PartitionInformation> GetPartitionInfo(const std::wstring& path);
// "\\?\Volume{GUID}" of the partition: its unique GUID on GPT, otherwise a GUID made of its offset and
// length.
std::optional<std::string> GetPartitionId(const std::wstring& path);
bool IsGptPartition(const std::wstring& path, bool fallback);

std::optional<VolumeLocation> GetBootVolumeLocation();
std::optional<VolumeLocation> GetSystemPartitionLocation();
// The record for a machine whose firmware is UEFI when `isUefi`.
std::optional<InstallationInfo> GetInstallationInfo(bool isUefi);
// The same with the firmware of the process-wide platform record.
std::optional<InstallationInfo> GetInstallationInfo();

// The system information's view of the record: names from the ids, devices from the object names.
InstallationLayout ToInstallationLayout(const InstallationInfo& info);

}  // namespace disk_manager
