// A disk's partition tables as the agent reads them through its sector reads: the MBR with its chain
// of extended boot records (MBRPartitionTable) or the primary and backup GPT (GPTPartitionTable). The
// input is a folded disk (partition_disk.h): a small number of sectors standing for a disk of any
// size, so tables near the end and far-flung extended boot records are in reach. Checked: every
// partition has at least one sector and does not wrap; the MBR chain stays within its bound of
// logical partitions and the GPT within its entries; every region read is one whole sector; patched
// copies for no excluded volume are the bytes read; nothing throws.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/disks/partition_table.h"
#include "fuzz/partition_table/partition_disk.h"
#include "fuzz/support/fuzz_support.h"

namespace {

void CheckPartitions(const disk_manager::PartitionTable& table) {
  for (const auto& partition : table.GetPartitions()) {
    FUZZ_CHECK(partition->GetCount() > 0, "a partition of no sectors");
    FUZZ_CHECK(partition->GetLast() >= partition->GetFirst(), "a partition wraps past the last sector");
  }
}

bool SameBytes(const disk_manager::Here& a, const disk_manager::Here& b) {
  return a.skip == b.skip && a.size == b.size && a.bytes == b.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<fuzz::FoldedDisk> folded = fuzz::FoldedDisk::FromInput(data, size);
  if (!folded) return 0;
  const fuzz::FoldedDisk& disk = *folded;
  const bool gpt = disk.gpt();
  const std::uint32_t sectorSize = disk.GetSectorSize();
  const disk_manager::VolumeLayoutMap none;
  if (gpt) {
    const disk_manager::GPTPartitionTable table(disk);
    CheckPartitions(table);
    FUZZ_CHECK(table.GetPartitions().size() <= disk_manager::GPTPartitionTable::kMaxEntries, "more entries than read");
    const auto& blocks = table.GetBlocks();
    const auto patched = table.GetPatchedBlocks(none);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].bytes) FUZZ_CHECK(blocks[i].bytes->size() % sectorSize == 0 ||
                                          blocks[i].bytes->size() == disk_manager::GPTPartitionTable::kArrayBytes,
                                      "a block of part of a sector");
      FUZZ_CHECK(SameBytes(patched[i], blocks[i]), "a copy patched for no volume differs");
    }
  } else {
    const disk_manager::MBRPartitionTable table(disk);
    CheckPartitions(table);
    const auto& regions = table.GetRegions();
    FUZZ_CHECK(regions.size() <= 1 + disk_manager::MBRPartitionTable::kMaxLogicalPartitions, "an EBR chain past its bound");
    FUZZ_CHECK(table.GetPartitions().size() <= 4 * regions.size(), "more partitions than entries read");
    for (const auto& region : regions)
      FUZZ_CHECK(region.bytes && region.bytes->size() == sectorSize, "a region of part of a sector");
    const auto patched = table.GetPatchedSectors(none);
    FUZZ_CHECK(patched.size() == regions.size(), "a patched copy of other regions");
    for (std::size_t i = 0; i < regions.size(); ++i)
      FUZZ_CHECK(SameBytes(patched[i], regions[i]), "a copy patched for no volume differs");
  }
  return 0;
}
