/*
 * Finds the machine's physical disks, opens them for reading and turns a disk into the list of
 * regions to copy. Opening a disk first settles its partition style, because that selects which
 * table is parsed, and then its writable and online flags, which decide whether it is kept. Extent
 * lists begin with the disk's head and tail. Partition-table sectors, patched for excluded volumes
 * and perhaps given other boot code, are then laid over them by LayExtentOver, so a later extent
 * wins wherever ranges overlap.
 */
#include "agent/disks/physical_disk.h"

#include <algorithm>
#include <regex>

#include "agent/disks/boot_code.h"
#include "common/logging/log_manager.h"
#include "winsim/storage/byte_layout.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/volume_queries.h"

using winsim::storage::GetLe;

namespace disk_manager {
namespace {

// Length of "\\.\PhysicalDrive": 4 characters of device prefix and 13 of name. It must agree with
// kPhysicalDrivePrefix, or QueryDiskIndex starts parsing at the wrong character.
constexpr std::size_t kPrefixLength = 17;


// Neither extent carries bytes; they only mark ranges. A 100 MiB disk gets a tail from 92 MiB to
// its end. On a disk under 9 MiB head and tail overlap, and a structure laid over them later is
// cut out of both.
std::vector<RemoteExtent> HeadAndTail(const DiskIOBase& disk, const std::string& name) {
  const auto size = static_cast<std::int64_t>(disk.GetDiskSize());
  // A disk smaller than the tail region gives a tail that starts at the disk's start.
  const std::int64_t tailSkip = std::max<std::int64_t>(0, size - kTailRegionSize);
  return {MakeRemoteExtent(Here{0, kHeadRegionSize, std::nullopt}, disk.GetDiskIndex(), name),
          MakeRemoteExtent(Here{tailSkip, size - tailSkip, std::nullopt}, disk.GetDiskIndex(), name)};
}

}  // namespace

// Ranges are half-open. Laying [512, 1024) over [0, 1 MiB) leaves [0, 512) and [1024, 1 MiB),
// followed by the new extent, so list order is not offset order. The new list is built apart
// because the loop is still walking the old one.
void LayExtentOver(std::vector<RemoteExtent>& list, const RemoteExtent& extent) {
  const std::int64_t ns = extent.here.skip, ne = extent.here.skip + extent.here.size;
  std::vector<RemoteExtent> result;
  for (const RemoteExtent& e : list) {
    const std::int64_t es = e.here.skip, ee = e.here.skip + e.here.size;
    // Ranges that only touch do not overlap, so such an extent is kept whole.
    if (ne <= es || ns >= ee) {
      result.push_back(e);
      continue;
    }
    if (ns > es) {
      RemoteExtent left = e;
      // The two sizes of an extent must stay equal, so both shrink; the starting offsets are
      // unchanged on this side.
      left.here.size = left.there.size = ns - es;
      // An extent may carry no bytes, or fewer than its size, so they are cut only when they reach
      // past the new end.
      if (left.here.bytes && static_cast<std::int64_t>(left.here.bytes->size()) > left.here.size)
        left.here.bytes->resize(static_cast<std::size_t>(left.here.size));
      result.push_back(std::move(left));
    }
    if (ne < ee) {
      RemoteExtent right = e;
      // Distance from the old start to the remainder. Both offsets move by it, which keeps the two
      // sides of the extent aligned.
      const std::int64_t d = ne - es;
      right.here.skip += d;
      right.there.skip += d;
      right.here.size = right.there.size = ee - ne;
      // The bytes begin at the old start, so the remainder's share begins d bytes in. With 1024
      // bytes and d = 512, the last 512 are kept. If the bytes end at or before d, this part
      // carries none instead of an empty vector.
      if (e.here.bytes && static_cast<std::int64_t>(e.here.bytes->size()) > d) {
        const auto from = e.here.bytes->begin() + d;
        const auto to = from + std::min<std::int64_t>(e.here.bytes->end() - from, right.here.size);
        right.here.bytes = std::vector<std::uint8_t>(from, to);
      } else {
        right.here.bytes.reset();
      }
      result.push_back(std::move(right));
    }
  }
  result.push_back(extent);
  list = std::move(result);
}

// The base class has taken the handle before this body runs, so the queries and table readers
// below can already work through this object. A style other than GPT or MBR leaves table_ null,
// which the size and extent methods accept.
PhysicalDisk::PhysicalDisk(std::int32_t diskNumber, std::wstring name, volume_loader::CUniqueHandle& handle)
    : DiskIOBase(diskNumber, std::move(name), handle) {
  CLogManager& log = CLogManager::GetInstance();
  // In the Windows disk geometry the media type follows the 64-bit cylinder count, hence byte 8.
  mediaType_ = GetLe<std::uint32_t>(GetGeometry().data(), 8);
  style_ = DetectPartitionStyle(GetHandle());
  if (style_ == kPartitionStyleGpt) {
    table_ = std::make_unique<GPTPartitionTable>(*this);
  } else if (style_ == kPartitionStyleMbr) {
    table_ = std::make_unique<MBRPartitionTable>(*this);
  } else {
    log.LogRaw(kLogToFile, L"%s: does not have a known partition style.\r\n", GetName());
  }
  writable_ = IsWritable();
  online_ = IsOnline();
  if (!writable_) log.LogRaw(kLogToFile, L"%s: is not writable.\r\n", GetName());
  if (!online_) log.LogRaw(kLogToFile, L"%s: is offline.\r\n", GetName());
}

// A failed query gives the same value as a disk without a partition table, so OpenPhysicalDisk may
// still keep the disk and treat it as raw.
std::int32_t PhysicalDisk::DetectPartitionStyle(const volume_loader::CUniqueHandle& handle) {
  std::vector<std::uint8_t> layout(kLayoutQuerySize);
  std::uint32_t returned = 0;
  const winsim::WinError error = winsim::DeviceIoControl(handle.get(), winsim::kIoctlDiskGetDriveLayoutEx, nullptr, 0,
                                                         layout.data(), kLayoutQuerySize, &returned);
  // The style is the first 32-bit field. An answer under 192 bytes is rejected even when the call
  // succeeds, and the log then shows error 0.
  if (error == winsim::kErrorSuccess && returned > 191) return GetLe<std::int32_t>(layout.data(), 0);
  CLogManager::GetInstance().LogError(
      kLogToFile, L"disk_manager::PhysicalDisk::DetectPartitionStyle: cannot detect drive layout. (0x%08lx)\r\n", error);
  return kPartitionStyleRaw;
}

// Only an invalid handle or a write-protect error counts as not writable. Any other error is
// logged and answered with true, so a failing query alone does not make OpenPhysicalDisk skip the
// disk.
bool PhysicalDisk::IsWritable() const {
  CLogManager& log = CLogManager::GetInstance();
  if (!GetHandle().IsValid()) {
    log.LogError(kLogToFile, L"Cannot detect writable of disk, because disk is nullptr.\r\n");
    return false;
  }
  std::uint32_t returned = 0;
  const winsim::WinError error =
      winsim::DeviceIoControl(GetHandle().get(), winsim::kIoctlDiskIsWritable, nullptr, 0, nullptr, 0, &returned);
  if (error == winsim::kErrorSuccess) return true;
  if (error == winsim::kErrorWriteProtect) return false;
  log.LogError(kLogToFile, L"Cannot detect writable of disk %s: 0x%08lx.\r\n", GetName(), error);
  return true;
}

// A failed query counts as online, for the same reason as in IsWritable, but is not logged.
bool PhysicalDisk::IsOnline() const {
  std::uint8_t attributes[16] = {};
  std::uint32_t returned = 0;
  if (winsim::DeviceIoControl(GetHandle().get(), winsim::kIoctlDiskGetDiskAttributes, nullptr, 0, attributes,
                              sizeof attributes, &returned) != winsim::kErrorSuccess)
    return true;
  return (GetLe<std::uint64_t>(attributes, 8) & winsim::kDiskAttributeOffline) == 0;
}

std::uint64_t PhysicalDisk::GetUsedSize() const {
  CLogManager& log = CLogManager::GetInstance();
  if (!table_) return GetDiskSize();
  const auto ranges = table_->GetPartitionRanges(GetSectorSize());
  if (ranges.empty()) {
    log.LogWarning(kLogToFile, L"%s: No valid partitions found, treating as RAW. Using full disk size.\r\n", GetName());
    return GetDiskSize();
  }
  // Table order need not be disk order, so the greatest end is taken, not the last entry's.
  // Partitions covering 101 to 151 MiB and 1 to 101 MiB give 151 MiB.
  std::uint64_t end = 0;
  for (const auto& [offset, length] : ranges) end = std::max(end, offset + length);
  if (end > GetDiskSize()) {
    log.LogWarning(kLogToFile, L"%s: Partition extends beyond disk size (%llu > %llu). Using full disk size.\r\n",
                   GetName(), static_cast<unsigned long long>(end), static_cast<unsigned long long>(GetDiskSize()));
    return GetDiskSize();
  }
  return end;
}

// Takes the first match in table order and also works on GPT disks, where the match is an EFI
// system partition. An active partition at sector 2048 with 512-byte sectors gives 1048576.
std::uint64_t PhysicalDisk::FindMBRBootOffset() const {
  if (table_) {
    for (const auto& partition : table_->GetPartitions())
      if (partition->IsBoot()) return partition->GetFirst() * GetSectorSize();
  }
  CLogManager::GetInstance().LogInfo(
      kLogToFile, L"disk_manager::PhysicalDisk::FindMBRBootOffset: There is no system partition on disk #%i.\r\n",
      GetDiskIndex());
  return 0;
}

std::vector<RemoteExtent> PhysicalDisk::MakeRawExtents(const std::string& name) const { return HeadAndTail(*this, name); }

// When the disk has no MBR table, MbrTableExtents returns nothing and the result equals
// MakeRawExtents.
std::vector<RemoteExtent> PhysicalDisk::MakeMbrExtents(const std::string& name,
                                                       const VolumeLayoutMap& excludedVolumes) const {
  std::vector<RemoteExtent> list = HeadAndTail(*this, name);
  for (const RemoteExtent& extent : MbrTableExtents(name, excludedVolumes)) LayExtentOver(list, extent);
  return list;
}

std::vector<RemoteExtent> PhysicalDisk::MakeGptExtents(const std::string& name,
                                                       const VolumeLayoutMap& excludedVolumes) const {
  std::vector<RemoteExtent> list = HeadAndTail(*this, name);
  for (const RemoteExtent& extent : GptMakeExtents(name, excludedVolumes)) LayExtentOver(list, extent);
  return list;
}

std::vector<RemoteExtent> PhysicalDisk::MbrTableExtents(const std::string& name,
                                                        const VolumeLayoutMap& excludedVolumes) const {
  std::vector<RemoteExtent> extents;
  // The cast gives null both for a missing table and for a GPT one.
  const auto* table = dynamic_cast<const MBRPartitionTable*>(table_.get());
  if (table == nullptr) return extents;
  for (const Here& here : table->GetPatchedSectors(excludedVolumes))
    extents.push_back(MakeRemoteExtent(here, GetDiskIndex(), name));
  // The suffix is tested after the table sectors are added, so it skips only the boot code
  // replacement below.
  if (name.find(kOriginalSuffix) != std::string::npos) return extents;
  const bool bootable = std::any_of(table->GetPartitions().begin(), table->GetPartitions().end(),
                                    [](const auto& p) { return p->IsBoot(); });
  const std::optional<MbrBootCode> code = FindMbrBootCode(*this, bootable, 0);
  if (!code || code->sector == 0) return extents;
  for (RemoteExtent& extent : extents) {
    // Firmware runs the code in sector 0, so only that extent is changed. Copying just the boot
    // code area keeps the disk signature and the partition entries behind it, including types
    // already patched to hidden.
    if (extent.here.skip != 0 || !extent.here.bytes || extent.here.bytes->size() < kBootCodeSize) continue;
    CLogManager::GetInstance().LogInfo(kLogToFile, L"Use alternative boot code\r\n");
    std::copy(code->record.begin(), code->record.begin() + kBootCodeSize, extent.here.bytes->begin());
    break;
  }
  return extents;
}

// The order of the result matters: the caller lays each extent over the earlier ones, so regions
// override blocks and the boot record overrides both.
std::vector<RemoteExtent> PhysicalDisk::GptMakeExtents(const std::string& name,
                                                       const VolumeLayoutMap& excludedVolumes) const {
  CLogManager& log = CLogManager::GetInstance();
  std::vector<RemoteExtent> extents;
  const auto* table = dynamic_cast<const GPTPartitionTable*>(table_.get());
  if (table == nullptr) return extents;
  const std::array<Here, 4> blocks = table->GetPatchedBlocks(excludedVolumes);
  // The primary header holds a CRC of its array, so the two are sent together or not at all. The
  // backup parts below are judged one by one.
  if (blocks[0].size != 0 && blocks[1].size != 0) {
    extents.push_back(MakeRemoteExtent(blocks[0], GetDiskIndex(), name));
    extents.push_back(MakeRemoteExtent(blocks[1], GetDiskIndex(), name));
  } else {
    log.LogError(kLogToFile, L"disk_manager::PhysicalDisk::GptMakeExtents: Not valid main GPT tables.\r\n");
  }
  if (blocks[2].size != 0) {
    extents.push_back(MakeRemoteExtent(blocks[2], GetDiskIndex(), name));
  } else {
    log.LogError(kLogToFile, L"disk_manager::PhysicalDisk::GptMakeExtents: Not valid backup GPT header.\r\n");
  }
  if (blocks[3].size != 0) {
    extents.push_back(MakeRemoteExtent(blocks[3], GetDiskIndex(), name));
  } else {
    log.LogError(kLogToFile, L"disk_manager::PhysicalDisk::GptMakeExtents: Not valid backup GPT tables.\r\n");
  }
  for (const Here& region : table->GetRegions()) extents.push_back(MakeRemoteExtent(region, GetDiskIndex(), name));
  if (name.find(kOriginalSuffix) != std::string::npos) return extents;
  const std::optional<MbrBootCode> code = FindMbrBootCode(*this, false, 0);
  if (code) {
    // Here the whole record replaces sector 0, unlike on MBR disks, where only the code area is
    // copied.
    extents.push_back(MakeRemoteExtent(Here{0, static_cast<std::int64_t>(GetSectorSize()), code->record},
                                       GetDiskIndex(), name));
  }
  return extents;
}

std::optional<std::vector<std::wstring>> GetDeviceList(const std::wstring& pattern) {
  std::vector<wchar_t> buffer(4096);
  std::uint32_t length = 0;
  winsim::WinError error = winsim::kErrorSuccess;
  // A null name asks for every device name. The needed size is not reported, so the buffer doubles
  // (4096, 8192, ...) until the list fits; other errors end the search.
  while ((length = winsim::QueryDosDeviceW(nullptr, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &error)) ==
         0) {
    if (error != winsim::kErrorInsufficientBuffer) {
      CLogManager::GetInstance().LogError(kLogToFile, L"disk_manager::GetDeviceList: failed get list devices. (0x%08lx)\r\n",
                                          error);
      return std::nullopt;
    }
    buffer.resize(buffer.size() * 2);
  }
  const std::wregex match(pattern);
  std::vector<std::wstring> devices;
  // The names lie end to end, each closed by a NUL, and an empty name closes the list. Stepping by
  // size + 1 skips the NUL.
  for (std::size_t at = 0; at < length && buffer[at] != L'\0';) {
    const std::wstring name(buffer.data() + at);
    if (std::regex_search(name, match)) devices.push_back(L"\\\\.\\" + name);
    at += name.size() + 1;
  }
  return devices;
}

std::optional<std::int32_t> QueryDiskIndex(const std::wstring& devicePath) {
  // Requiring more than the prefix leaves at least one character to parse: "\\.\PhysicalDrive12"
  // gives 12.
  if (devicePath.size() > kPrefixLength) {
    try {
      const int number = std::stoi(devicePath.substr(kPrefixLength), nullptr, 10);
      if (number >= 0) return number;
    } catch (const std::exception&) {
    }
  }
  CLogManager::GetInstance().LogError(kLogToFile, L"`anonymous-namespace'::queryIndex: Unable to query index of disk %s\r\n",
                                      devicePath);
  return std::nullopt;
}

std::shared_ptr<PhysicalDisk> OpenPhysicalDisk(std::int32_t diskNumber, winsim::WinError* lastError) {
  const std::wstring name = kPhysicalDrivePrefix + std::to_wstring(diskNumber);
  winsim::WinError error = winsim::kErrorSuccess;
  volume_loader::CUniqueHandle handle = volume_loader::OpenForReading(name, &error);
  // Must run before the disk is constructed, because the constructor empties the handle.
  if (lastError != nullptr) *lastError = handle.IsValid() ? winsim::kErrorSuccess : error;
  if (!handle.IsValid()) return nullptr;
  auto disk = std::make_shared<PhysicalDisk>(diskNumber, name, handle);
  // A raw disk has no table and is still kept; a null table with another style means the style is
  // unknown.
  if ((disk->GetStyle() == kPartitionStyleRaw || disk->GetTable() != nullptr) && disk->writable() && disk->online())
    return disk;
  CLogManager::GetInstance().LogRaw(kLogToFile, L"%s: skipping disk\r\n", name);
  return nullptr;
}

// Later calls return the kept list without looking for new disks, but an empty result is searched
// for again. A disk that cannot be used is left out without stopping the others.
const std::vector<std::shared_ptr<PhysicalDisk>>& PhysicalDiskList::GetDisks() {
  if (!disks_.empty()) return disks_;
  const auto devices = GetDeviceList(kPhysicalDrivePattern);
  if (!devices) return disks_;
  for (const std::wstring& device : *devices) {
    const auto number = QueryDiskIndex(device);
    if (!number) continue;
    if (auto disk = OpenPhysicalDisk(*number)) disks_.push_back(std::move(disk));
  }
  return disks_;
}

// The copies share ownership with the kept list, so the disks stay alive as long as either holds
// them.
std::vector<std::shared_ptr<PhysicalDisk>> PhysicalDiskList::GetFixedDisks() {
  std::vector<std::shared_ptr<PhysicalDisk>> fixed;
  for (const auto& disk : GetDisks())
    if (disk->GetMediaType() == winsim::kMediaTypeFixed) fixed.push_back(disk);
  return fixed;
}

}  // namespace disk_manager
