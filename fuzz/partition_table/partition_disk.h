// FoldedDisk: the disk of the partition table target, made from fuzz bytes or folded from a real disk
// image by the seed writer. Input: one flag byte (bit 0: read a GPT, bit 1: 4096-byte sectors), the
// disk's sector count (u64 little-endian), then n whole sectors; sector s of the disk reads as input
// sector s mod n, so any sector of a disk of any size has bytes. Plain value; const reads from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/disks/disk_io_base.h"

namespace fuzz {

class FoldedDisk : public disk_manager::DiskIOBaseIf {
 public:
  static constexpr std::size_t kHeaderBytes = 9;

  // None for an input without its header or without one whole sector.
  static std::optional<FoldedDisk> FromInput(const std::uint8_t* data, std::size_t size);
  // The input of a disk of `sectors` sectors whose sectors `wanted` (each below `sectors`) hold
  // `image`'s bytes at those sectors: the smallest fold (at least the first `minimum` sectors
  // unfolded) under which no two wanted sectors meet. None when no fold up to 4096 sectors does.
  static std::optional<std::string> Fold(bool gpt, std::uint32_t sectorSize, std::uint64_t sectors,
                                         const std::vector<std::uint64_t>& wanted,
                                         const std::vector<std::string>& wantedBytes, std::uint64_t minimum);

  bool gpt() const { return gpt_; }
  std::vector<std::uint8_t> ReadSector(std::uint64_t sector) const override { return ReadSectors(sector, 1); }
  std::vector<std::uint8_t> ReadSectors(std::uint64_t first, std::uint32_t count) const override;
  std::uint32_t GetSectorSize() const override { return sectorSize_; }
  std::uint64_t GetDiskSize() const override { return sectors_ * sectorSize_; }
  std::wstring GetName() const override { return L"\\\\.\\PhysicalDrive0"; }

 private:
  bool gpt_ = false;
  std::uint32_t sectorSize_ = 512;
  std::uint64_t sectors_ = 0;  // of the disk
  std::vector<std::uint8_t> folded_;  // n sectors
};

}  // namespace fuzz
