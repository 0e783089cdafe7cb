// A disk held in memory for tests: its bytes, sector size, sectors that fail to read, and a record of
// every sector read. Single-threaded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agent/disks/disk_io_base.h"

namespace testdisk {

class MemoryDisk : public disk_manager::DiskIOBaseIf {
 public:
  MemoryDisk(std::uint64_t size, std::uint32_t sectorSize = 512) : bytes_(size, 0), sectorSize_(sectorSize) {}

  std::vector<std::uint8_t> ReadSector(std::uint64_t sector) const override { return ReadSectors(sector, 1); }
  // Gives the whole range or an empty vector: one unreadable sector, or an end past the disk,
  // fails the request. A count of 0 gives an empty vector too.
  std::vector<std::uint8_t> ReadSectors(std::uint64_t first, std::uint32_t count) const override {
    for (std::uint64_t s = first; s < first + count; ++s) {
      // Recorded before the check, so a failing sector counts as read and the sectors after it do
      // not.
      reads.push_back(s);
      if (unreadable.count(s) != 0) return {};
    }
    const std::uint64_t at = first * sectorSize_, size = static_cast<std::uint64_t>(count) * sectorSize_;
    if (at + size > bytes_.size()) return {};
    return {bytes_.begin() + at, bytes_.begin() + at + size};
  }
  std::uint32_t GetSectorSize() const override { return sectorSize_; }
  std::uint64_t GetDiskSize() const override { return bytes_.size(); }
  std::wstring GetName() const override { return L"\\\\.\\PhysicalDrive9"; }

  // The caller must keep the offset inside the disk; the pointer stays valid because bytes_ is not
  // resized after construction.
  std::uint8_t* At(std::uint64_t offset) { return bytes_.data() + offset; }
  template <typename T>
  void Put(std::uint64_t offset, T value) {
    // Stores the value low byte first by shifting, whatever the host's byte order: a 16-bit 0x0102
    // becomes 02 01.
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  // An MBR/EBR entry at `sector` slot `slot`, and the 55AA signature.
  void PutEntry(std::uint64_t sector, int slot, std::uint8_t status, std::uint8_t type, std::uint32_t first,
                std::uint32_t count) {
    // The table starts at byte 446 with 16 bytes per slot: sector 100, slot 1 at 512 bytes per
    // sector gives 51200 + 446 + 16 = 51662.
    const std::uint64_t at = sector * sectorSize_ + 446 + slot * 16;
    bytes_[at] = status;
    bytes_[at + 4] = type;
    Put<std::uint32_t>(at + 8, first);
    Put<std::uint32_t>(at + 12, count);
    bytes_[sector * sectorSize_ + 510] = 0x55;
    bytes_[sector * sectorSize_ + 511] = 0xAA;
  }

  std::set<std::uint64_t> unreadable;
  // Mutable because the const read methods add to it.
  mutable std::vector<std::uint64_t> reads;

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t sectorSize_;
};

}  // namespace testdisk
