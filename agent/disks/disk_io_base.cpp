/*
 * Turns sector requests on an open disk handle into positioned byte reads. The constructor asks
 * the device for its geometry once, and the sector size found there scales the later calls:
 * ReadSector goes through ReadSectors, which checks the arithmetic and passes a byte range to
 * ReadAt.
 */
#include "agent/disks/disk_io_base.h"

#include <cstring>
#include <limits>

#include "common/logging/log_manager.h"
#include "winsim/memory/aligned_buffer.h"
#include "winsim/storage/device_control.h"

namespace disk_manager {

DiskIOBase::DiskIOBase(std::int32_t diskIndex, std::wstring name, volume_loader::CUniqueHandle& handle)
    : handle_(handle.Release()), diskIndex_(diskIndex), name_(std::move(name)) {
  std::array<std::uint8_t, kGeometrySize> answer{};
  std::uint32_t returned = 0;
  const winsim::WinError error = winsim::DeviceIoControl(handle_.get(), winsim::kIoctlDiskGetDriveGeometryEx, nullptr,
                                                         0, answer.data(), kGeometrySize, &returned);
  // The full answer has a variable part behind these 40 bytes, so kErrorMoreData is accepted as
  // long as the fixed part arrived.
  if ((error == winsim::kErrorSuccess || error == winsim::kErrorMoreData) && returned >= kGeometrySize) {
    geometry_ = answer;
  } else {
    CLogManager::GetInstance().LogError(kLogToFile, L"Cannot detect disk geometry ex.\r\n");
  }
  std::uint32_t bytesPerSector = 0;
  std::int64_t size = 0;
  std::memcpy(&bytesPerSector, geometry_.data() + 20, sizeof bytesPerSector);
  std::memcpy(&size, geometry_.data() + 24, sizeof size);
  // Zeros left by a failed query become 512 here, which also keeps the divisor in ReadSectors from
  // being 0.
  sectorSize_ = bytesPerSector < 512 ? 512 : bytesPerSector;
  diskSize_ = static_cast<std::uint64_t>(size);
}

std::vector<std::uint8_t> DiskIOBase::ReadAt(std::uint64_t offset, std::uint32_t length) const {
  // A disk is never cached: it reads only into an area that starts on a sector.
  winsim::AlignedBuffer area(length);
  if (area.empty()) return {};
  std::uint32_t done = 0;
  if (winsim::ReadFileAt(handle_.get(), offset, area.data(), length, &done) != winsim::kErrorSuccess || done != length)
    return {};
  return std::vector<std::uint8_t>(area.data(), area.data() + length);
}

std::vector<std::uint8_t> DiskIOBase::ReadSectors(std::uint64_t first, std::uint32_t count) const {
  const std::uint64_t length = static_cast<std::uint64_t>(count) * sectorSize_;
  // With 512-byte sectors 8388607 is the largest count that passes; 8388608 would make 2^32 bytes,
  // one more than a 32-bit length can hold.
  if (length > std::numeric_limits<std::uint32_t>::max()) return {};
  if (first > std::numeric_limits<std::uint64_t>::max() / sectorSize_) return {};
  return ReadAt(first * sectorSize_, static_cast<std::uint32_t>(length));
}

std::vector<std::uint8_t> DiskIOBase::ReadSector(std::uint64_t sector) const { return ReadSectors(sector, 1); }

RemoteExtent MakeRemoteExtent(const Here& here, std::int32_t disk, std::string name) {
  return RemoteExtent{here, There{here.skip, here.size}, disk, std::move(name)};
}

}  // namespace disk_manager
