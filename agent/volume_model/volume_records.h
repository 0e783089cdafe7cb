// The agent's volume records around the appliance's generated ones, the installation layout the
// volume loader finds, and the table of supported file systems. Plain values and pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rezeze_types.h"

struct VolumeEx {
  rezeze::Volume volume;
  std::wstring objectName;  // "\\?\Volume{..}", never serialised or printed
};

struct VolumeExcluded {
  rezeze::ExcludedVolume volume;
  std::wstring objectName;
};

namespace volume_ex {
// The narrow uuid without one trailing backslash.
void SetUuid(VolumeEx& record, std::string_view uuid);
void SetUuid(VolumeExcluded& record, std::string_view uuid);
// The object name without one trailing backslash.
void SetObjectName(VolumeEx& record, std::wstring_view objectName);
void SetObjectName(VolumeExcluded& record, std::wstring_view objectName);
// A record from (object name as enumerated, id), each without one trailing backslash.
VolumeEx MakeVolumeEx(const std::pair<std::wstring, std::string>& nameAndId);
VolumeExcluded MakeVolumeExcluded(const std::pair<std::wstring, std::string>& nameAndId);
// The appliance records of `volumes` in order; the object names are dropped.
std::vector<rezeze::Volume> ToApplianceVolumes(const std::vector<VolumeEx>& volumes);
}  // namespace volume_ex

struct InstallationLayout {
  enum Kind : int { kSinglePartition = 0, kTwoPartitions = 1, kDifferentDisks = 2 };
  int kind = kSinglePartition;
  std::string bootVolumeName;
  std::wstring bootDevice;
  std::uint32_t bootDiskId = 0;
  std::uint64_t bootStartOffset = 0;
  std::uint64_t bootLength = 0;
  std::string systemVolumeName;
  std::wstring systemDevice;
  std::uint32_t systemDiskId = 0;
  std::uint64_t systemStartOffset = 0;
  std::uint64_t systemLength = 0;
  bool isUefi = false;
  bool isGpt = false;  // the disk of the system partition (and so of a two-partition install) has a GPT
  bool bootBehindSystem = false;
  bool keepSystemPartitionEntry = false;  // handed on unchanged to disk_manager::ReadOsDiskMbr
};

std::wstring AssignWideFromUtf8(std::string_view text);
std::wstring RemoveTrailingBackslash(std::wstring_view text);

// The supported file systems in their fixed order ("ntfs", "refs", "fat", "exfat"), each with its
// check on a file-system name (ignoring case; "fat" also takes fat12/16/32 and exfat).
using FileSystemCheck = std::function<bool(std::string_view)>;
std::vector<std::pair<std::string, FileSystemCheck>> MakeSupportedFileSystemTable();
