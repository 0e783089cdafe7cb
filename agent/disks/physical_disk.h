// disk_manager::PhysicalDisk: one physical disk of the machine with its partition style, partition
// table, media type and writable/online flags, read once when opened, and the ordered disk regions
// (RemoteExtents) that the extent sender copies to the appliance. PhysicalDiskList finds and keeps
// the machine's usable disks. Disks are built on one thread; their const operations (reads, extent
// lists) may then run on several.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/disks/disk_io_base.h"
#include "agent/disks/partition_table.h"
#include "agent/disks/volume_layout.h"
#include "winsim/errors/win_error.h"

namespace disk_manager {

enum PartitionStyleValue : std::int32_t { kPartitionStyleMbr = 0, kPartitionStyleGpt = 1, kPartitionStyleRaw = 2 };

inline constexpr std::int64_t kHeadRegionSize = 1 << 20;
inline constexpr std::int64_t kTailRegionSize = 8 << 20;
inline constexpr std::uint32_t kLayoutQuerySize = 18624;
inline constexpr wchar_t kPhysicalDrivePrefix[] = L"\\\\.\\PhysicalDrive";
inline constexpr wchar_t kPhysicalDrivePattern[] = L"^PhysicalDrive\\d+";
inline constexpr char kOriginalSuffix[] = ".orig";

class PhysicalDisk : public DiskIOBase {
 public:
  // Takes the handle over (`handle` is left invalid), then reads the style, table and flags.
  PhysicalDisk(std::int32_t diskNumber, std::wstring name, volume_loader::CUniqueHandle& handle);

  static std::int32_t DetectPartitionStyle(const volume_loader::CUniqueHandle& handle);
  bool IsWritable() const;
  bool IsOnline() const;

  std::int32_t GetStyle() const { return style_; }
  std::uint32_t GetMediaType() const { return mediaType_; }
  const PartitionTable* GetTable() const { return table_.get(); }
  bool writable() const { return writable_; }
  bool online() const { return online_; }

  // Where the disk's data ends: the end of its last partition, or the disk size.
  std::uint64_t GetUsedSize() const;
  // Byte offset of the first boot partition (active MBR entry or EFI system partition); 0 when none.
  std::uint64_t FindMBRBootOffset() const;

  // The head (1 MiB) and tail (8 MiB) regions, with the partition-table extents laid over them for
  // MBR and GPT disks. A name containing ".orig" gives the structures exactly as on the disk.
  std::vector<RemoteExtent> MakeRawExtents(const std::string& name) const;
  std::vector<RemoteExtent> MakeMbrExtents(const std::string& name, const VolumeLayoutMap& excludedVolumes) const;
  std::vector<RemoteExtent> MakeGptExtents(const std::string& name, const VolumeLayoutMap& excludedVolumes) const;
  std::vector<RemoteExtent> MbrTableExtents(const std::string& name, const VolumeLayoutMap& excludedVolumes) const;
  std::vector<RemoteExtent> GptMakeExtents(const std::string& name, const VolumeLayoutMap& excludedVolumes) const;

 private:
  std::int32_t style_ = kPartitionStyleRaw;
  std::uint32_t mediaType_ = 0;
  std::unique_ptr<PartitionTable> table_;
  bool writable_ = false;
  bool online_ = true;
};

// Replaces every extent of `list` by its parts outside `extent`'s range, then appends `extent`.
void LayExtentOver(std::vector<RemoteExtent>& list, const RemoteExtent& extent);

// "\\.\" + each DOS device name matching `pattern`, in the order the system gives them.
std::optional<std::vector<std::wstring>> GetDeviceList(const std::wstring& pattern);
// The number after "\\.\PhysicalDrive".
std::optional<std::int32_t> QueryDiskIndex(const std::wstring& devicePath);
// The disk when it can be opened, has a known style and is writable and online. `*lastError` gets
// the open's error (0 when the disk opened but is not kept).
std::shared_ptr<PhysicalDisk> OpenPhysicalDisk(std::int32_t diskNumber, winsim::WinError* lastError = nullptr);

class PhysicalDiskList {
 public:
  // Filled on the first call that finds the list empty.
  const std::vector<std::shared_ptr<PhysicalDisk>>& GetDisks();
  // The kept disks of media type 12 (fixed hard disk).
  std::vector<std::shared_ptr<PhysicalDisk>> GetFixedDisks();

 private:
  std::vector<std::shared_ptr<PhysicalDisk>> disks_;
};

}  // namespace disk_manager
