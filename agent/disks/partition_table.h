// Partition tables of one disk, read once through the disk's sector reads: the MBR with its chain of
// extended boot records, or the primary and backup GPT. A table keeps its partitions and the raw
// sectors it read, and makes patched copies in which excluded volumes' partitions are hidden (the
// table itself never changes). A table is built and used on one thread; its const operations may be
// called from several.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/disks/disk_io_base.h"
#include "agent/disks/volume_layout.h"

namespace disk_manager {

class Partition {
 public:
  Partition(std::uint64_t first, std::uint64_t count) : first_(first), last_(first + count - 1), count_(count) {}
  virtual ~Partition() = default;
  // The partition the firmware starts from: an active MBR entry or an EFI system partition.
  virtual bool IsBoot() const = 0;

  std::uint64_t GetFirst() const { return first_; }
  std::uint64_t GetLast() const { return last_; }
  std::uint64_t GetCount() const { return count_; }
  // (offset, length) in bytes.
  std::pair<std::uint64_t, std::uint64_t> GetExtent(std::uint32_t sectorSize) const {
    return {first_ * sectorSize, count_ * sectorSize};
  }

 private:
  std::uint64_t first_, last_, count_;
};

class MBRPartition : public Partition {
 public:
  MBRPartition(std::uint64_t first, std::uint64_t count, std::uint8_t status, std::uint8_t type)
      : Partition(first, count), status_(status), type_(type) {}
  bool IsBoot() const override { return IsActive(); }
  bool IsActive() const { return (status_ & 0x80) != 0; }
  std::uint8_t GetStatus() const { return status_; }
  std::uint8_t GetType() const { return type_; }

 private:
  std::uint8_t status_, type_;
};

using Guid = std::array<std::uint8_t, 16>;  // as stored on disk

class GPTPartition : public Partition {
 public:
  GPTPartition(std::uint64_t first, std::uint64_t count, const Guid& type, const Guid& unique)
      : Partition(first, count), type_(type), unique_(unique) {}
  bool IsBoot() const override { return IsEfiSystemPartition(); }
  bool IsEfiSystemPartition() const;
  const Guid& GetTypeGuid() const { return type_; }
  const Guid& GetUniqueGuid() const { return unique_; }

 private:
  Guid type_, unique_;
};

class PartitionTable {
 public:
  virtual ~PartitionTable() = default;
  const std::vector<std::unique_ptr<Partition>>& GetPartitions() const { return partitions_; }
  const std::vector<Here>& GetRegions() const { return regions_; }
  // (offset, length) in bytes of every partition, in table order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> GetPartitionRanges(std::uint32_t sectorSize) const;

 protected:
  std::vector<std::unique_ptr<Partition>> partitions_;
  std::vector<Here> regions_;
};

class MBRPartitionTable : public PartitionTable {
 public:
  // At most this many extended boot records are followed.
  static constexpr std::size_t kMaxLogicalPartitions = 128;

  explicit MBRPartitionTable(const DiskIOBaseIf& disk);
  // Copies of the regions (MBR, then EBRs in reading order) with the NTFS entries of excluded simple
  // volumes set to the hidden type 0x17.
  std::vector<Here> GetPatchedSectors(const VolumeLayoutMap& excludedVolumes) const;
  std::uint32_t GetSectorSize() const { return sectorSize_; }

 private:
  void ReadTable(const DiskIOBaseIf& disk, std::uint64_t sector, std::uint64_t extendedBase);

  std::uint32_t sectorSize_;
  std::vector<std::uint64_t> visited_;
};

class GPTPartitionTable : public PartitionTable {
 public:
  static constexpr std::uint32_t kArrayBytes = 16384;
  static constexpr std::uint32_t kMaxEntries = 128;

  explicit GPTPartitionTable(const DiskIOBaseIf& disk);
  // Primary header, primary array, backup header, backup array; each all-zero (size 0) when not read.
  // With a non-empty map, qualifying basic-data entries of excluded volumes get the hidden attribute
  // and both CRCs of their header are recomputed.
  std::array<Here, 4> GetPatchedBlocks(const VolumeLayoutMap& excludedVolumes) const;
  const std::array<Here, 4>& GetBlocks() const { return blocks_; }

  // "\\?\Volume{...}" of a unique partition GUID, lower-case.
  static std::string VolumeKeyOf(const Guid& unique);

 private:
  std::array<Here, 4> blocks_;
};

}  // namespace disk_manager
